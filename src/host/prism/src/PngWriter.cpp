/*
 * Builds a whole PNG file in memory and then writes it out in one go. The pixels are copied into
 * scanlines, compressed with zlib and wrapped in chunks that carry their own length and checksum.
 * The file is opened only after compression has succeeded, so a failure before that leaves an
 * existing file untouched.
 */
#include "PngWriter.h"

#include <zlib.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace prism {
namespace {

void PutBigEndian32(std::string& out, uint32_t value) {
  out.push_back(static_cast<char>(value >> 24));
  out.push_back(static_cast<char>(value >> 16));
  out.push_back(static_cast<char>(value >> 8));
  out.push_back(static_cast<char>(value));
}

// Length, type, data and the CRC over type and data.
void PutChunk(std::string& out, const char type[4], const uint8_t* data, size_t size) {
  // The length counts the data alone, without type or CRC.
  PutBigEndian32(out, static_cast<uint32_t>(size));
  const size_t typeStart = out.size();
  out.append(type, 4);
  out.append(reinterpret_cast<const char*>(data), size);
  // Taken from an offset because the appends may have moved the buffer; the 4 extra bytes are the
  // type.
  const uLong crc = crc32(0L, reinterpret_cast<const Bytef*>(out.data() + typeStart), static_cast<uInt>(size + 4));
  PutBigEndian32(out, static_cast<uint32_t>(crc));
}

}  // namespace

bool WritePngRgba(const char* path, const uint8_t* rgba, int32_t width, int32_t height) {
  if (!path || !rgba || width <= 0 || height <= 0) return false;
  const size_t row = static_cast<size_t>(width) * 4;
  // Each scanline is preceded by its filter type; 0 (none) keeps this simple.
  std::vector<uint8_t> raw((row + 1) * static_cast<size_t>(height));
  for (int32_t y = 0; y < height; ++y) {
    uint8_t* line = &raw[(row + 1) * y];
    line[0] = 0;
    std::copy(rgba + row * y, rgba + row * (y + 1), line + 1);
  }
  uLongf packedSize = compressBound(static_cast<uLong>(raw.size()));
  std::vector<uint8_t> packed(packedSize);
  // On entry packedSize is the room available, on return the bytes used, so IDAT below takes it
  // and not packed.size().
  if (compress2(packed.data(), &packedSize, raw.data(), static_cast<uLong>(raw.size()), 6) != Z_OK) return false;

  std::string png("\x89PNG\r\n\x1a\n", 8);
  uint8_t header[13] = {};
  header[0] = static_cast<uint8_t>(width >> 24);
  header[1] = static_cast<uint8_t>(width >> 16);
  header[2] = static_cast<uint8_t>(width >> 8);
  header[3] = static_cast<uint8_t>(width);
  header[4] = static_cast<uint8_t>(height >> 24);
  header[5] = static_cast<uint8_t>(height >> 16);
  header[6] = static_cast<uint8_t>(height >> 8);
  header[7] = static_cast<uint8_t>(height);
  header[8] = 8;  // bits per sample
  header[9] = 6;  // colour type: RGBA
  PutChunk(png, "IHDR", header, sizeof header);
  PutChunk(png, "IDAT", packed.data(), packedSize);
  PutChunk(png, "IEND", nullptr, 0);

  std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path, "wb"), std::fclose);
  if (!file) return false;
  const bool written = std::fwrite(png.data(), 1, png.size(), file.get()) == png.size();
  // Closed by hand because fclose flushes buffered data and can still fail; release() keeps the
  // deleter from closing the file twice.
  const bool closed = std::fclose(file.release()) == 0;
  if (written && closed) return true;
  std::remove(path);
  return false;
}

}  // namespace prism
