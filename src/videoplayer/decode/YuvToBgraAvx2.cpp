// AVX2 operations of the vectorised kernel (YuvToBgraVector.h): 32 pixels
// a step in two lanes. This file is built with -mavx2 and only called when
// the processor has AVX2.
#include "decode/YuvToBgraKernels.h"

#if defined(__AVX2__)
#include <immintrin.h>

#include "decode/YuvToBgraVector.h"

namespace yuv_to_bgra {
namespace {

// The operation set VectorRow is instantiated with. The 256-bit pack and unpack instructions work
// within each 128-bit half, which is why loaded rows pass through ToLanes first.
struct Avx2 {
  using V = __m256i;
  // Must equal the bytes in V, since Pixels loads one V of luma and stores four of output. A width
  // of 70 takes two steps and leaves 6 pixels to ScalarRowFrom.
  static constexpr uint32_t kPixels = 32;
  // Keeps the low 16 bits. blueCarryAt is 37582, beyond a short, but Avg16 reads the same bits as
  // unsigned.
  static V Splat16(int v) { return _mm256_set1_epi16(static_cast<short>(v)); }
  static V Splat32(int32_t v) { return _mm256_set1_epi32(v); }
  static V Zero() { return _mm256_setzero_si256(); }
  // Emits no instruction, yet the compiler must assume the value changed and so cannot fold it as
  // a constant.
  static void Opaque(V* v) { __asm__("" : "+x"(*v)); }
  static V Load(const unsigned char* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
  // Reads 16 samples, enough for 32 pixels with halved chroma. Two widened samples fill a dword
  // and cover one 4-pixel group, so ToLanes suits them too.
  static V LoadWidened(const unsigned char* p) {
    return _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
  }
  // 4-pixel groups 0, 2, 4, 6 to lane 0 and 1, 3, 5, 7 to lane 1.
  static V ToLanes(V v) { return _mm256_permutevar8x32_epi32(v, _mm256_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7)); }
  static void Store(unsigned char* p, V v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }
  static V Add16(V a, V b) { return _mm256_add_epi16(a, b); }
  static V Sub16(V a, V b) { return _mm256_sub_epi16(a, b); }
  static V Add32(V a, V b) { return _mm256_add_epi32(a, b); }
  static V Add64(V a, V b) { return _mm256_add_epi64(a, b); }
  static V MulLo16(V a, V b) { return _mm256_mullo_epi16(a, b); }
  static V MulHi16(V a, V b) { return _mm256_mulhi_epi16(a, b); }
  static V Madd16(V a, V b) { return _mm256_madd_epi16(a, b); }
  // The sum is formed in 17 bits, so bit 15 of the result is the carry. For blue, Cb = 24 gives
  // (28296 + 37582 + 1) >> 1 = 32939, carry 1; Cb = 23 gives 32350, carry 0.
  static V Avg16(V a, V b) { return _mm256_avg_epu16(a, b); }
  static V And(V a, V b) { return _mm256_and_si256(a, b); }
  static V Xor(V a, V b) { return _mm256_xor_si256(a, b); }
  // The comparison yields -1 in lanes where a > b and 0 elsewhere, so adding it takes one off.
  static V AddMinusOneWhereGreater(V x, V a, V b) { return _mm256_add_epi16(x, _mm256_cmpgt_epi16(a, b)); }
  template <int n> static V Srli16(V v) { return _mm256_srli_epi16(v, n); }
  template <int n> static V Srai32(V v) { return _mm256_srai_epi32(v, n); }
  template <int n> static V Slli64(V v) { return _mm256_slli_epi64(v, n); }
  static V PackS32(V a, V b) { return _mm256_packs_epi32(a, b); }
  static V PackUs16(V a, V b) { return _mm256_packus_epi16(a, b); }
  static V UnpackLo8(V a, V b) { return _mm256_unpacklo_epi8(a, b); }
  static V UnpackHi8(V a, V b) { return _mm256_unpackhi_epi8(a, b); }
  static V UnpackLo16(V a, V b) { return _mm256_unpacklo_epi16(a, b); }
  static V UnpackHi16(V a, V b) { return _mm256_unpackhi_epi16(a, b); }
  static V UnpackLo32(V a, V b) { return _mm256_unpacklo_epi32(a, b); }
  static V UnpackHi32(V a, V b) { return _mm256_unpackhi_epi32(a, b); }
  static V SumBytes(V v) { return _mm256_sad_epu8(v, _mm256_setzero_si256()); }
};

}  // namespace

void SelectAvx2(RowTable* table) { SelectVector<Avx2>(table); }

}  // namespace yuv_to_bgra

#else

namespace yuv_to_bgra {
// Keeps the symbol defined in a build without AVX2; the output bytes are the same.
void SelectAvx2(RowTable* table) { SelectScalar(table); }
}  // namespace yuv_to_bgra

#endif
