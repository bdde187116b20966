// AVX2 row kernels, 32 pixels a step, bit-exact with the scalar formula.
// The arithmetic is the SSE2 kernel's (see there for the factor split); this
// file is built with -mavx2 and only called when the processor has AVX2.
//
// Lane layout: a 32-byte load unpacked against zero puts pixels 0-7 and
// 16-23 in one vector and 8-15, 24-31 in the other, so packus gives the 32
// bytes back in order; chroma is laid out the same way before unpacking.
#include "decode/YuvToBgraKernels.h"

#if defined(__AVX2__)
#include <immintrin.h>

namespace yuv_to_bgra {
namespace {

inline __m256i Pair(FactorPair pair) { return _mm256_set1_epi32(pair.Lane()); }

struct Constants {
  __m256i zero = _mm256_setzero_si256();
  __m256i two = _mm256_set1_epi16(2);
  __m256i luma16 = _mm256_set1_epi16(16);
  __m256i chroma128 = _mm256_set1_epi16(128);
  __m256i opaque = _mm256_set1_epi8(static_cast<char>(0xFF));
  __m256i yFactor = Pair(kYFactor);
  __m256i bFactor = Pair(kBFactor);
  __m256i gFactor = Pair(kGFactor);
  __m256i rFactor = Pair(kRFactor);
};

inline __m256i Colour(const __m256i yLo, const __m256i yHi, const __m256i cLo, const __m256i cHi,
                      const __m256i factor, const __m256i whole) {
  const __m256i lo = _mm256_srai_epi32(_mm256_add_epi32(yLo, _mm256_madd_epi16(cLo, factor)), 16);
  const __m256i hi = _mm256_srai_epi32(_mm256_add_epi32(yHi, _mm256_madd_epi16(cHi, factor)), 16);
  return _mm256_add_epi16(_mm256_packs_epi32(lo, hi), whole);
}

inline void Convert16(const Constants& k, __m256i y, __m256i cb, __m256i cr, __m256i* b, __m256i* g, __m256i* r) {
  y = _mm256_sub_epi16(y, k.luma16);
  cb = _mm256_sub_epi16(cb, k.chroma128);
  cr = _mm256_sub_epi16(cr, k.chroma128);
  const __m256i yLo = _mm256_madd_epi16(_mm256_unpacklo_epi16(y, k.two), k.yFactor);
  const __m256i yHi = _mm256_madd_epi16(_mm256_unpackhi_epi16(y, k.two), k.yFactor);
  const __m256i cLo = _mm256_unpacklo_epi16(cb, cr);
  const __m256i cHi = _mm256_unpackhi_epi16(cb, cr);
  *b = Colour(yLo, yHi, cLo, cHi, k.bFactor, _mm256_add_epi16(y, _mm256_add_epi16(cb, cb)));
  *g = Colour(yLo, yHi, cLo, cHi, k.gFactor, _mm256_sub_epi16(y, cr));
  *r = Colour(yLo, yHi, cLo, cHi, k.rFactor, _mm256_add_epi16(y, _mm256_add_epi16(cr, cr)));
}

// 32 chroma bytes for 32 pixels in pixel order.
template <bool kSubsampled>
inline __m256i LoadChroma(const unsigned char* row, uint32_t x) {
  if (kSubsampled) {
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + (x >> 1)));
    return _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_unpacklo_epi8(c, c)), _mm_unpackhi_epi8(c, c), 1);
  }
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + x));
}

inline uint64_t Total(__m256i sums) {
  const __m128i s = _mm_add_epi64(_mm256_castsi256_si128(sums), _mm256_extracti128_si256(sums, 1));
  return static_cast<uint64_t>(_mm_cvtsi128_si64(s)) + static_cast<uint64_t>(_mm_extract_epi64(s, 1));
}

template <bool kSubsampled, bool kAlpha>
void Avx2Row(const Row& row, Sums* sums) {
  const Constants k;
  const uint32_t end = VectorEnd(kSubsampled, row);
  __m256i sumB = k.zero, sumG = k.zero, sumR = k.zero, sumA = k.zero;
  uint32_t x = 0;
  for (; x + 32 <= end; x += 32) {
    const __m256i y = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row.y + x));
    const __m256i u = LoadChroma<kSubsampled>(row.u, x);
    const __m256i v = LoadChroma<kSubsampled>(row.v, x);
    __m256i b0, g0, r0, b1, g1, r1;
    Convert16(k, _mm256_unpacklo_epi8(y, k.zero), _mm256_unpacklo_epi8(u, k.zero), _mm256_unpacklo_epi8(v, k.zero),
              &b0, &g0, &r0);
    Convert16(k, _mm256_unpackhi_epi8(y, k.zero), _mm256_unpackhi_epi8(u, k.zero), _mm256_unpackhi_epi8(v, k.zero),
              &b1, &g1, &r1);
    const __m256i b = _mm256_packus_epi16(b0, b1);
    const __m256i g = _mm256_packus_epi16(g0, g1);
    const __m256i r = _mm256_packus_epi16(r0, r1);
    const __m256i a = kAlpha ? _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row.a + x)) : k.opaque;

    // In-lane interleaving leaves pixels 0-3 | 16-19, 4-7 | 20-23, ...;
    // the 128-bit permutes put them back in order.
    const __m256i bgLo = _mm256_unpacklo_epi8(b, g), bgHi = _mm256_unpackhi_epi8(b, g);
    const __m256i raLo = _mm256_unpacklo_epi8(r, a), raHi = _mm256_unpackhi_epi8(r, a);
    const __m256i p0 = _mm256_unpacklo_epi16(bgLo, raLo);  // 0-3 | 16-19
    const __m256i p1 = _mm256_unpackhi_epi16(bgLo, raLo);  // 4-7 | 20-23
    const __m256i p2 = _mm256_unpacklo_epi16(bgHi, raHi);  // 8-11 | 24-27
    const __m256i p3 = _mm256_unpackhi_epi16(bgHi, raHi);  // 12-15 | 28-31
    __m256i* out = reinterpret_cast<__m256i*>(row.out + 4 * static_cast<uint64_t>(x));
    _mm256_storeu_si256(out + 0, _mm256_permute2x128_si256(p0, p1, 0x20));
    _mm256_storeu_si256(out + 1, _mm256_permute2x128_si256(p2, p3, 0x20));
    _mm256_storeu_si256(out + 2, _mm256_permute2x128_si256(p0, p1, 0x31));
    _mm256_storeu_si256(out + 3, _mm256_permute2x128_si256(p2, p3, 0x31));

    sumB = _mm256_add_epi64(sumB, _mm256_sad_epu8(b, k.zero));
    sumG = _mm256_add_epi64(sumG, _mm256_sad_epu8(g, k.zero));
    sumR = _mm256_add_epi64(sumR, _mm256_sad_epu8(r, k.zero));
    if (kAlpha) sumA = _mm256_add_epi64(sumA, _mm256_sad_epu8(a, k.zero));
  }
  sums->b += Total(sumB);
  sums->g += Total(sumG);
  sums->r += Total(sumR);
  sums->a += kAlpha ? Total(sumA) : 255 * static_cast<uint64_t>(x);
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
