#include "decode/StreamingCopy.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace {

// Widths around the 16- and 64-byte steps, at every alignment of the output,
// into exactly-sized blocks: a byte written or read past a row's end is
// either a wrong byte here or an AddressSanitizer report.
TEST(StreamingCopy, EveryWidthAndAlignmentCopiesExactlyTheRows) {
  constexpr size_t kRows = 3;
  constexpr ptrdiff_t kStride = 4200;
  std::vector<unsigned char> in(kStride * kRows);
  for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<unsigned char>(i * 7 + i / 251);
  for (size_t width : {0, 1, 15, 16, 17, 63, 64, 65, 127, 129, 1923, 3840, 4200}) {
    for (size_t offset = 0; offset < 16; offset += 5) {
      SCOPED_TRACE("width " + std::to_string(width) + " offset " + std::to_string(offset));
      const size_t pitch = width + 3;  // rows start at every alignment
      const size_t size = offset + pitch * (kRows - 1) + width;
      std::unique_ptr<unsigned char[]> out(new unsigned char[size]);
      std::fill(out.get(), out.get() + size, 0xEE);
      StreamingCopyRows(in.data(), kStride, out.get() + offset, pitch, width, kRows);
      for (size_t i = 0; i < offset; ++i) ASSERT_EQ(out[i], 0xEE);
      for (size_t row = 0; row < kRows; ++row) {
        const unsigned char* line = out.get() + offset + row * pitch;
        for (size_t x = 0; x < width; ++x) ASSERT_EQ(line[x], in[row * kStride + x]) << "row " << row << " x " << x;
        if (row + 1 < kRows) {
          for (size_t x = width; x < pitch; ++x) ASSERT_EQ(line[x], 0xEE);
        }
      }
    }
  }
}

}  // namespace
