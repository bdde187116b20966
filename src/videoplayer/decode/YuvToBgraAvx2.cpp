// AVX2 row kernels, 32 pixels a step, bit-exact with the scalar formula by
// the 16-bit formulation in YuvToBgraKernels.h. This file is built with
// -mavx2 and only called when the processor has AVX2.
//
// Lane layout: a 32-byte load unpacked against zero puts pixels 0-7 and
// 16-23 in one vector and 8-15, 24-31 in the other, so packus gives the 32
// bytes back in order. The chroma terms are laid out the same way: those of
// halved chroma are worked out for 16 samples in order and each doubled
// into that layout; those of full chroma are worked out on the unpacked
// bytes directly.
#include "decode/YuvToBgraKernels.h"

#if defined(__AVX2__)
#include <immintrin.h>

namespace yuv_to_bgra {
namespace {

struct Constants {
  __m256i zero = _mm256_setzero_si256();
  __m256i luma16 = _mm256_set1_epi16(16);
  __m256i chroma128 = _mm256_set1_epi16(128);
  __m256i opaque = _mm256_set1_epi8(static_cast<char>(0xFF));
  __m256i lumaSmall = _mm256_set1_epi16(kLumaSmall);
  __m256i blueCb = _mm256_set1_epi16(kBlueCbSmall);
  __m256i greenCb = _mm256_set1_epi16(kGreenCb);
  __m256i greenCr = _mm256_set1_epi16(kGreenCrSmall);
  __m256i redCr = _mm256_set1_epi16(kRedCrSmall);
  __m256i greenPair = _mm256_set1_epi32(kGreenPair);
  __m256i rounding = _mm256_set1_epi16(32767);
  __m256i rounding32 = _mm256_set1_epi32(32767);
  __m256i justBelowRounding = _mm256_set1_epi16(32766);
};

// Per chroma sample and channel: the whole part with D's high half (e) and
// D's low half (l).
struct ChromaTerms {
  __m256i eB, eG, eR, lB, lG, lR;
};

// D = factor * c + 32767 for one single-factor term, as (high, low).
inline void SingleTerm(const Constants& k, __m256i c, __m256i factor, __m256i* high, __m256i* low) {
  const __m256i productLow = _mm256_mullo_epi16(c, factor);
  *low = _mm256_add_epi16(productLow, k.rounding);
  // The low half plus 32767 carries into the high one when it reaches 65536.
  const __m256i carry = _mm256_srli_epi16(_mm256_avg_epu16(productLow, k.justBelowRounding), 15);
  *high = _mm256_add_epi16(_mm256_mulhi_epi16(c, factor), carry);
}

// 16 samples of Cb and Cr (0..255 in 16-bit lanes), terms in the same lanes.
inline ChromaTerms Terms(const Constants& k, __m256i cb, __m256i cr) {
  cb = _mm256_sub_epi16(cb, k.chroma128);
  cr = _mm256_sub_epi16(cr, k.chroma128);
  ChromaTerms t;
  __m256i high;
  SingleTerm(k, cb, k.blueCb, &high, &t.lB);
  t.eB = _mm256_add_epi16(high, _mm256_add_epi16(cb, cb));
  SingleTerm(k, cr, k.redCr, &high, &t.lR);
  t.eR = _mm256_add_epi16(high, _mm256_add_epi16(cr, cr));
  // Green has two terms: its high half from the 32-bit sum, its low half
  // from the 16-bit products, which wrap alike.
  const __m256i lo = _mm256_add_epi32(_mm256_madd_epi16(_mm256_unpacklo_epi16(cb, cr), k.greenPair), k.rounding32);
  const __m256i hi = _mm256_add_epi32(_mm256_madd_epi16(_mm256_unpackhi_epi16(cb, cr), k.greenPair), k.rounding32);
  high = _mm256_packs_epi32(_mm256_srai_epi32(lo, 16), _mm256_srai_epi32(hi, 16));
  t.eG = _mm256_sub_epi16(high, cr);
  t.lG = _mm256_add_epi16(_mm256_add_epi16(_mm256_mullo_epi16(cb, k.greenCb), _mm256_mullo_epi16(cr, k.greenCr)),
                          k.rounding);
  return t;
}

// The terms of 16 samples in order, each doubled: the pixels of the first
// and of the second vector of the lane layout.
inline void Doubled(const ChromaTerms& t, ChromaTerms* first, ChromaTerms* second) {
  first->eB = _mm256_unpacklo_epi16(t.eB, t.eB);
  second->eB = _mm256_unpackhi_epi16(t.eB, t.eB);
  first->eG = _mm256_unpacklo_epi16(t.eG, t.eG);
  second->eG = _mm256_unpackhi_epi16(t.eG, t.eG);
  first->eR = _mm256_unpacklo_epi16(t.eR, t.eR);
  second->eR = _mm256_unpackhi_epi16(t.eR, t.eR);
  first->lB = _mm256_unpacklo_epi16(t.lB, t.lB);
  second->lB = _mm256_unpackhi_epi16(t.lB, t.lB);
  first->lG = _mm256_unpacklo_epi16(t.lG, t.lG);
  second->lG = _mm256_unpackhi_epi16(t.lG, t.lG);
  first->lR = _mm256_unpacklo_epi16(t.lR, t.lR);
  second->lR = _mm256_unpackhi_epi16(t.lR, t.lR);
}

// Whole part + L.high + D.high + carry, not yet clamped.
inline __m256i Channel(__m256i lumaWhole, __m256i lumaLow, __m256i e, __m256i l) {
  return _mm256_add_epi16(_mm256_add_epi16(lumaWhole, e), _mm256_srli_epi16(_mm256_avg_epu16(lumaLow, l), 15));
}

struct Accumulators {
  __m256i b, g, r, a;
};

inline uint64_t Total(__m256i sums) {
  const __m128i s = _mm_add_epi64(_mm256_castsi256_si128(sums), _mm256_extracti128_si256(sums, 1));
  return static_cast<uint64_t>(_mm_cvtsi128_si64(s)) + static_cast<uint64_t>(_mm_extract_epi64(s, 1));
}

// 32 pixels of one row from their chroma terms.
template <bool kAlpha>
inline void Pixels(const Constants& k, const unsigned char* yRow, const unsigned char* aRow, unsigned char* outRow,
                   const ChromaTerms& first, const ChromaTerms& second, Accumulators* sums) {
  const __m256i y = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(yRow));
  const __m256i y0 = _mm256_sub_epi16(_mm256_unpacklo_epi8(y, k.zero), k.luma16);
  const __m256i y1 = _mm256_sub_epi16(_mm256_unpackhi_epi8(y, k.zero), k.luma16);
  const __m256i whole0 = _mm256_add_epi16(y0, _mm256_mulhi_epi16(y0, k.lumaSmall));
  const __m256i whole1 = _mm256_add_epi16(y1, _mm256_mulhi_epi16(y1, k.lumaSmall));
  const __m256i low0 = _mm256_mullo_epi16(y0, k.lumaSmall);
  const __m256i low1 = _mm256_mullo_epi16(y1, k.lumaSmall);
  const __m256i b = _mm256_packus_epi16(Channel(whole0, low0, first.eB, first.lB),
                                        Channel(whole1, low1, second.eB, second.lB));
  const __m256i g = _mm256_packus_epi16(Channel(whole0, low0, first.eG, first.lG),
                                        Channel(whole1, low1, second.eG, second.lG));
  const __m256i r = _mm256_packus_epi16(Channel(whole0, low0, first.eR, first.lR),
                                        Channel(whole1, low1, second.eR, second.lR));
  const __m256i a = kAlpha ? _mm256_loadu_si256(reinterpret_cast<const __m256i*>(aRow)) : k.opaque;

