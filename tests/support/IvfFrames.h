// Encoded pictures read from IVF files, to feed a video decoder without a
// container parser. IVF: a 32-byte file header, then per picture a 12-byte
// header (32-bit little-endian size, 64-bit time) and the picture's bytes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "media/IEncodedFrame.h"
#include "KIVMemory.h"
#include "TestUtil.h"

namespace vptest {

using Bytes = std::vector<unsigned char>;

// The pictures of one IVF file in order; empty when the file is missing.
inline std::vector<Bytes> ReadIvf(const std::string& path) {
  const Bytes file = ReadFile(path);
  std::vector<Bytes> pictures;
  for (size_t at = 32; at + 12 <= file.size();) {
    const uint32_t size = uint32_t(file[at]) | uint32_t(file[at + 1]) << 8 | uint32_t(file[at + 2]) << 16 |
                          uint32_t(file[at + 3]) << 24;
    at += 12;
    if (size > file.size() - at) break;
    pictures.emplace_back(file.begin() + static_cast<std::ptrdiff_t>(at),
                          file.begin() + static_cast<std::ptrdiff_t>(at + size));
    at += size;
  }
  return pictures;
}

inline std::vector<Bytes> ReadDecoderFixture(const std::string& name) {
  return ReadIvf(FixturePath("decoder/" + name + ".ivf"));
}

// One block: one lace (or several copies of it), optional alpha data as
// BlockAdditional, optional preroll mark; no picture makes a flush marker,
// carrying a seek generation. The bytes are borrowed and must outlive the
// block.
class IvfBlock : public IEncodedFrame {
 public:
  IvfBlock(const Bytes* picture, int64_t timestampNs, const Bytes* alpha, bool preroll, int32_t laces,
           uint64_t seekGeneration = 0)
      : m_picture(picture),
        m_alpha(alpha),
        m_timestamp(timestampNs),
        m_preroll(preroll),
        m_laces(laces),
        m_seekGeneration(seekGeneration) {}

  int32_t GetFrameCount() override { return m_picture ? m_laces : 0; }
  int64_t GetTimestamp() override { return m_timestamp; }
  bool IsFlushMarker() override { return m_picture == nullptr; }
  bool GetFrame(int32_t index, const unsigned char** data, uint32_t* size) override {
    *data = nullptr;
    *size = 0;
    if (!m_picture || index < 0 || index >= m_laces) return false;
    *data = m_picture->data();
    *size = static_cast<uint32_t>(m_picture->size());
    return true;
  }
  bool GetAdditionalData(const unsigned char** data, uint32_t* size) override {
    *data = m_alpha ? m_alpha->data() : nullptr;
    *size = m_alpha ? static_cast<uint32_t>(m_alpha->size()) : 0;
    return true;
  }
  bool IsPreroll() override { return m_preroll; }
  uint64_t GetSeekGeneration() override { return m_seekGeneration; }

 private:
  const Bytes* m_picture;
  const Bytes* m_alpha;
  int64_t m_timestamp;
  bool m_preroll;
  int32_t m_laces;
  uint64_t m_seekGeneration;
};

struct BlockOptions {
  const Bytes* alpha = nullptr;
  bool preroll = false;
  int32_t laces = 1;
};

inline KivPtr<IEncodedFrame> MakeBlock(const Bytes& picture, int64_t timestampNs, BlockOptions options = {}) {
  return KivPtr<IEncodedFrame>(
      KivNew(IvfBlock, "IvfBlock", &picture, timestampNs, options.alpha, options.preroll, options.laces));
}

// The marker of the consumer's `seekGeneration`-th seek (its output queue's
// flush count then).
inline KivPtr<IEncodedFrame> MakeFlushMarker(uint64_t seekGeneration = 0, int64_t timestampNs = 0) {
  return KivPtr<IEncodedFrame>(KivNew(IvfBlock, "IvfBlock", nullptr, timestampNs, nullptr, false, 0, seekGeneration));
}

}  // namespace vptest
