// PictureSizeLimit: the largest picture the video decoder will decode.
//
// A frame's header declares its picture size, and libvpx allocates its
// reference buffers for that size before it reads anything else: a few bytes
// can ask for gigabytes. Every frame is therefore measured from its header
// (VpxFrameHeader.h) before libvpx sees it, and one above the limit is never
// decoded.
//
// The default is the largest picture the VP9 levels allow (level 6.2: at
// most 16384 on a side and 35,651,584 pixels), which every real file meets.
// The host may lower it for the decoders made after the call; it cannot
// raise it above the default.
#pragma once

#include <cstdint>

struct PictureSizeLimit {
  static constexpr uint32_t kDefaultMaxSide = 16384;
  static constexpr uint64_t kDefaultMaxPixels = 35651584;

  uint32_t maxSide = kDefaultMaxSide;      // on either side
  uint64_t maxPixels = kDefaultMaxPixels;  // width times height

  bool Admits(uint32_t width, uint32_t height) const {
    return width <= maxSide && height <= maxSide && static_cast<uint64_t>(width) * height <= maxPixels;
  }
};

// Any thread. Values above the defaults are taken as the defaults.
void SetPictureSizeLimit(PictureSizeLimit limit);
PictureSizeLimit GetPictureSizeLimit();
