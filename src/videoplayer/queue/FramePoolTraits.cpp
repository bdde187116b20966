/*
 * Makes a new frame when a pool has no idle one of the requested size. Each allocator works out
 * the record and its sample or plane storage as one size, takes a single block, sets the size
 * fields and points the data pointers just past the record. One free therefore releases
 * everything, and a size or allocation failure gives nullptr with nothing to undo.
 */
#include "FramePoolTraits.h"

#include <cstddef>
#include <cstdint>

#include "KivHost.h"

namespace {

// Block sizes are worked out in 128 bits, where products of 32-bit
// dimensions cannot wrap; a size beyond PTRDIFF_MAX cannot be one object.
using Wide = unsigned __int128;
bool ObjectSize(Wide bytes, size_t* out) {
  if (bytes > static_cast<Wide>(PTRDIFF_MAX)) return false;
  *out = static_cast<size_t>(bytes);
  return true;
}

}  // namespace

PcmFrame* PcmFramePoolTraits::Allocate(const Key& key) {
  size_t bytes;
  if (!ObjectSize(Wide(key.channels) * key.sampleCount * sizeof(int16_t) + sizeof(PcmFrame), &bytes)) return nullptr;
  auto* frame = static_cast<PcmFrame*>(KIVMallocWithTracking(bytes, "PcmFrame", "Metadata", 178));
  if (!frame) return nullptr;
  frame->timestamp = 0;
  // The pool's KeyOf reads these counts back to match an idle frame, so they must keep describing
  // the storage really allocated.
  frame->sampleCount = key.sampleCount;
  frame->channels = key.channels;
  frame->sampleRate = 0;
  frame->samples = reinterpret_cast<int16_t*>(frame + 1);
  return frame;
}

VideoFrame* VideoFramePoolTraits::Allocate(const Key& key) {
  size_t bytes;
  if (!ObjectSize(Wide(key.width) * key.height * 4 + sizeof(VideoFrame), &bytes)) return nullptr;
  auto* frame = static_cast<VideoFrame*>(KIVMallocWithTracking(bytes, "VideoFrame", "Metadata", 207));
  if (!frame) return nullptr;
  frame->width = key.width;
  frame->height = key.height;
  frame->timestamp = 0;
  frame->pixels = reinterpret_cast<unsigned char*>(frame + 1);
  for (float& c : frame->averageColour) c = 0.f;
  return frame;
}

VpxYuvFrame* YuvFramePoolTraits::Allocate(const Key& key) {
  const Wide luma = Wide(key.width) * key.height;
  const uint32_t chromaWidth = VpxYuvFrame::ChromaExtent(key.width, key.chromaShift);
  const Wide chroma = Wide(chromaWidth) * VpxYuvFrame::ChromaExtent(key.height, key.chromaShiftY);
  // Width alone decides; a marker owns no planes whatever its height and flags say, so its block
  // is just the record.
  const bool marker = key.width == 0;
  const bool ownsYuv = !marker && key.ownsYuv;
  const bool ownsAlpha = !marker && key.hasAlpha && key.ownsAlpha;
  const Wide planes = (ownsYuv ? luma + 2 * chroma : 0) + (ownsAlpha ? luma : 0);
  size_t bytes;
  if (!ObjectSize(planes + sizeof(VpxYuvFrame), &bytes)) return nullptr;
  auto* frame = static_cast<VpxYuvFrame*>(KIVMallocWithTracking(bytes, "VpxDecoder::YuvFrame", "VpxDecoder", 573));
  if (!frame) return nullptr;
  unsigned char* storage = reinterpret_cast<unsigned char*>(frame + 1);
  frame->width = marker ? 0 : key.width;
  frame->height = marker ? 0 : key.height;
  frame->timestamp = 0;
  frame->chromaShift = marker ? 0 : key.chromaShift;
  frame->chromaShiftY = marker ? 0 : key.chromaShiftY;
  // The worked-out flag is stored, not the key's: ownsAlpha without hasAlpha becomes false, and
  // the keys still match because equality compares the two combined.
  frame->ownsYuv = ownsYuv;
  frame->ownsAlpha = ownsAlpha;
  frame->held[0] = frame->held[1] = nullptr;
  frame->yPitch = ownsYuv ? key.width : 0;
  frame->uPitch = frame->vPitch = ownsYuv ? chromaWidth : 0;
  frame->aPitch = ownsAlpha ? key.width : 0;
  if (marker) {
    // These point at the end of the block, where no plane bytes exist, so they must not be read.
    frame->y = frame->u = frame->v = storage;
    frame->a = nullptr;
    return frame;
  }
  frame->y = frame->u = frame->v = frame->a = nullptr;
  if (ownsYuv) {
    frame->y = storage;
    frame->u = frame->y + static_cast<size_t>(luma);
    frame->v = frame->u + static_cast<size_t>(chroma);
    // With luma 16 and chroma 4, u starts at byte 16, v at 20 and alpha at 24; without owned YUV,
    // alpha starts at 0.
    storage = frame->v + static_cast<size_t>(chroma);
  }
  if (ownsAlpha) frame->a = storage;
  return frame;
}
