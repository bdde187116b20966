// Row kernels behind ConvertToBgra, shared by the scalar reference and the
// vectorised kernels (which finish each row's tail with the scalar loop).
#pragma once

#include <cstdint>

namespace yuv_to_bgra {

// Byte sums of one or more rows, per output channel.
struct Sums {
  uint64_t b = 0;
  uint64_t g = 0;
  uint64_t r = 0;
  uint64_t a = 0;
};

// One output row and the rows it reads. Chroma rows hold chromaWidth
// samples; luma, alpha and output hold width pixels.
struct Row {
  const unsigned char* y;
  const unsigned char* u;
  const unsigned char* v;
  const unsigned char* a;  // nullptr without alpha
  unsigned char* out;
  uint32_t width;
  uint32_t chromaWidth;
};

// Converts one row and adds its bytes to `sums`. One function per layout:
// [horizontally subsampled][has alpha].
using RowFn = void (*)(const Row& row, Sums* sums);
using RowTable = RowFn[2][2];

// Pixels [from, width) of a row with the scalar formula, which every kernel
// must match; the vectorised kernels finish their rows with it. A chroma
// column past the stored ones takes the row's last stored sample. Not inline:
// built once, without the wider instruction sets.
void ScalarRowFrom(bool subsampled, bool alpha, const Row& row, uint32_t from, Sums* sums);

// Where a vectorised row loop must stop so that its chroma loads stay inside
// the stored chroma row. Internal linkage and no library templates: this is
// compiled into the AVX2 kernel too, whose copy must never serve the others.
static inline uint32_t VectorEnd(bool subsampled, const Row& row) {
  const uint64_t chromaCover = subsampled ? 2 * static_cast<uint64_t>(row.chromaWidth) : row.chromaWidth;
  return chromaCover < row.width ? static_cast<uint32_t>(chromaCover) : row.width;
}

// The vectorised kernels' factors, as pmaddwd pairs (lo, hi) in every
// 32-bit lane; the split of each factor is explained in YuvToBgraSse2.cpp.
struct FactorPair {
  int16_t lo;
  int16_t hi;
  constexpr int32_t Lane() const {
    return static_cast<int32_t>((static_cast<uint32_t>(static_cast<uint16_t>(hi)) << 16) | static_cast<uint16_t>(lo));
  }
};
constexpr FactorPair kYFactor{10747, 16384};  // (Y', 2): 10747 Y' + 32768, the rounding
constexpr FactorPair kBFactor{1179, 0};       // (Cb', Cr')
constexpr FactorPair kGFactor{-25624, 12256};
constexpr FactorPair kRFactor{0, -26477};

void SelectScalar(RowTable* table);
void SelectSse2(RowTable* table);
void SelectAvx2(RowTable* table);

}  // namespace yuv_to_bgra
