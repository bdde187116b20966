/*
 * Builds each kind of frame as one tracked allocation, a header with its samples or pixels
 * directly behind it, so the data pointers are interior and must never be freed separately. Every
 * Allocate sizes the block through MulAdd, gives null on overflow or a failed allocation, and then
 * fills in the header but writes no payload.
 */
#include "FramePoolTraits.h"

#include <limits>

#include "KivHost.h"

namespace {

// a * b + c in 64 bits, or false when it overflows size_t.
bool MulAdd(uint64_t a, uint64_t b, uint64_t c, size_t* out) {
  // Dividing tests the product before it can wrap; a zero `b` skips the division.
  if (b && a > (std::numeric_limits<uint64_t>::max() - c) / b) return false;
  uint64_t r = a * b + c;
  if (r > std::numeric_limits<size_t>::max()) return false;
  *out = static_cast<size_t>(r);
  return true;
}

}  // namespace

PcmFrame* PcmFramePoolTraits::Allocate(const Key& key) {
  size_t bytes;
  // Two channels of 1024 samples need 4096 bytes behind the header.
  if (!MulAdd(uint64_t(key.channels) * key.sampleCount, sizeof(int16_t), sizeof(PcmFrame), &bytes)) return nullptr;
  auto* frame = static_cast<PcmFrame*>(KIVMallocWithTracking(bytes, "PcmFrame", "Metadata", 178));
  if (!frame) return nullptr;
  frame->timestamp = 0;
  frame->sampleCount = key.sampleCount;
  frame->channels = key.channels;
  frame->samples = reinterpret_cast<int16_t*>(frame + 1);
  return frame;
}

VideoFrame* VideoFramePoolTraits::Allocate(const Key& key) {
  size_t bytes;
  if (!MulAdd(uint64_t(key.width) * key.height, 4, sizeof(VideoFrame), &bytes)) return nullptr;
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
  const uint64_t luma = uint64_t(key.width) * key.height;
  const uint64_t chroma = uint64_t(VpxYuvFrame::ChromaExtent(key.width, key.chromaShift)) *
                          VpxYuvFrame::ChromaExtent(key.height, key.chromaShiftY);
  // Alpha is a second luma-sized plane: luma 100 and chroma 25 give 150 bytes, or 250 with alpha.
  const uint64_t planes = key.width == 0 ? 0 : luma * (key.hasAlpha ? 2 : 1) + 2 * chroma;
  size_t bytes;
  if (!MulAdd(planes, 1, sizeof(VpxYuvFrame), &bytes)) return nullptr;
  auto* frame = static_cast<VpxYuvFrame*>(KIVMallocWithTracking(bytes, "VpxDecoder::YuvFrame", "VpxDecoder", 573));
  if (!frame) return nullptr;
  unsigned char* storage = reinterpret_cast<unsigned char*>(frame + 1);
  frame->width = key.width;
  frame->height = key.height;
  frame->timestamp = 0;
  // A zero width gives a header-only frame: the plane pointers mark the block's end and must not
  // be read through.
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
  // Planes are packed without padding in the order y, u, v, a, matching the size computed above.
  frame->u = frame->y + luma;
  frame->v = frame->u + chroma;
  frame->a = key.hasAlpha ? frame->v + chroma : nullptr;
  return frame;
}
