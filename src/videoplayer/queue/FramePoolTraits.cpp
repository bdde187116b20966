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
  const Wide chroma = Wide(VpxYuvFrame::ChromaExtent(key.width, key.chromaShift)) *
                      VpxYuvFrame::ChromaExtent(key.height, key.chromaShiftY);
  const Wide planes = key.width == 0 ? 0 : luma * (key.hasAlpha ? 2 : 1) + 2 * chroma;
  size_t bytes;
  if (!ObjectSize(planes + sizeof(VpxYuvFrame), &bytes)) return nullptr;
  auto* frame = static_cast<VpxYuvFrame*>(KIVMallocWithTracking(bytes, "VpxDecoder::YuvFrame", "VpxDecoder", 573));
  if (!frame) return nullptr;
  unsigned char* storage = reinterpret_cast<unsigned char*>(frame + 1);
  frame->width = key.width;
  frame->height = key.height;
  frame->timestamp = 0;
  if (key.width == 0) {
    frame->height = 0;
    frame->chromaShift = 0;
    frame->chromaShiftY = 0;
    frame->y = frame->u = frame->v = storage;
    frame->a = nullptr;
    return frame;
  }
  frame->chromaShift = key.chromaShift;
  frame->chromaShiftY = key.chromaShiftY;
  frame->y = storage;
  frame->u = frame->y + static_cast<size_t>(luma);
  frame->v = frame->u + static_cast<size_t>(chroma);
  frame->a = key.hasAlpha ? frame->v + chroma : nullptr;
  return frame;
}
