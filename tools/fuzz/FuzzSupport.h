// Helpers shared by the fuzz targets.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ShapedStreams.h"

namespace fuzz {

// Reads both ends of a range a caller was handed, so that a range reaching
// past its buffer is an out-of-bounds read under AddressSanitizer. The ends
// suffice: every range handed out lies in one contiguous block.
inline volatile unsigned char g_touched;
inline void Touch(const unsigned char* bytes, size_t size) {
  if (size == 0) return;
  g_touched = bytes[0];
  g_touched = bytes[size - 1];
}

using vptest::TricklingStream;  // short reads, as of a stream still downloading

}  // namespace fuzz
