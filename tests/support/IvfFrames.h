// Encoded pictures read from IVF files, to feed a video decoder without a
// container parser. IVF: a 32-byte file header, then per picture a 12-byte
// header (32-bit little-endian size, 64-bit time) and the picture's bytes.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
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

// One block: its laces, optional alpha data as BlockAdditional, optional
// preroll mark and DiscardPadding; no lace makes a flush marker, carrying a
// seek generation. The bytes are borrowed and must outlive the block.
class IvfBlock : public IEncodedFrame {
 public:
  IvfBlock(std::vector<const Bytes*> laces, int64_t timestampNs, const Bytes* alpha, bool preroll,
           uint64_t seekGeneration = 0, int64_t discardPaddingNs = 0)
      : m_laces(std::move(laces)),
        m_alpha(alpha),
        m_timestamp(timestampNs),
        m_preroll(preroll),
        m_seekGeneration(seekGeneration),
        m_discardPadding(discardPaddingNs) {}

  int32_t GetFrameCount() override { return static_cast<int32_t>(m_laces.size()); }
  int64_t GetTimestamp() override { return m_timestamp; }
  bool IsFlushMarker() override { return m_laces.empty(); }
  bool GetFrame(int32_t index, const unsigned char** data, uint32_t* size) override {
    *data = nullptr;
    *size = 0;
    if (index < 0 || index >= GetFrameCount()) return false;
    *data = m_laces[size_t(index)]->data();
    *size = static_cast<uint32_t>(m_laces[size_t(index)]->size());
    return true;
  }
  bool GetAdditionalData(const unsigned char** data, uint32_t* size) override {
    *data = m_alpha ? m_alpha->data() : nullptr;
    *size = m_alpha ? static_cast<uint32_t>(m_alpha->size()) : 0;
    return true;
  }
  bool IsPreroll() override { return m_preroll; }
  uint64_t GetSeekGeneration() override { return m_seekGeneration; }
  int64_t GetDiscardPadding() override { return m_discardPadding; }

 private:
  std::vector<const Bytes*> m_laces;
  const Bytes* m_alpha;
  int64_t m_timestamp;
  bool m_preroll;
  uint64_t m_seekGeneration;
  int64_t m_discardPadding;
};

struct BlockOptions {
  const Bytes* alpha = nullptr;
  bool preroll = false;
  int32_t laces = 1;  // copies of the one picture
  int64_t discardPaddingNs = 0;
};

inline KivPtr<IEncodedFrame> MakeBlock(const Bytes& picture, int64_t timestampNs, BlockOptions options = {}) {
  std::vector<const Bytes*> laces(size_t(std::max(options.laces, 0)), &picture);
  return KivPtr<IEncodedFrame>(
      KivNew(IvfBlock, "IvfBlock", std::move(laces), timestampNs, options.alpha, options.preroll, 0,
             options.discardPaddingNs));
}

// A block of several pictures, one per lace, sharing the block's timestamp
// and its one alpha picture.
inline KivPtr<IEncodedFrame> MakeLacedBlock(std::vector<const Bytes*> laces, int64_t timestampNs,
                                            const Bytes* alpha = nullptr) {
  return KivPtr<IEncodedFrame>(KivNew(IvfBlock, "IvfBlock", std::move(laces), timestampNs, alpha, false));
}

// The marker of the consumer's `seekGeneration`-th seek (its output queue's
// flush count then).
inline KivPtr<IEncodedFrame> MakeFlushMarker(uint64_t seekGeneration = 0, int64_t timestampNs = 0) {
  return KivPtr<IEncodedFrame>(
      KivNew(IvfBlock, "IvfBlock", std::vector<const Bytes*>(), timestampNs, nullptr, false, seekGeneration));
}

}  // namespace vptest
