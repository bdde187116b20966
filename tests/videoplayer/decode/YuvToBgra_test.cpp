#include "decode/YuvToBgra.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

// One picture whose every plane is its own exactly-sized block, so that a
// read past the last sample of a plane is an AddressSanitizer report.
struct Picture {
  uint32_t width, height, shiftX, shiftY, chromaWidth, chromaHeight;
  std::unique_ptr<unsigned char[]> y, u, v, a;
  uint32_t yPitch, cPitch, aPitch;

  // chromaFloor stores W >> s columns and H >> s rows (the last odd column
  // or row has no sample of its own); otherwise they are rounded up.
  Picture(uint32_t w, uint32_t h, uint32_t sx, uint32_t sy, bool alpha, bool chromaFloor = false, uint32_t padding = 0)
      : width(w), height(h), shiftX(sx), shiftY(sy) {
    chromaWidth = chromaFloor ? std::max(1u, w >> sx) : (w + (1u << sx) - 1) >> sx;
    chromaHeight = chromaFloor ? std::max(1u, h >> sy) : (h + (1u << sy) - 1) >> sy;
    yPitch = w + padding;
    cPitch = chromaWidth + padding;
    aPitch = w + padding;
    y = Plane(yPitch, w, h);
    u = Plane(cPitch, chromaWidth, chromaHeight);
    v = Plane(cPitch, chromaWidth, chromaHeight);
    if (alpha) a = Plane(aPitch, w, h);
  }
  static std::unique_ptr<unsigned char[]> Plane(uint32_t pitch, uint32_t w, uint32_t rows) {
    return std::unique_ptr<unsigned char[]>(new unsigned char[size_t(pitch) * (rows - 1) + w]());
  }
  static size_t Extent(uint32_t pitch, uint32_t w, uint32_t rows) { return size_t(pitch) * (rows - 1) + w; }

  void Fill(unsigned char Y, unsigned char Cb, unsigned char Cr, unsigned char A = 255) {
    std::fill_n(y.get(), Extent(yPitch, width, height), Y);
    std::fill_n(u.get(), Extent(cPitch, chromaWidth, chromaHeight), Cb);
    std::fill_n(v.get(), Extent(cPitch, chromaWidth, chromaHeight), Cr);
    if (a) std::fill_n(a.get(), Extent(aPitch, width, height), A);
  }
  void Randomise(std::mt19937& rng) {
    auto fill = [&](unsigned char* p, size_t n) {
      for (size_t i = 0; i < n; ++i) p[i] = static_cast<unsigned char>(rng());
    };
    fill(y.get(), Extent(yPitch, width, height));
    fill(u.get(), Extent(cPitch, chromaWidth, chromaHeight));
    fill(v.get(), Extent(cPitch, chromaWidth, chromaHeight));
    if (a) fill(a.get(), Extent(aPitch, width, height));
  }
  YuvPlanes Planes() const {
    return YuvPlanes{y.get(), u.get(), v.get(), a.get(), yPitch, cPitch, cPitch, aPitch,
                     width, height, shiftX, shiftY, chromaWidth, chromaHeight};
  }
};

struct Output {
  std::vector<unsigned char> pixels;
  float average[4];
};

Output Convert(BgraKernel kernel, const Picture& picture) {
  Output out;
  out.pixels.resize(size_t(picture.width) * picture.height * 4);
  ConvertToBgraWith(kernel, picture.Planes(), out.pixels.data(), out.average);
  return out;
}

std::vector<BgraKernel> AvailableKernels() {
  std::vector<BgraKernel> kernels;
  for (BgraKernel k : kAllBgraKernels)
    if (IsBgraKernelAvailable(k)) kernels.push_back(k);
  return kernels;
}

