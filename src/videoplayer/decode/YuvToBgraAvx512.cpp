// AVX-512 (F and BW) operations of the vectorised kernel
// (YuvToBgraVector.h): 64 pixels a step in four lanes. This file is built
// with -mavx512f -mavx512bw and only called when the processor has both.
#include "decode/YuvToBgraKernels.h"

#if defined(__AVX512F__) && defined(__AVX512BW__)
#if defined(__GNUC__) && !defined(__clang__)
// GCC 12 warns inside its own intrinsics, whose undefined source vectors it
// takes for uninitialised (fixed in GCC 13).
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>

#include "decode/YuvToBgraVector.h"

namespace yuv_to_bgra {
namespace {

struct Avx512 {
  using V = __m512i;
  static constexpr uint32_t kPixels = 64;
  static V Splat16(int v) { return _mm512_set1_epi16(static_cast<short>(v)); }
  static V Splat32(int32_t v) { return _mm512_set1_epi32(v); }
  static V Zero() { return _mm512_setzero_si512(); }
  static void Opaque(V* v) { __asm__("" : "+v"(*v)); }
  static V Load(const unsigned char* p) { return _mm512_loadu_si512(p); }
  static V LoadWidened(const unsigned char* p) {
    return _mm512_cvtepu8_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
  }
  // 4-pixel group g to lane g % 4.
  static V ToLanes(V v) {
    return _mm512_permutexvar_epi32(_mm512_setr_epi32(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15), v);
  }
  static void Store(unsigned char* p, V v) { _mm512_storeu_si512(p, v); }
  static V Add16(V a, V b) { return _mm512_add_epi16(a, b); }
  static V Sub16(V a, V b) { return _mm512_sub_epi16(a, b); }
  static V Add32(V a, V b) { return _mm512_add_epi32(a, b); }
  static V Add64(V a, V b) { return _mm512_add_epi64(a, b); }
  static V MulLo16(V a, V b) { return _mm512_mullo_epi16(a, b); }
  static V MulHi16(V a, V b) { return _mm512_mulhi_epi16(a, b); }
  static V Madd16(V a, V b) { return _mm512_madd_epi16(a, b); }
  static V Avg16(V a, V b) { return _mm512_avg_epu16(a, b); }
  static V And(V a, V b) { return _mm512_and_si512(a, b); }
  static V Xor(V a, V b) { return _mm512_xor_si512(a, b); }
  static V AddMinusOneWhereGreater(V x, V a, V b) {
    return _mm512_add_epi16(x, _mm512_movm_epi16(_mm512_cmpgt_epi16_mask(a, b)));
  }
  template <int n> static V Srli16(V v) { return _mm512_srli_epi16(v, n); }
  template <int n> static V Srai32(V v) { return _mm512_srai_epi32(v, n); }
  template <int n> static V Slli64(V v) { return _mm512_slli_epi64(v, n); }
  static V PackS32(V a, V b) { return _mm512_packs_epi32(a, b); }
  static V PackUs16(V a, V b) { return _mm512_packus_epi16(a, b); }
  static V UnpackLo8(V a, V b) { return _mm512_unpacklo_epi8(a, b); }
  static V UnpackHi8(V a, V b) { return _mm512_unpackhi_epi8(a, b); }
  static V UnpackLo16(V a, V b) { return _mm512_unpacklo_epi16(a, b); }
  static V UnpackHi16(V a, V b) { return _mm512_unpackhi_epi16(a, b); }
  static V UnpackLo32(V a, V b) { return _mm512_unpacklo_epi32(a, b); }
  static V UnpackHi32(V a, V b) { return _mm512_unpackhi_epi32(a, b); }
  static V SumBytes(V v) { return _mm512_sad_epu8(v, _mm512_setzero_si512()); }
};

}  // namespace

void SelectAvx512(RowTable* table) { SelectVector<Avx512>(table); }

}  // namespace yuv_to_bgra

#else

namespace yuv_to_bgra {
void SelectAvx512(RowTable* table) { SelectScalar(table); }
}  // namespace yuv_to_bgra

#endif
