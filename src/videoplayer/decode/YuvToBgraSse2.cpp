// SSE2 operations of the vectorised kernel (YuvToBgraVector.h): 16 pixels
// a step, one lane, so no permutation of the loaded rows.
#include "decode/YuvToBgraKernels.h"

#if defined(__SSE2__)
#include <emmintrin.h>

#include "decode/YuvToBgraVector.h"

namespace yuv_to_bgra {
namespace {

// The same operation set over a single 128-bit lane, where pack and unpack already keep pixels in
// order.
struct Sse2 {
  using V = __m128i;
  static constexpr uint32_t kPixels = 16;
  static V Splat16(int v) { return _mm_set1_epi16(static_cast<short>(v)); }
  static V Splat32(int32_t v) { return _mm_set1_epi32(v); }
  static V Zero() { return _mm_setzero_si128(); }
  static void Opaque(V* v) { __asm__("" : "+x"(*v)); }
  static V Load(const unsigned char* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
  // SSE2 has no widening load, so zeros are interleaved instead. Only 8 bytes are read: VectorEnd
  // guarantees no more than x / 2 + 8 chroma samples at a step, and a 16-byte load could run past
  // the row.
  static V LoadWidened(const unsigned char* p) {
    return _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)), _mm_setzero_si128());
  }
  static V ToLanes(V v) { return v; }
  static void Store(unsigned char* p, V v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }
  static V Add16(V a, V b) { return _mm_add_epi16(a, b); }
  static V Sub16(V a, V b) { return _mm_sub_epi16(a, b); }
  static V Add32(V a, V b) { return _mm_add_epi32(a, b); }
  static V Add64(V a, V b) { return _mm_add_epi64(a, b); }
  static V MulLo16(V a, V b) { return _mm_mullo_epi16(a, b); }
  // Signed high half, rounding down, to pair with the unsigned low half from MulLo16. For red, Cr
  // = 1 gives -26477, which splits into -1 and 39059.
  static V MulHi16(V a, V b) { return _mm_mulhi_epi16(a, b); }
  static V Madd16(V a, V b) { return _mm_madd_epi16(a, b); }
  static V Avg16(V a, V b) { return _mm_avg_epu16(a, b); }
  static V And(V a, V b) { return _mm_and_si128(a, b); }
  static V Xor(V a, V b) { return _mm_xor_si128(a, b); }
  static V AddMinusOneWhereGreater(V x, V a, V b) { return _mm_add_epi16(x, _mm_cmpgt_epi16(a, b)); }
  // Shifts in zeros, which Odd needs to isolate the upper byte and the carry step needs to get 0
  // or 1.
  template <int n> static V Srli16(V v) { return _mm_srli_epi16(v, n); }
  // Keeps the sign, so a negative green sum is floored as the formula requires.
  template <int n> static V Srai32(V v) { return _mm_srai_epi32(v, n); }
  template <int n> static V Slli64(V v) { return _mm_slli_epi64(v, n); }
  static V PackS32(V a, V b) { return _mm_packs_epi32(a, b); }
  // Performs the clamp to 0..255: a lane of 278 becomes 255 and one of -19 becomes 0.
  static V PackUs16(V a, V b) { return _mm_packus_epi16(a, b); }
  static V UnpackLo8(V a, V b) { return _mm_unpacklo_epi8(a, b); }
  static V UnpackHi8(V a, V b) { return _mm_unpackhi_epi8(a, b); }
  static V UnpackLo16(V a, V b) { return _mm_unpacklo_epi16(a, b); }
  static V UnpackHi16(V a, V b) { return _mm_unpackhi_epi16(a, b); }
  static V UnpackLo32(V a, V b) { return _mm_unpacklo_epi32(a, b); }
  static V UnpackHi32(V a, V b) { return _mm_unpackhi_epi32(a, b); }
  // Differences against zero add up each 8 bytes into a 64-bit lane, at most 8 * 255 = 2040 per
  // call, which leaves the upper 32 bits free for Pixels to put green beside blue.
  static V SumBytes(V v) { return _mm_sad_epu8(v, _mm_setzero_si128()); }
};

}  // namespace

void SelectSse2(RowTable* table) { SelectVector<Sse2>(table); }

}  // namespace yuv_to_bgra

#else

namespace yuv_to_bgra {
void SelectSse2(RowTable* table) { SelectScalar(table); }
}  // namespace yuv_to_bgra

#endif
