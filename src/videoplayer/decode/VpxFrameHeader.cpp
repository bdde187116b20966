#include "decode/VpxFrameHeader.h"

namespace {

// Most significant bit first, as both codecs write their headers. Reading
// past the end sets `overrun` and yields zeros.
class BitReader {
 public:
  BitReader(const unsigned char* data, size_t size) : m_data(data), m_bits(size * 8) {}
  uint32_t Read(int count) {
    uint32_t value = 0;
    for (int i = 0; i < count; ++i) {
      if (m_at >= m_bits) {
        m_overrun = true;
        return 0;
      }
      value = (value << 1) | ((m_data[m_at / 8] >> (7 - m_at % 8)) & 1u);
      ++m_at;
    }
    return value;
  }
  bool Overrun() const { return m_overrun; }

 private:
  const unsigned char* m_data;
  size_t m_bits;
  size_t m_at = 0;
  bool m_overrun = false;
};

void Add(DeclaredPictureSizes* out, uint32_t width, uint32_t height) {
  if (out->count < DeclaredPictureSizes::kMaxFrames) out->sizes[out->count++] = {width, height};
}

void PeekVp8(const unsigned char* data, size_t size, DeclaredPictureSizes* out) {
  // Frame tag (3 bytes, bit 0 clear on a keyframe), start code, then 14 bits
  // of width and of height, each with 2 bits of scaling above them.
  if (size < 10 || (data[0] & 1) != 0) return;
  if (data[3] != 0x9d || data[4] != 0x01 || data[5] != 0x2a) return;
  const uint32_t width = (data[6] | (data[7] << 8)) & 0x3fff;
  const uint32_t height = (data[8] | (data[9] << 8)) & 0x3fff;
  Add(out, width, height);
}

bool Vp9SyncCode(BitReader& bits) { return bits.Read(8) == 0x49 && bits.Read(8) == 0x83 && bits.Read(8) == 0x42; }

void Vp9ColourConfig(BitReader& bits, uint32_t profile) {
  if (profile >= 2) bits.Read(1);  // ten or twelve bit
  const uint32_t colourSpace = bits.Read(3);
  if (colourSpace != 7) {  // not sRGB
    bits.Read(1);          // colour range
    if (profile == 1 || profile == 3) bits.Read(3);  // subsampling x, y, reserved
  } else if (profile == 1 || profile == 3) {
    bits.Read(1);  // reserved
  }
}

void Vp9FrameSize(BitReader& bits, DeclaredPictureSizes* out) {
  const uint32_t width = bits.Read(16) + 1;
  const uint32_t height = bits.Read(16) + 1;
  if (!bits.Overrun()) Add(out, width, height);
}

// The fields every VP9 uncompressed header starts with.
struct Vp9FrameStart {
  bool valid = false;  // the frame marker is there
  uint32_t profile = 0;
  bool showExisting = false;  // shows an existing frame: nothing follows
  bool keyframe = false;
  bool showFrame = false;
  bool errorResilient = false;
};

Vp9FrameStart ReadVp9FrameStart(BitReader& bits) {
  Vp9FrameStart start;
  if (bits.Read(2) != 2) return start;  // frame marker
  start.valid = true;
  const uint32_t profileLow = bits.Read(1);
  start.profile = (bits.Read(1) << 1) | profileLow;
  if (start.profile == 3) bits.Read(1);  // reserved
  start.showExisting = bits.Read(1) != 0;
  if (start.showExisting) return start;
  start.keyframe = bits.Read(1) == 0;
  start.showFrame = bits.Read(1) != 0;
  start.errorResilient = bits.Read(1) != 0;
  return start;
}

// One frame's uncompressed header, as far as its size.
void PeekVp9Frame(const unsigned char* data, size_t size, DeclaredPictureSizes* out) {
  BitReader bits(data, size);
  const Vp9FrameStart start = ReadVp9FrameStart(bits);
  if (!start.valid || start.showExisting) return;  // an existing frame: no new size
  if (start.keyframe) {
    if (!Vp9SyncCode(bits)) return;
    Vp9ColourConfig(bits, start.profile);
    Vp9FrameSize(bits, out);
    return;
  }
  const bool intraOnly = start.showFrame ? false : bits.Read(1) != 0;
  if (!start.errorResilient) bits.Read(2);  // reset frame context
  if (intraOnly) {
    if (!Vp9SyncCode(bits)) return;
    if (start.profile > 0) Vp9ColourConfig(bits, start.profile);
    bits.Read(8);  // refresh frame flags
    Vp9FrameSize(bits, out);
    return;
  }
  bits.Read(8);  // refresh frame flags
  for (int i = 0; i < 3; ++i) bits.Read(4);  // reference index and sign bias
  // A size of one of the references (already measured), or a size of its
  // own, with the references scaled to it.
  for (int i = 0; i < 3; ++i)
    if (bits.Read(1)) return;
  Vp9FrameSize(bits, out);
}

// Calls `frame(data, size)` for each frame libvpx decodes from `data`: those
// of a superframe's index, or `data` itself; stops when `frame` returns false.
template <class Frame>
void ForEachVp9Frame(const unsigned char* data, size_t size, Frame frame) {
  if (size == 0) return;
  // Superframe index: a marker byte 110mmfff at both ends of an index of
  // (fff + 1) frame sizes of (mm + 1) bytes each, little-endian.
  const unsigned char marker = data[size - 1];
  if ((marker & 0xe0) == 0xc0) {
    const uint32_t frames = (marker & 0x7) + 1;
    const uint32_t bytesPerSize = ((marker >> 3) & 0x3) + 1;
    const size_t indexSize = 2 + static_cast<size_t>(bytesPerSize) * frames;
    if (size < indexSize || data[size - indexSize] != marker) return;  // libvpx refuses it
    const unsigned char* entry = data + size - indexSize + 1;
    size_t offset = 0;
    for (uint32_t i = 0; i < frames; ++i) {
      size_t frameSize = 0;
      for (uint32_t j = 0; j < bytesPerSize; ++j) frameSize |= static_cast<size_t>(*entry++) << (8 * j);
      if (frameSize > size - offset) return;  // libvpx stops there
      if (!frame(data + offset, frameSize)) return;
      offset += frameSize;
    }
    return;
  }
  frame(data, size);
}

void PeekVp9(const unsigned char* data, size_t size, DeclaredPictureSizes* out) {
  ForEachVp9Frame(data, size, [out](const unsigned char* frame, size_t frameSize) {
    PeekVp9Frame(frame, frameSize, out);
    return true;
  });
}

// A signed header value: `bits` of magnitude, then the sign.
void SkipSigned(BitReader& bits, int count) { bits.Read(count + 1); }

void SkipLoopFilterParams(BitReader& bits) {
  bits.Read(6);  // level
  bits.Read(3);  // sharpness
  if (!bits.Read(1) || !bits.Read(1)) return;  // deltas enabled, updated
  for (int i = 0; i < 4 + 2; ++i)               // reference deltas, then mode deltas
    if (bits.Read(1)) SkipSigned(bits, 6);
}

void SkipQuantizationParams(BitReader& bits) {
  bits.Read(8);  // base index
  for (int i = 0; i < 3; ++i)  // luma DC, chroma DC and AC deltas
    if (bits.Read(1)) SkipSigned(bits, 4);
}

void SkipSegmentationParams(BitReader& bits) {
  if (!bits.Read(1)) return;  // enabled
  if (bits.Read(1)) {         // map updated: tree probabilities, then temporal ones
    for (int i = 0; i < 7; ++i)
      if (bits.Read(1)) bits.Read(8);
    if (bits.Read(1))
      for (int i = 0; i < 3; ++i)
        if (bits.Read(1)) bits.Read(8);
  }
  if (!bits.Read(1)) return;  // data updated
  bits.Read(1);               // absolute or delta
  // Per segment, the quantizer, loop filter, reference and skip features.
  constexpr int kFeatureBits[4] = {8, 6, 2, 0};
  constexpr bool kFeatureSigned[4] = {true, true, false, false};
  for (int segment = 0; segment < 8; ++segment)
    for (int feature = 0; feature < 4; ++feature)
      if (bits.Read(1)) bits.Read(kFeatureBits[feature] + (kFeatureSigned[feature] ? 1 : 0));
}

// The tile columns of a keyframe's header, as libvpx reads them: their
// count's logarithm lies between what the width needs (tiles at most 4096
// pixels wide) and allows (tiles at least 256 pixels wide).
uint32_t Vp9KeyframeTileColumns(const unsigned char* data, size_t size) {
  BitReader bits(data, size);
  const Vp9FrameStart start = ReadVp9FrameStart(bits);
  if (!start.valid || start.showExisting || !start.keyframe) return 0;
  if (!Vp9SyncCode(bits)) return 0;
  Vp9ColourConfig(bits, start.profile);
  const uint32_t width = bits.Read(16) + 1;
  bits.Read(16);                     // height
  if (bits.Read(1)) bits.Read(32);   // a render size of its own
  if (!start.errorResilient) bits.Read(2);  // refresh the context, parallel decoding
  bits.Read(2);                       // context index
  SkipLoopFilterParams(bits);
  SkipQuantizationParams(bits);
  SkipSegmentationParams(bits);
  const uint32_t superblockColumns = (((width + 7) >> 3) + 7) >> 3;
  uint32_t minLog2 = 0;
  while ((64u << minLog2) < superblockColumns) ++minLog2;
  uint32_t maxLog2 = 1;
  while ((superblockColumns >> maxLog2) >= 4) ++maxLog2;
  --maxLog2;
  uint32_t log2 = minLog2;
  while (log2 < maxLog2 && bits.Read(1)) ++log2;
  return bits.Overrun() ? 0 : 1u << log2;
}

}  // namespace

DeclaredPictureSizes PeekPictureSizes(VideoCodec codec, const unsigned char* data, size_t size) {
  DeclaredPictureSizes out;
  if (!data) return out;
  switch (codec) {
    case VideoCodec::VP8: PeekVp8(data, size, &out); break;
    case VideoCodec::VP9: PeekVp9(data, size, &out); break;
    case VideoCodec::AV1:  // AV1 is not libvpx's
    case VideoCodec::None: break;
  }
  return out;
}

uint32_t PeekVp9KeyframeTileColumns(const unsigned char* data, size_t size) {
  uint32_t columns = 0;
  if (data)
    ForEachVp9Frame(data, size, [&columns](const unsigned char* frame, size_t frameSize) {
      columns = Vp9KeyframeTileColumns(frame, frameSize);
      return false;
    });
  return columns;
}