TEST(YuvToBgra, StudioRangeColoursAndClampsInEveryKernel) {
  struct Case {
    unsigned char y, cb, cr;
    unsigned char b, g, r;
  } cases[] = {
      {16, 128, 128, 0, 0, 0},     {235, 128, 128, 255, 255, 255}, {126, 128, 128, 128, 128, 128},
      {81, 90, 240, 0, 0, 254},    {145, 54, 34, 1, 255, 0},       {41, 240, 110, 255, 0, 0},
      {0, 128, 128, 0, 0, 0},      {255, 128, 128, 255, 255, 255},
  };
  for (BgraKernel kernel : AvailableKernels()) {
    for (const Case& c : cases) {
      // Wide enough for the vector loops and a scalar tail.
      Picture picture(71, 3, 1, 1, false);
      picture.Fill(c.y, c.cb, c.cr);
      Output out = Convert(kernel, picture);
      for (size_t i = 0; i < out.pixels.size(); i += 4) {
        SCOPED_TRACE(std::string(BgraKernelName(kernel)) + " Y=" + std::to_string(c.y) + " pixel " +
                     std::to_string(i / 4));
        ASSERT_EQ(out.pixels[i + 0], c.b);
        ASSERT_EQ(out.pixels[i + 1], c.g);
        ASSERT_EQ(out.pixels[i + 2], c.r);
        ASSERT_EQ(out.pixels[i + 3], 255);
      }
      EXPECT_FLOAT_EQ(out.average[0], c.r / 255.f);
      EXPECT_FLOAT_EQ(out.average[1], c.g / 255.f);
      EXPECT_FLOAT_EQ(out.average[2], c.b / 255.f);
      EXPECT_EQ(out.average[3], 1.0f);
    }
  }
}

// Every vectorised kernel gives the scalar reference's bytes and average on
// random content, for every layout, odd sizes, padded pitches and chroma
// stored rounded up or rounded down.
TEST(YuvToBgra, VectorKernelsAreBitExactWithScalar) {
  std::mt19937 rng(20240611);
  const uint32_t sizes[][2] = {{1, 1},  {2, 2},  {3, 3},   {15, 4},  {16, 2}, {17, 5},
                               {31, 3}, {32, 1}, {33, 7},  {63, 2},  {64, 3}, {65, 9},
                               {97, 2}, {127, 5}, {130, 4}, {259, 3}};
  for (BgraKernel kernel : AvailableKernels()) {
    if (kernel == BgraKernel::Scalar) continue;
    for (const auto& size : sizes)
      for (uint32_t sx = 0; sx < 2; ++sx)
        for (uint32_t sy = 0; sy < 2; ++sy)
          for (bool alpha : {false, true})
            for (bool chromaFloor : {false, true}) {
              SCOPED_TRACE(std::string(BgraKernelName(kernel)) + " " + std::to_string(size[0]) + "x" +
                           std::to_string(size[1]) + " shift " + std::to_string(sx) + std::to_string(sy) +
                           (alpha ? " alpha" : "") + (chromaFloor ? " floor" : ""));
              Picture picture(size[0], size[1], sx, sy, alpha, chromaFloor, size[0] % 3);
              picture.Randomise(rng);
              Output reference = Convert(BgraKernel::Scalar, picture);
              Output out = Convert(kernel, picture);
              ASSERT_EQ(out.pixels, reference.pixels);
              for (int c = 0; c < 4; ++c) ASSERT_EQ(out.average[c], reference.average[c]);
            }
  }
}

