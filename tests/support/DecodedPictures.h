// What decoder tests keep of the pictures a VpxDecoder delivers, and a
// bounded drain of its output queues.
#pragma once

#include <algorithm>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "Md5.h"
#include "PlaneDigest.h"
#include "Printers.h"
#include "TestUtil.h"
#include "decode/VpxDecoder.h"
#include "decode/YuvToBgra.h"

namespace vptest {

// What a test keeps of one delivered picture.
struct Picture {
  int64_t timestamp = 0;
  uint32_t width = 0, height = 0;
  uint32_t shiftX = 0, shiftY = 0;
  std::string md5;          // YUV: the packed planes; BGRA: the pixels
  std::string yuvMd5;       // YUV: the planes Y, U and V only
  std::string expectedBgra;  // YUV: the scalar conversion of the planes
  bool hasAlpha = false;
  std::string alphaMd5;
  bool opaque = false;  // every alpha sample (or A byte) is 255
  bool someTranslucent = false;
};

// `withBgra`: also convert the planes with the scalar reference (costly
// for large pictures).
inline Picture Keep(const VpxYuvFrame& f, bool withBgra = true) {
  Picture p;
  p.timestamp = f.timestamp;
  p.width = f.width;
  p.height = f.height;
  p.shiftX = f.chromaShift;
  p.shiftY = f.chromaShiftY;
  p.md5 = PlaneMd5(f);
  p.yuvMd5 = PlaneMd5(f, false);
  if (withBgra) {
    std::vector<unsigned char> bgra(size_t(f.width) * f.height * 4);
    float average[4];
    ConvertToBgraWith(BgraKernel::Scalar, VpxDecoder::PlanesOf(f), bgra.data(), average);
    p.expectedBgra = Md5::Of(bgra.data(), bgra.size());
  }
  p.hasAlpha = f.a != nullptr;
  if (f.a) {
    Md5 alpha;
    AddPlane(&alpha, f.a, f.aPitch, f.width, f.height);
    p.alphaMd5 = alpha.HexDigest();
    p.opaque = true;
    for (uint32_t row = 0; row < f.height; ++row) {
      const unsigned char* line = f.a + size_t(row) * f.aPitch;
      p.opaque = p.opaque && std::all_of(line, line + f.width, [](unsigned char a) { return a == 255; });
    }
    p.someTranslucent = !p.opaque;
  }
  return p;
}

inline Picture Keep(const VideoFrame& f) {
  Picture p;
  p.timestamp = f.timestamp;
  p.width = f.width;
  p.height = f.height;
  const size_t n = size_t(f.width) * f.height;
  p.md5 = Md5::Of(f.pixels, n * 4);
  p.opaque = true;
  for (size_t i = 0; i < n; ++i) p.opaque = p.opaque && f.pixels[4 * i + 3] == 255;
  p.someTranslucent = !p.opaque;
  return p;
}

inline void PrintTo(const Picture& p, std::ostream* os) {
  *os << "{" << p.width << "x" << p.height << " at " << p.timestamp << " ns, md5 " << p.md5;
  if (p.hasAlpha) *os << ", alpha md5 " << p.alphaMd5 << (p.opaque ? " (opaque)" : "");
  *os << "}";
}

// Pops pictures while `sink` answers true, up to the end of the queue;
// false when nothing came within the bounded wait.
template <class Queue, class Sink>
bool DrainWhile(Queue& queue, Sink&& sink) {
  for (;;) {
    if (!WaitUntil([&] { return queue.Size() > 0 || queue.IsFinished(); })) return false;
    auto handle = queue.Pop();  // an element waits, or the queue is finished
    if (!handle || !sink(*handle.get())) return true;
  }
}

// Pops every picture up to the end of the queue.
template <class Queue, class Sink>
bool DrainToEnd(Queue& queue, Sink&& sink) {
  return DrainWhile(queue, [&](auto& frame) {
    sink(frame);
    return true;
  });
}

}  // namespace vptest
