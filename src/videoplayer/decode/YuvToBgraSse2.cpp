// SSE2 row kernels, 16 pixels a step, bit-exact with the scalar formula.
//
// Each factor is split as 65536 k + m with |m| < 32768, so that
//   (65536 k Y' + m Y' + ... + 32768) >> 16 = k Y' + ... + ((m Y' + ... + 32768) >> 16)
// holds exactly: the small parts go through pmaddwd in 32 bits, the whole
// multiples of 65536 are added afterwards in 16 bits, and packus clamps.
#include "decode/YuvToBgraKernels.h"

#if defined(__SSE2__)
#include <emmintrin.h>

namespace yuv_to_bgra {
namespace {

inline __m128i Pair(FactorPair pair) { return _mm_set1_epi32(pair.Lane()); }

struct Constants {
  __m128i zero = _mm_setzero_si128();
  __m128i two = _mm_set1_epi16(2);
  __m128i luma16 = _mm_set1_epi16(16);
  __m128i chroma128 = _mm_set1_epi16(128);
  __m128i opaque = _mm_set1_epi8(static_cast<char>(0xFF));
  // (Y', 2) . (10747, 16384) = 10747 Y' + 32768: 76283 = 65536 + 10747, with the rounding.
  __m128i yFactor = Pair(kYFactor);
  // (Cb', Cr') pairs: 132251 = 2 * 65536 + 1179; -53280 = -65536 + 12256; 104595 = 2 * 65536 - 26477.
  __m128i bFactor = Pair(kBFactor);
  __m128i gFactor = Pair(kGFactor);
  __m128i rFactor = Pair(kRFactor);
};

// One colour of 8 pixels: whole part + ((yTerm + chroma . factor) >> 16).
inline __m128i Colour(const __m128i yLo, const __m128i yHi, const __m128i cLo, const __m128i cHi,
                      const __m128i factor, const __m128i whole) {
  const __m128i lo = _mm_srai_epi32(_mm_add_epi32(yLo, _mm_madd_epi16(cLo, factor)), 16);
  const __m128i hi = _mm_srai_epi32(_mm_add_epi32(yHi, _mm_madd_epi16(cHi, factor)), 16);
  return _mm_add_epi16(_mm_packs_epi32(lo, hi), whole);
}

// B, G, R of 8 pixels as signed 16-bit values, not yet clamped.
inline void Convert8(const Constants& k, __m128i y, __m128i cb, __m128i cr, __m128i* b, __m128i* g, __m128i* r) {
  y = _mm_sub_epi16(y, k.luma16);
  cb = _mm_sub_epi16(cb, k.chroma128);
  cr = _mm_sub_epi16(cr, k.chroma128);
  const __m128i yLo = _mm_madd_epi16(_mm_unpacklo_epi16(y, k.two), k.yFactor);
  const __m128i yHi = _mm_madd_epi16(_mm_unpackhi_epi16(y, k.two), k.yFactor);
  const __m128i cLo = _mm_unpacklo_epi16(cb, cr);
  const __m128i cHi = _mm_unpackhi_epi16(cb, cr);
  *b = Colour(yLo, yHi, cLo, cHi, k.bFactor, _mm_add_epi16(y, _mm_add_epi16(cb, cb)));
  *g = Colour(yLo, yHi, cLo, cHi, k.gFactor, _mm_sub_epi16(y, cr));
  *r = Colour(yLo, yHi, cLo, cHi, k.rFactor, _mm_add_epi16(y, _mm_add_epi16(cr, cr)));
}

// 16 chroma bytes for 16 pixels: subsampled rows load 8 and double each.
template <bool kSubsampled>
inline __m128i LoadChroma(const unsigned char* row, uint32_t x) {
  if (kSubsampled) {
    const __m128i c = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(row + (x >> 1)));
    return _mm_unpacklo_epi8(c, c);
  }
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + x));
}

inline uint64_t Total(__m128i sums) {
  return static_cast<uint64_t>(_mm_cvtsi128_si64(sums)) +
         static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(sums, sums)));
}

template <bool kSubsampled, bool kAlpha>
void Sse2Row(const Row& row, Sums* sums) {
  const Constants k;
  const uint32_t end = VectorEnd(kSubsampled, row);
  __m128i sumB = k.zero, sumG = k.zero, sumR = k.zero, sumA = k.zero;
  uint32_t x = 0;
  for (; x + 16 <= end; x += 16) {
    const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row.y + x));
    const __m128i u = LoadChroma<kSubsampled>(row.u, x);
    const __m128i v = LoadChroma<kSubsampled>(row.v, x);
    __m128i b0, g0, r0, b1, g1, r1;
    Convert8(k, _mm_unpacklo_epi8(y, k.zero), _mm_unpacklo_epi8(u, k.zero), _mm_unpacklo_epi8(v, k.zero), &b0, &g0, &r0);
    Convert8(k, _mm_unpackhi_epi8(y, k.zero), _mm_unpackhi_epi8(u, k.zero), _mm_unpackhi_epi8(v, k.zero), &b1, &g1, &r1);
    const __m128i b = _mm_packus_epi16(b0, b1);
    const __m128i g = _mm_packus_epi16(g0, g1);
    const __m128i r = _mm_packus_epi16(r0, r1);
    const __m128i a = kAlpha ? _mm_loadu_si128(reinterpret_cast<const __m128i*>(row.a + x)) : k.opaque;

    const __m128i bgLo = _mm_unpacklo_epi8(b, g), bgHi = _mm_unpackhi_epi8(b, g);
    const __m128i raLo = _mm_unpacklo_epi8(r, a), raHi = _mm_unpackhi_epi8(r, a);
    __m128i* out = reinterpret_cast<__m128i*>(row.out + 4 * static_cast<uint64_t>(x));
    _mm_storeu_si128(out + 0, _mm_unpacklo_epi16(bgLo, raLo));
    _mm_storeu_si128(out + 1, _mm_unpackhi_epi16(bgLo, raLo));
    _mm_storeu_si128(out + 2, _mm_unpacklo_epi16(bgHi, raHi));
    _mm_storeu_si128(out + 3, _mm_unpackhi_epi16(bgHi, raHi));

    sumB = _mm_add_epi64(sumB, _mm_sad_epu8(b, k.zero));
    sumG = _mm_add_epi64(sumG, _mm_sad_epu8(g, k.zero));
    sumR = _mm_add_epi64(sumR, _mm_sad_epu8(r, k.zero));
    if (kAlpha) sumA = _mm_add_epi64(sumA, _mm_sad_epu8(a, k.zero));
  }
  sums->b += Total(sumB);
  sums->g += Total(sumG);
  sums->r += Total(sumR);
  sums->a += kAlpha ? Total(sumA) : 255 * static_cast<uint64_t>(x);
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