// Every (Y, Cb, Cr) triple: a 4:4:4 picture of 65536 x 256 pixels; again
// with the chroma halved vertically (4:4:0, 65536 x 512), where the kernels
// work out each chroma sample's terms once for two rows (the second row's
// luma is the first's reversed); and halved horizontally (4:2:2,
// 131072 x 256), where one sample's terms serve an even and an odd pixel.
TEST(YuvToBgra, VectorKernelsMatchScalarOnEverySampleTriple) {
  for (auto [shiftX, shiftY] : {std::pair{0u, 0u}, {0u, 1u}, {1u, 0u}}) {
    SCOPED_TRACE("shift " + std::to_string(shiftX) + std::to_string(shiftY));
    Picture p(65536 << shiftX, 256 << shiftY, shiftX, shiftY, false);
    for (uint32_t row = 0; row < p.height; ++row)
      for (uint32_t x = 0; x < p.width; ++x)
        p.y[size_t(row) * p.yPitch + x] = static_cast<unsigned char>(row % 2 ? 255 - (x & 255) : x);
    for (uint32_t row = 0; row < 256; ++row)
      for (uint32_t x = 0; x < 65536; ++x) {
        p.u[size_t(row) * p.cPitch + x] = static_cast<unsigned char>(x >> 8);
        p.v[size_t(row) * p.cPitch + x] = static_cast<unsigned char>(row);
      }
    Output reference = Convert(BgraKernel::Scalar, p);
    for (BgraKernel kernel : AvailableKernels()) {
      if (kernel == BgraKernel::Scalar) continue;
      Output out = Convert(kernel, p);
      EXPECT_TRUE(out.pixels == reference.pixels) << BgraKernelName(kernel);
      for (int c = 0; c < 4; ++c) EXPECT_EQ(out.average[c], reference.average[c]) << BgraKernelName(kernel);
    }
  }
}

// Pixel (x, y) of a converted picture, B G R A.
std::vector<unsigned char> PixelAt(const Output& out, uint32_t width, uint32_t x, uint32_t y) {
  const unsigned char* p = &out.pixels[(size_t(y) * width + x) * 4];
  return {p[0], p[1], p[2], p[3]};
}

TEST(YuvToBgra, ChromaPositionsOfEveryLayout) {
  // A 2 x 2 picture with one chroma pair: four pixels of the same chroma.
  {
    Picture p(2, 2, 1, 1, false);
    p.Fill(81, 90, 240);
    Output out = Convert(BgraKernel::Scalar, p);
    for (uint32_t i = 0; i < 4; ++i) EXPECT_EQ(PixelAt(out, 2, i % 2, i / 2), (std::vector<unsigned char>{0, 0, 254, 255}));
  }
  // Height 3 with one stored chroma row: luma row 2 reuses chroma row 0;
  // with two stored rows it takes its own row 1.
  for (bool floor : {true, false}) {
    Picture p(4, 3, 1, 1, false, floor);
    p.Fill(126, 128, 128);
    if (!floor) std::fill_n(p.u.get() + p.cPitch, p.chromaWidth, 240);  // chroma row 1 blue
    Output out = Convert(BgraKernel::Scalar, p);
    EXPECT_EQ(PixelAt(out, 4, 0, 2)[0], floor ? 128 : 255) << (floor ? "floor" : "rounded up");
    EXPECT_EQ(PixelAt(out, 4, 0, 1)[0], 128);
  }
  // 4:2:2 (horizontal halving only) and 4:4:0 (vertical only): a chroma
  // change at stored row 1 / column 1 shows at luma row 1 / column 2 and 3.
  {
    Picture p(4, 4, 1, 0, false);
    p.Fill(126, 128, 128);
    p.u[p.cPitch * 1 + 0] = 240;
    Output out = Convert(BgraKernel::Scalar, p);
    EXPECT_EQ(PixelAt(out, 4, 0, 1)[0], 255);
    EXPECT_EQ(PixelAt(out, 4, 1, 1)[0], 255);
    EXPECT_EQ(PixelAt(out, 4, 2, 1)[0], 128);
    EXPECT_EQ(PixelAt(out, 4, 0, 2)[0], 128);
  }
  {
    Picture p(4, 4, 0, 1, false);
    p.Fill(126, 128, 128);
    p.u[p.cPitch * 1 + 1] = 240;
    Output out = Convert(BgraKernel::Scalar, p);
    EXPECT_EQ(PixelAt(out, 4, 1, 2)[0], 255);
    EXPECT_EQ(PixelAt(out, 4, 1, 3)[0], 255);
    EXPECT_EQ(PixelAt(out, 4, 1, 1)[0], 128);
    EXPECT_EQ(PixelAt(out, 4, 2, 2)[0], 128);
  }
  // Odd width with chroma stored rounded down: the last column takes the
  // row's last stored sample.
  {
    Picture p(5, 2, 1, 1, false, true);
    p.Fill(126, 128, 128);
    p.u[1] = 240;
    Output out = Convert(BgraKernel::Scalar, p);
    EXPECT_EQ(PixelAt(out, 5, 4, 0)[0], 255);
    EXPECT_EQ(PixelAt(out, 5, 2, 1)[0], 255);
    EXPECT_EQ(PixelAt(out, 5, 1, 0)[0], 128);
  }
}

