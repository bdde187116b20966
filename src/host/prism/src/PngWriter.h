// A minimal PNG writer: 8-bit RGBA from BGRA8 pixels, compressed with zlib
// a row at a time into IDAT chunks as it goes, so that a picture of any size
// costs a row and a chunk of memory, never a copy of itself.
#pragma once

#include <cstdint>

namespace prism {
// Writes `bgra` (width * height * 4 bytes, rows without gaps) to `path` as
// an RGBA PNG. False on an I/O or compression failure; a partly written file
// is removed.
bool WritePngFromBgra(const char* path, const uint8_t* bgra, int32_t width, int32_t height);
}  // namespace prism