  // In-lane interleaving leaves pixels 0-3 | 16-19, 4-7 | 20-23, ...;
  // the 128-bit permutes put them back in order.
  const __m256i bgLo = _mm256_unpacklo_epi8(b, g), bgHi = _mm256_unpackhi_epi8(b, g);
  const __m256i raLo = _mm256_unpacklo_epi8(r, a), raHi = _mm256_unpackhi_epi8(r, a);
  const __m256i p0 = _mm256_unpacklo_epi16(bgLo, raLo);  // 0-3 | 16-19
  const __m256i p1 = _mm256_unpackhi_epi16(bgLo, raLo);  // 4-7 | 20-23
  const __m256i p2 = _mm256_unpacklo_epi16(bgHi, raHi);  // 8-11 | 24-27
  const __m256i p3 = _mm256_unpackhi_epi16(bgHi, raHi);  // 12-15 | 28-31
  __m256i* out = reinterpret_cast<__m256i*>(outRow);
  _mm256_storeu_si256(out + 0, _mm256_permute2x128_si256(p0, p1, 0x20));
  _mm256_storeu_si256(out + 1, _mm256_permute2x128_si256(p2, p3, 0x20));
  _mm256_storeu_si256(out + 2, _mm256_permute2x128_si256(p0, p1, 0x31));
  _mm256_storeu_si256(out + 3, _mm256_permute2x128_si256(p2, p3, 0x31));

