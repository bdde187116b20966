/*
 * Copies a picture plane row by row, as source and destination rows may be spaced differently,
 * narrowing 16-bit samples to bytes.
 */
#include "decode/PlaneCopy.h"

#include <algorithm>
#include <cstring>

void CopyPlaneTo8Bit(const unsigned char* in, ptrdiff_t stride, bool sixteenBit, unsigned bitDepth, uint32_t width,
                     uint32_t rows, unsigned char* out, uint32_t pitch) {
  if (!sixteenBit) {
    for (uint32_t row = 0; row < rows; ++row)
      std::memcpy(out + static_cast<size_t>(row) * pitch, in + static_cast<ptrdiff_t>(row) * stride, width);
    return;
  }
  const unsigned shift = bitDepth > 8 ? bitDepth - 8 : 0;
  // Without a shift there is nothing to round, and shift - 1 would wrap.
  const unsigned half = shift ? 1u << (shift - 1) : 0;
  for (uint32_t row = 0; row < rows; ++row) {
    const auto* samples = reinterpret_cast<const uint16_t*>(in + static_cast<ptrdiff_t>(row) * stride);
    unsigned char* line = out + static_cast<size_t>(row) * pitch;
    // Rounding can pass the byte range: 10-bit 1023 gives (1023 + 2) >> 2 = 256, which unclamped
    // would wrap to 0.
    for (uint32_t x = 0; x < width; ++x) line[x] = static_cast<unsigned char>(std::min((samples[x] + half) >> shift, 255u));
  }
}
