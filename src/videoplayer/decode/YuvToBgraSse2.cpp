// SSE2 row kernels, 16 pixels a step, bit-exact with the scalar formula by
// the 16-bit formulation in YuvToBgraKernels.h. Pixels 0-7 sit in one
// vector and 8-15 in the other; the chroma terms of halved chroma are
// worked out for 8 samples and each doubled into that layout.
#include "decode/YuvToBgraKernels.h"

#if defined(__SSE2__)
#include <emmintrin.h>

namespace yuv_to_bgra {
namespace {

struct Constants {
  __m128i zero = _mm_setzero_si128();
  __m128i luma16 = _mm_set1_epi16(16);
  __m128i chroma128 = _mm_set1_epi16(128);
  __m128i opaque = _mm_set1_epi8(static_cast<char>(0xFF));
  __m128i lumaSmall = _mm_set1_epi16(kLumaSmall);
  __m128i blueCb = _mm_set1_epi16(kBlueCbSmall);
  __m128i greenCb = _mm_set1_epi16(kGreenCb);
  __m128i greenCr = _mm_set1_epi16(kGreenCrSmall);
  __m128i redCr = _mm_set1_epi16(kRedCrSmall);
  __m128i greenPair = _mm_set1_epi32(kGreenPair);
  __m128i rounding = _mm_set1_epi16(32767);
  __m128i rounding32 = _mm_set1_epi32(32767);
  __m128i justBelowRounding = _mm_set1_epi16(32766);
};

// Per chroma sample and channel: the whole part with D's high half (e) and
// D's low half (l).
struct ChromaTerms {
  __m128i eB, eG, eR, lB, lG, lR;
};

// D = factor * c + 32767 for one single-factor term, as (high, low).
inline void SingleTerm(const Constants& k, __m128i c, __m128i factor, __m128i* high, __m128i* low) {
  const __m128i productLow = _mm_mullo_epi16(c, factor);
  *low = _mm_add_epi16(productLow, k.rounding);
  // The low half plus 32767 carries into the high one when it reaches 65536.
  const __m128i carry = _mm_srli_epi16(_mm_avg_epu16(productLow, k.justBelowRounding), 15);
  *high = _mm_add_epi16(_mm_mulhi_epi16(c, factor), carry);
}

// 8 samples of Cb and Cr (0..255 in 16-bit lanes), terms in the same lanes.
inline ChromaTerms Terms(const Constants& k, __m128i cb, __m128i cr) {
  cb = _mm_sub_epi16(cb, k.chroma128);
  cr = _mm_sub_epi16(cr, k.chroma128);
  ChromaTerms t;
  __m128i high;
  SingleTerm(k, cb, k.blueCb, &high, &t.lB);
  t.eB = _mm_add_epi16(high, _mm_add_epi16(cb, cb));
  SingleTerm(k, cr, k.redCr, &high, &t.lR);
  t.eR = _mm_add_epi16(high, _mm_add_epi16(cr, cr));
  // Green has two terms: its high half from the 32-bit sum, its low half
  // from the 16-bit products, which wrap alike.
  const __m128i lo = _mm_add_epi32(_mm_madd_epi16(_mm_unpacklo_epi16(cb, cr), k.greenPair), k.rounding32);
  const __m128i hi = _mm_add_epi32(_mm_madd_epi16(_mm_unpackhi_epi16(cb, cr), k.greenPair), k.rounding32);
  high = _mm_packs_epi32(_mm_srai_epi32(lo, 16), _mm_srai_epi32(hi, 16));
  t.eG = _mm_sub_epi16(high, cr);
  t.lG = _mm_add_epi16(_mm_add_epi16(_mm_mullo_epi16(cb, k.greenCb), _mm_mullo_epi16(cr, k.greenCr)), k.rounding);
  return t;
}

// The terms of 8 samples, each doubled: pixels 0-7 and 8-15.
inline void Doubled(const ChromaTerms& t, ChromaTerms* first, ChromaTerms* second) {
  first->eB = _mm_unpacklo_epi16(t.eB, t.eB);
  second->eB = _mm_unpackhi_epi16(t.eB, t.eB);
  first->eG = _mm_unpacklo_epi16(t.eG, t.eG);
  second->eG = _mm_unpackhi_epi16(t.eG, t.eG);
  first->eR = _mm_unpacklo_epi16(t.eR, t.eR);
  second->eR = _mm_unpackhi_epi16(t.eR, t.eR);
  first->lB = _mm_unpacklo_epi16(t.lB, t.lB);
  second->lB = _mm_unpackhi_epi16(t.lB, t.lB);
  first->lG = _mm_unpacklo_epi16(t.lG, t.lG);
  second->lG = _mm_unpackhi_epi16(t.lG, t.lG);
  first->lR = _mm_unpacklo_epi16(t.lR, t.lR);
  second->lR = _mm_unpackhi_epi16(t.lR, t.lR);
}

// Whole part + L.high + D.high + carry, not yet clamped.
inline __m128i Channel(__m128i lumaWhole, __m128i lumaLow, __m128i e, __m128i l) {
  return _mm_add_epi16(_mm_add_epi16(lumaWhole, e), _mm_srli_epi16(_mm_avg_epu16(lumaLow, l), 15));
}

struct Accumulators {
  __m128i b, g, r, a;
};

inline uint64_t Total(__m128i sums) {
  return static_cast<uint64_t>(_mm_cvtsi128_si64(sums)) +
         static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(sums, sums)));
}