  sums->b = _mm256_add_epi64(sums->b, _mm256_sad_epu8(b, k.zero));
  sums->g = _mm256_add_epi64(sums->g, _mm256_sad_epu8(g, k.zero));
  sums->r = _mm256_add_epi64(sums->r, _mm256_sad_epu8(r, k.zero));
  if (kAlpha) sums->a = _mm256_add_epi64(sums->a, _mm256_sad_epu8(a, k.zero));
}

template <bool kSubsampled, bool kAlpha>
void Avx2Row(const Row& row, Sums* sums) {
  const Constants k;
  const uint32_t end = VectorEnd(kSubsampled, row);
  Accumulators acc{k.zero, k.zero, k.zero, k.zero};
  // The row pointers in locals: the stores below may alias the row record
  // for all the compiler knows, and reloading them after every store makes
  // the loads wait on the stores (and on any store whose address matches
  // theirs in the low 12 bits).
  const unsigned char* const y0 = row.y[0];
  const unsigned char* const y1 = row.y[1];
  const unsigned char* const a0 = row.a[0];
  const unsigned char* const a1 = row.a[1];
  unsigned char* const out0 = row.out[0];
  unsigned char* const out1 = row.out[1];
  const unsigned char* const uRow = row.u;
  const unsigned char* const vRow = row.v;
  const bool twoRows = row.rows == 2;
  uint32_t x = 0;
  for (; x + 32 <= end; x += 32) {
    ChromaTerms first, second;
    if (kSubsampled) {
      const __m256i cb = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(uRow + (x >> 1))));
      const __m256i cr = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(vRow + (x >> 1))));
      Doubled(Terms(k, cb, cr), &first, &second);
    } else {
      const __m256i u = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(uRow + x));
      const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(vRow + x));
      first = Terms(k, _mm256_unpacklo_epi8(u, k.zero), _mm256_unpacklo_epi8(v, k.zero));
      second = Terms(k, _mm256_unpackhi_epi8(u, k.zero), _mm256_unpackhi_epi8(v, k.zero));
    }
    Pixels<kAlpha>(k, y0 + x, kAlpha ? a0 + x : nullptr, out0 + 4 * static_cast<uint64_t>(x), first, second, &acc);
    if (twoRows)
      Pixels<kAlpha>(k, y1 + x, kAlpha ? a1 + x : nullptr, out1 + 4 * static_cast<uint64_t>(x), first, second, &acc);
  }
  sums->b += Total(acc.b);
  sums->g += Total(acc.g);
  sums->r += Total(acc.r);
  sums->a += kAlpha ? Total(acc.a) : 255 * static_cast<uint64_t>(x) * row.rows;
  ScalarRowFrom(kSubsampled, kAlpha, row, x, sums);
}

}  // namespace

void SelectAvx2(RowTable* table) {
  (*table)[0][0] = &Avx2Row<false, false>;
  (*table)[0][1] = &Avx2Row<false, true>;
  (*table)[1][0] = &Avx2Row<true, false>;
  (*table)[1][1] = &Avx2Row<true, true>;
}

}  // namespace yuv_to_bgra

#else

namespace yuv_to_bgra {
void SelectAvx2(RowTable* table) { SelectScalar(table); }
}  // namespace yuv_to_bgra

#endif
