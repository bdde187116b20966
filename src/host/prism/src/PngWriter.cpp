/*
 * Turns a BGRA8 picture into a PNG file while holding only one converted row and one output
 * buffer. WritePngFromBgra opens the file and WriteImage writes the signature, the header, the
 * compressed rows and the end mark, each chunk going through PutChunk. Any failed write or zlib
 * error comes back as false, and the file is then removed.
 */
#include "PngWriter.h"

#include <zlib.h>

#include <cstdio>
#include <memory>
#include <vector>

namespace prism {
namespace {

constexpr size_t kChunkBytes = 64 * 1024;

// PNG stores its integers with the high byte first: 640 (0x280) becomes 0, 0, 2, 128.
void PutBigEndian32(uint8_t* out, uint32_t value) {
  out[0] = static_cast<uint8_t>(value >> 24);
  out[1] = static_cast<uint8_t>(value >> 16);
  out[2] = static_cast<uint8_t>(value >> 8);
  out[3] = static_cast<uint8_t>(value);
}

// Length, type, data and the CRC over type and data.
bool PutChunk(FILE* file, const char type[4], const uint8_t* data, size_t size) {
  uint8_t length[4], crcBytes[4];
  PutBigEndian32(length, static_cast<uint32_t>(size));
  uLong crc = crc32(0L, reinterpret_cast<const Bytef*>(type), 4);
  // The test is needed for IEND, which has no data: crc32 with a null buffer returns its start
  // value and would lose the CRC of the type.
  if (size) crc = crc32(crc, data, static_cast<uInt>(size));
  PutBigEndian32(crcBytes, static_cast<uint32_t>(crc));
  return std::fwrite(length, 1, 4, file) == 4 && std::fwrite(type, 1, 4, file) == 4 &&
         (size == 0 || std::fwrite(data, 1, size, file) == size) && std::fwrite(crcBytes, 1, 4, file) == 4;
}

// The deflate stream, ended on every path.
struct Deflater {
  z_stream stream{};
  // Set only after deflateInit succeeds, so that the destructor doesn't end a stream that was
  // never begun.
  bool open = false;
  ~Deflater() {
    if (open) deflateEnd(&stream);
  }
};

bool WriteImage(FILE* file, const uint8_t* bgra, int32_t width, int32_t height) {
  static const uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  if (std::fwrite(kSignature, 1, sizeof kSignature, file) != sizeof kSignature) return false;
  // The last three bytes stay 0: deflate compression, the standard filter method, no interlacing.
  uint8_t header[13] = {};
  PutBigEndian32(header, static_cast<uint32_t>(width));
  PutBigEndian32(header + 4, static_cast<uint32_t>(height));
  header[8] = 8;  // bits per sample
  header[9] = 6;  // colour type: RGBA
  if (!PutChunk(file, "IHDR", header, sizeof header)) return false;

  Deflater deflater;
  if (deflateInit(&deflater.stream, 6) != Z_OK) return false;
  deflater.open = true;
  const size_t row = static_cast<size_t>(width) * 4;
  // Each scanline is preceded by its filter type; 0 (none) keeps this simple.
  std::vector<uint8_t> line(row + 1);
  std::vector<uint8_t> chunk(kChunkBytes);
  z_stream& z = deflater.stream;
  z.next_out = chunk.data();
  z.avail_out = static_cast<uInt>(chunk.size());
  // One pass more than there are rows: the pass with y == height feeds nothing and only finishes
  // the stream.
  for (int32_t y = 0; y <= height; ++y) {
    const bool last = y == height;
    if (!last) {
      const uint8_t* in = bgra + row * static_cast<size_t>(y);
      // Swaps blue and red, one place on for the filter byte: B, G, R, A of 10, 20, 30, 255
      // becomes 30, 20, 10, 255.
      for (size_t x = 0; x < row; x += 4) {
        line[1 + x] = in[x + 2];
        line[2 + x] = in[x + 1];
        line[3 + x] = in[x];
        line[4 + x] = in[x + 3];
      }
      z.next_in = line.data();
      z.avail_in = static_cast<uInt>(line.size());
    }
    const int flush = last ? Z_FINISH : Z_NO_FLUSH;
    int result = Z_OK;
    do {
      result = deflate(&z, flush);
      if (result == Z_STREAM_ERROR) return false;
      // A chunk goes out when the buffer is full or the stream ends, so IDAT borders fall anywhere
      // within rows. Emptying it here gives the next deflate call room to make progress.
      if (z.avail_out == 0 || result == Z_STREAM_END) {
        if (!PutChunk(file, "IDAT", chunk.data(), chunk.size() - z.avail_out)) return false;
        z.next_out = chunk.data();
        z.avail_out = static_cast<uInt>(chunk.size());
      }
    } while (last ? result != Z_STREAM_END : z.avail_in > 0);
  }
  return PutChunk(file, "IEND", nullptr, 0);
}

}  // namespace

bool WritePngFromBgra(const char* path, const uint8_t* bgra, int32_t width, int32_t height) {
  if (!path || !bgra || width <= 0 || height <= 0) return false;
  std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path, "wb"), std::fclose);
  if (!file) return false;
  const bool written = WriteImage(file.get(), bgra, width, height);
  // Closed by hand, because buffered bytes may fail to reach the disk only now; release() keeps
  // the unique_ptr from closing the file again.
  const bool closed = std::fclose(file.release()) == 0;
  if (written && closed) return true;
  std::remove(path);
  return false;
}

}  // namespace prism
