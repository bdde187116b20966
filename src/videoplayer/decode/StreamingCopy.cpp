/*
 * Copies a picture row by row, each row split into a plain head up to a 16-byte boundary of the
 * destination, streamed blocks of 64 and then 16 bytes, and a plain tail. Without SSE2 each row is
 * one memcpy. Bytes between width and outPitch are left unwritten.
 */
#include "decode/StreamingCopy.h"

#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

#if defined(__SSE2__)
void StreamRow(const unsigned char* in, unsigned char* out, size_t width) {
  // Streaming stores need 16-byte aligned destinations: the bytes before the
  // first boundary, and the tail, are copied plainly.
  size_t head = (16 - (reinterpret_cast<uintptr_t>(out) & 15)) & 15;
  // A destination ending in hex 5 gives a head of 11, an aligned one 0; a row shorter than its
  // head is copied whole here.
  if (head > width) head = width;
  std::memcpy(out, in, head);
  size_t x = head;
  for (; x + 64 <= width; x += 64) {
    // Unaligned loads, since only the destination was brought to a boundary.
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + x));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + x + 16));
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + x + 32));
    const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + x + 48));
    _mm_stream_si128(reinterpret_cast<__m128i*>(out + x), a);
    _mm_stream_si128(reinterpret_cast<__m128i*>(out + x + 16), b);
    _mm_stream_si128(reinterpret_cast<__m128i*>(out + x + 32), c);
    _mm_stream_si128(reinterpret_cast<__m128i*>(out + x + 48), d);
  }
  for (; x + 16 <= width; x += 16)
    _mm_stream_si128(reinterpret_cast<__m128i*>(out + x), _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + x)));
  std::memcpy(out + x, in + x, width - x);
}
#endif

}  // namespace

void StreamingCopyRows(const unsigned char* in, ptrdiff_t inStride, unsigned char* out, size_t outPitch, size_t width,
                       size_t rows) {
#if defined(__SSE2__)
  // The signed cast lets a negative inStride walk backwards through the source.
  for (size_t row = 0; row < rows; ++row)
    StreamRow(in + static_cast<ptrdiff_t>(row) * inStride, out + row * outPitch, width);
  _mm_sfence();
#else
  for (size_t row = 0; row < rows; ++row)
    std::memcpy(out + row * outPitch, in + static_cast<ptrdiff_t>(row) * inStride, width);
#endif
}
