// PlaneCopy: one plane of a decoder's picture copied into packed 8-bit rows,
// high bit depth rounded to 8 bits on the way, the same for every codec.
#pragma once

#include <cstddef>
#include <cstdint>

// Copies `rows` rows of `width` samples from `in` (rows `stride` bytes
// apart) into rows of `pitch` bytes at `out`. With `sixteenBit` the samples
// are 16-bit words holding `bitDepth` bits, rounded to 8 ((v + 2^(d-9)) >>
// (d-8), at most 255); otherwise bytes, copied as they are. The caller
// keeps width and rows within the plane.
void CopyPlaneTo8Bit(const unsigned char* in, ptrdiff_t stride, bool sixteenBit, unsigned bitDepth, uint32_t width,
                     uint32_t rows, unsigned char* out, uint32_t pitch);