// 16 pixels of one row from their chroma terms.
template <bool kAlpha>
inline void Pixels(const Constants& k, const unsigned char* yRow, const unsigned char* aRow, unsigned char* outRow,
                   const ChromaTerms& first, const ChromaTerms& second, Accumulators* sums) {
  const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(yRow));
  const __m128i y0 = _mm_sub_epi16(_mm_unpacklo_epi8(y, k.zero), k.luma16);
  const __m128i y1 = _mm_sub_epi16(_mm_unpackhi_epi8(y, k.zero), k.luma16);
  const __m128i whole0 = _mm_add_epi16(y0, _mm_mulhi_epi16(y0, k.lumaSmall));
  const __m128i whole1 = _mm_add_epi16(y1, _mm_mulhi_epi16(y1, k.lumaSmall));
  const __m128i low0 = _mm_mullo_epi16(y0, k.lumaSmall);
  const __m128i low1 = _mm_mullo_epi16(y1, k.lumaSmall);
  const __m128i b =
      _mm_packus_epi16(Channel(whole0, low0, first.eB, first.lB), Channel(whole1, low1, second.eB, second.lB));
  const __m128i g =
      _mm_packus_epi16(Channel(whole0, low0, first.eG, first.lG), Channel(whole1, low1, second.eG, second.lG));
  const __m128i r =
      _mm_packus_epi16(Channel(whole0, low0, first.eR, first.lR), Channel(whole1, low1, second.eR, second.lR));
  const __m128i a = kAlpha ? _mm_loadu_si128(reinterpret_cast<const __m128i*>(aRow)) : k.opaque;

  const __m128i bgLo = _mm_unpacklo_epi8(b, g), bgHi = _mm_unpackhi_epi8(b, g);
  const __m128i raLo = _mm_unpacklo_epi8(r, a), raHi = _mm_unpackhi_epi8(r, a);
  __m128i* out = reinterpret_cast<__m128i*>(outRow);
  _mm_storeu_si128(out + 0, _mm_unpacklo_epi16(bgLo, raLo));
  _mm_storeu_si128(out + 1, _mm_unpackhi_epi16(bgLo, raLo));
  _mm_storeu_si128(out + 2, _mm_unpacklo_epi16(bgHi, raHi));
  _mm_storeu_si128(out + 3, _mm_unpackhi_epi16(bgHi, raHi));

  sums->b = _mm_add_epi64(sums->b, _mm_sad_epu8(b, k.zero));
  sums->g = _mm_add_epi64(sums->g, _mm_sad_epu8(g, k.zero));
  sums->r = _mm_add_epi64(sums->r, _mm_sad_epu8(r, k.zero));
  if (kAlpha) sums->a = _mm_add_epi64(sums->a, _mm_sad_epu8(a, k.zero));
}

template <bool kSubsampled, bool kAlpha>
void Sse2Row(const Row& row, Sums* sums) {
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
  for (; x + 16 <= end; x += 16) {
    ChromaTerms first, second;
    if (kSubsampled) {
      const __m128i cb = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(uRow + (x >> 1))), k.zero);
      const __m128i cr = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(vRow + (x >> 1))), k.zero);
      Doubled(Terms(k, cb, cr), &first, &second);
    } else {
      const __m128i u = _mm_loadu_si128(reinterpret_cast<const __m128i*>(uRow + x));
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(vRow + x));
      first = Terms(k, _mm_unpacklo_epi8(u, k.zero), _mm_unpacklo_epi8(v, k.zero));
      second = Terms(k, _mm_unpackhi_epi8(u, k.zero), _mm_unpackhi_epi8(v, k.zero));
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

void SelectSse2(RowTable* table) {
  (*table)[0][0] = &Sse2Row<false, false>;
  (*table)[0][1] = &Sse2Row<false, true>;
  (*table)[1][0] = &Sse2Row<true, false>;
  (*table)[1][1] = &Sse2Row<true, true>;
}

}  // namespace yuv_to_bgra

#else

namespace yuv_to_bgra {
void SelectSse2(RowTable* table) { SelectScalar(table); }
}  // namespace yuv_to_bgra

#endif
