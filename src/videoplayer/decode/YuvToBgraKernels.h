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

// One or two output rows that read the same chroma row (two when the
// chroma is halved vertically), and the rows they read. Chroma rows hold
// chromaWidth samples; luma, alpha and output rows hold width pixels.
struct Row {
  const unsigned char* y[2];
  const unsigned char* u;
  const unsigned char* v;
  const unsigned char* a[2];  // nullptr without alpha
  unsigned char* out[2];
  uint32_t rows;  // 1 or 2
  uint32_t width;
  uint32_t chromaWidth;
};

// Converts the rows and adds their bytes to `sums`. One function per
// layout: [horizontally subsampled][has alpha].
using RowFn = void (*)(const Row& row, Sums* sums);
using RowTable = RowFn[2][2];

// Pixels [from, width) of every row with the scalar formula, which every
// kernel must match; the vectorised kernels finish their rows with it. A
// chroma column past the stored ones takes the row's last stored sample.
// Not inline: built once, without the wider instruction sets.
void ScalarRowFrom(bool subsampled, bool alpha, const Row& row, uint32_t from, Sums* sums);

// Where a vectorised row loop must stop so that its chroma loads stay inside
// the stored chroma row. Internal linkage and no library templates: this is
// compiled into the AVX2 kernel too, whose copy must never serve the others.
static inline uint32_t VectorEnd(bool subsampled, const Row& row) {
  const uint64_t chromaCover = subsampled ? 2 * static_cast<uint64_t>(row.chromaWidth) : row.chromaWidth;
  return chromaCover < row.width ? static_cast<uint32_t>(chromaCover) : row.width;
}

// The vectorised kernels compute the formula exactly in 16-bit lanes. Each
// factor is split as 65536 k + m with |m| < 32768:
//   76283 = 65536 + 10747          (Y')
//   132251 = 2 * 65536 + 1179      (Cb' in B)
//   -53280 = -65536 + 12256        (Cr' in G; Cb' in G is -25624 already)
//   104595 = 2 * 65536 - 26477     (Cr' in R)
// so that each channel is a whole part plus the floor of a small sum:
//   B = Y' + 2 Cb' + floor((10747 Y' + 1179 Cb' + 32768) / 65536)
//   G = Y' -   Cr' + floor((10747 Y' - 25624 Cb' + 12256 Cr' + 32768) / 65536)
//   R = Y' + 2 Cr' + floor((10747 Y' - 26477 Cr' + 32768) / 65536)
// With L = 10747 Y' (per pixel) and D = the chroma terms + 32767 (per
// chroma sample, shared by the pixels that read it), each written as
// 65536 high + low with the low part unsigned in 16 bits,
//   floor((L + D + 1) / 65536) = L.high + D.high + carry,
//   carry = [L.low + D.low + 1 >= 65536] = bit 15 of pavgw(L.low, D.low),
// since pavgw gives (a + b + 1) >> 1 in 17 bits. pmulhw and pmullw give the
// two halves of each product; packuswb clamps.
constexpr int16_t kLumaSmall = 10747;
constexpr int16_t kBlueCbSmall = 1179;
constexpr int16_t kGreenCb = -25624;
constexpr int16_t kGreenCrSmall = 12256;
constexpr int16_t kRedCrSmall = -26477;
// (Cb', Cr') . (kGreenCb, kGreenCrSmall) in one pmaddwd lane.
constexpr int32_t kGreenPair =
    static_cast<int32_t>((static_cast<uint32_t>(static_cast<uint16_t>(kGreenCrSmall)) << 16) |
                         static_cast<uint16_t>(kGreenCb));

void SelectScalar(RowTable* table);
void SelectSse2(RowTable* table);
void SelectAvx2(RowTable* table);

}  // namespace yuv_to_bgra