TEST(YuvToBgra, AlphaPlaneAndAverage) {
  // Left half transparent black, right half opaque white.
  Picture p(64, 4, 1, 1, true);
  p.Fill(16, 128, 128, 0);
  for (uint32_t y = 0; y < 4; ++y)
    for (uint32_t x = 32; x < 64; ++x) {
      p.y[y * p.yPitch + x] = 235;
      p.a[y * p.aPitch + x] = 255;
    }
  for (BgraKernel kernel : AvailableKernels()) {
    Output out = Convert(kernel, p);
    EXPECT_EQ(PixelAt(out, 64, 0, 0), (std::vector<unsigned char>{0, 0, 0, 0}));
    EXPECT_EQ(PixelAt(out, 64, 63, 3), (std::vector<unsigned char>{255, 255, 255, 255}));
    for (int c = 0; c < 4; ++c) EXPECT_FLOAT_EQ(out.average[c], 0.5f) << BgraKernelName(kernel);
  }
}

// More than 16,843,009 white pixels would wrap a 32-bit sum of 255s.
TEST(YuvToBgra, AverageOfAHugePictureDoesNotWrap) {
  Picture p(4352, 3900, 1, 1, false);
  p.Fill(235, 128, 128);
  Output out = Convert(BestBgraKernel(), p);
  for (int c = 0; c < 4; ++c) EXPECT_EQ(out.average[c], 1.0f);
}

// The override takes a kernel this processor runs, under the name the
// benchmark prints; anything else leaves the widest.
TEST(YuvToBgra, OverrideNamesAnAvailableKernelOrIsIgnored) {
  const BgraKernel widest = ChooseBgraKernel(nullptr);
  EXPECT_EQ(widest, AvailableKernels().back());
  for (BgraKernel kernel : kAllBgraKernels) {
    SCOPED_TRACE(BgraKernelName(kernel));
    BgraKernel parsed = BgraKernel::Avx512;
    ASSERT_TRUE(ParseBgraKernel(BgraKernelName(kernel), &parsed));
    EXPECT_EQ(parsed, kernel);
    EXPECT_EQ(ChooseBgraKernel(BgraKernelName(kernel)), IsBgraKernelAvailable(kernel) ? kernel : widest);
  }
  for (const char* text : {"", "AVX2", "avx", "avx2 ", "sse4"}) {
    SCOPED_TRACE(text);
    BgraKernel parsed = BgraKernel::Sse2;
    EXPECT_FALSE(ParseBgraKernel(text, &parsed));
    EXPECT_EQ(ChooseBgraKernel(text), widest);
  }
}

TEST(YuvToBgra, EmptyPictureWritesNothing) {
  unsigned char sentinel = 7;
  float average[4] = {9, 9, 9, 9};
  YuvPlanes planes{&sentinel, &sentinel, &sentinel, nullptr, 0, 0, 0, 0, 0, 0, 1, 1, 0, 0};
  ConvertToBgra(planes, &sentinel, average);
  EXPECT_EQ(sentinel, 7);
  for (float c : average) EXPECT_EQ(c, 0.f);
}

}  // namespace
