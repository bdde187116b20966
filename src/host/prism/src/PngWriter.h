// A minimal PNG writer: 8-bit RGBA, one IDAT chunk compressed with zlib.
#pragma once

#include <cstdint>

namespace prism {
// Writes `rgba` (width * height * 4 bytes, rows without gaps) to `path`.
// False on an I/O or compression failure; a partly written file is removed.
bool WritePngRgba(const char* path, const uint8_t* rgba, int32_t width, int32_t height);
}  // namespace prism
