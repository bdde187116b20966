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
// compiled into the wider kernels too, whose copies must never serve the
// others.
static inline uint32_t VectorEnd(bool subsampled, const Row& row) {
  const uint64_t chromaCover = subsampled ? 2 * static_cast<uint64_t>(row.chromaWidth) : row.chromaWidth;
  return chromaCover < row.width ? static_cast<uint32_t>(chromaCover) : row.width;
}

// The vectorised kernels compute the formula exactly in 16-bit lanes, from
// the samples as stored (Y, Cb, Cr in 0..255). Each factor is split as
// 65536 k + m with |m| < 32768:
//   76283 = 65536 + 10747          (Y')
//   132251 = 2 * 65536 + 1179      (Cb' in B)
//   -53280 = -65536 + 12256        (Cr' in G; Cb' in G is -25624 already)
//   104595 = 2 * 65536 - 26477     (Cr' in R)
// so that, with the offsets of Y' = Y - 16 and C' = C - 128 moved into the
// constants, each channel is
//   B = Y + 2 Cb - 272 + floor((L + D + 1) / 65536),  D = 1179 Cb + kBlueD
//   G = Y -   Cr + 112 + floor((L + D + 1) / 65536),  D = -25624 Cb + 12256 Cr + kGreenD
//   R = Y + 2 Cr - 272 + floor((L + D + 1) / 65536),  D = -26477 Cr + kRedD
// where L = 10747 Y belongs to the pixel and D to the chroma sample, shared
// by every pixel that reads it. Written as 65536 high + low, with the low
// parts unsigned in 16 bits,
//   floor((L + D + 1) / 65536) = L.high + D.high + carry,
//   carry = [L.low + D.low + 1 >= 65536] = 1 + (-1 if (65535 - D.low) > L.low),
// and the unsigned comparison is a signed one with both sides' top bits
// flipped. So a channel is three operations per pixel:
//   (Y + L.high) + e + pcmpgtw(m, L.low ^ 0x8000)
// with, per chroma sample, e = the chroma's whole part + D.high + 1 and
// m = (65535 - D.low) ^ 0x8000 = 32767 - D.low. pmulhw and pmullw give the
// two halves of each product (all fit: the samples are below 256), pavgw
// the carry out of D's low half (bit 15 of (a + b + 1) >> 1), packuswb the
// clamp.
constexpr int32_t kLumaFactor = 10747;
constexpr int32_t kBlueCb = 1179;
constexpr int32_t kBlueD = -1179 * 128 - 10747 * 16 + 32767;
constexpr int32_t kBlueWhole = 2 * -128 - 16;
constexpr int32_t kGreenCb = -25624;
constexpr int32_t kGreenCr = 12256;
constexpr int32_t kGreenD = 25624 * 128 - 12256 * 128 - 10747 * 16 + 32767;
constexpr int32_t kGreenWhole = 128 - 16;
constexpr int32_t kRedCr = -26477;
constexpr int32_t kRedD = 26477 * 128 - 10747 * 16 + 32767;
constexpr int32_t kRedWhole = 2 * -128 - 16;
// The halves of a constant: value = 65536 HighOf + LowOf, LowOf in 0..65535.
constexpr int32_t LowOf(int32_t value) { return ((value % 65536) + 65536) % 65536; }
constexpr int32_t HighOf(int32_t value) { return (value - LowOf(value)) / 65536; }
// (Cb, Cr) . (kGreenCb, kGreenCr) in one pmaddwd lane.
constexpr int32_t kGreenPair = static_cast<int32_t>((static_cast<uint32_t>(static_cast<uint16_t>(kGreenCr)) << 16) |
                                                    static_cast<uint16_t>(kGreenCb));

void SelectScalar(RowTable* table);
void SelectSse2(RowTable* table);
void SelectAvx2(RowTable* table);
void SelectAvx512(RowTable* table);

}  // namespace yuv_to_bgra
