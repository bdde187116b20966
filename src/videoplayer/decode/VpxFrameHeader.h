// The picture sizes an encoded VP8 or VP9 frame declares, read from its
// headers without decoding it, so that a frame can be refused before libvpx
// allocates for it.
//
// VP8: a keyframe carries its size; other frames keep the last one.
// VP9: keyframes and intra-only frames carry their size, and so does an inter
// frame that takes none of its references' sizes (a reference-scaled frame);
// the others keep a size already seen. A superframe's index splits it into
// the frames libvpx decodes one after the other, hidden ones included, and
// each is read.
//
// The reading follows libvpx's own: a header it would refuse as truncated or
// invalid declares nothing here either (libvpx then fails the frame without
// allocating for it).
#pragma once

#include <cstddef>
#include <cstdint>

#include "media/Metadata.h"

struct DeclaredPictureSizes {
  static constexpr uint32_t kMaxFrames = 8;  // the most a VP9 superframe index holds

  struct Size {
    uint32_t width;
    uint32_t height;
  };
  uint32_t count = 0;
  Size sizes[kMaxFrames];
};

DeclaredPictureSizes PeekPictureSizes(VideoCodec codec, const unsigned char* data, size_t size);

// The tile columns of a VP9 keyframe (the first frame of a superframe), read
// from its uncompressed header; 0 when `data` is no VP9 keyframe or its
// header is cut short. libvpx's tile threads decode one column each.
uint32_t PeekVp9KeyframeTileColumns(const unsigned char* data, size_t size);
