// How each decoded-frame record is sized, made and matched in a FramePool.
// Sizes are computed in 64 bits with overflow checks; a picture too large to
// address gives no frame rather than a short block.
#pragma once

#include <cstdint>
#include <tuple>

#include "queue/FramePool.h"
#include "media/Metadata.h"

struct PcmFramePoolTraits {
  struct Key {
    uint32_t channels;
    uint32_t sampleCount;
    bool operator==(const Key& o) const { return channels == o.channels && sampleCount == o.sampleCount; }
  };
  static Key KeyOf(const PcmFrame& f) { return {f.channels, f.sampleCount}; }
  // Record + channels * sampleCount samples; sampleCount and channels set.
  static PcmFrame* Allocate(const Key& key);
  static bool Poolable(const PcmFrame&) { return true; }  // start markers too
};

struct VideoFramePoolTraits {
  struct Key {
    uint32_t width;
    uint32_t height;
    bool operator==(const Key& o) const { return width == o.width && height == o.height; }
  };
  static Key KeyOf(const VideoFrame& f) { return {f.width, f.height}; }
  // Record + width * height * 4 bytes; width, height and pixels set.
  static VideoFrame* Allocate(const Key& key);
  static bool Poolable(const VideoFrame&) { return true; }
};

struct YuvFramePoolTraits {
  struct Key {
    uint32_t width;
    uint32_t height;
    uint32_t chromaShift;
    uint32_t chromaShiftY;
    bool hasAlpha;
    bool ownsYuv = true;    // Y, U and V stored in the block
    bool ownsAlpha = true;  // with hasAlpha: A stored in the block; else ignored
    bool operator==(const Key& o) const {
      const bool storesAlpha = hasAlpha && ownsAlpha, otherStoresAlpha = o.hasAlpha && o.ownsAlpha;
      return std::tie(width, height, chromaShift, chromaShiftY, hasAlpha, ownsYuv, storesAlpha) ==
             std::tie(o.width, o.height, o.chromaShift, o.chromaShiftY, o.hasAlpha, o.ownsYuv, otherStoresAlpha);
    }
  };
  static Key KeyOf(const VpxYuvFrame& f) {
    return {f.width, f.height, f.chromaShift, f.chromaShiftY, f.a != nullptr, f.ownsYuv, f.ownsAlpha};
  }
  // Record + the planes it owns, packed; the size fields, the pointers and
  // pitches of owned planes set, borrowed ones null (an alpha plane to be
  // borrowed is set by its filler, before the frame is first handed back).
  // Nothing held. A key of width 0 makes a flush marker: no planes, y = u =
  // v just past the record.
  static VpxYuvFrame* Allocate(const Key& key);
  // Flush markers are freed, never pooled.
  static bool Poolable(const VpxYuvFrame& f) { return !f.IsFlushMarker(); }
};

using PcmFramePool = FramePool<PcmFrame, PcmFramePoolTraits>;
using VideoFramePool = FramePool<VideoFrame, VideoFramePoolTraits>;
using YuvFramePool = FramePool<VpxYuvFrame, YuvFramePoolTraits>;
