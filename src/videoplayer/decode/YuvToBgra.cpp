/*
 * Turns one planar YCbCr picture into BGRA bytes plus the mean of each channel, with a row
 * function picked to suit the processor. ConvertToBgraWith fills a table of row functions for the
 * kernel, takes the entry for the picture's layout, and feeds it one or two output rows at a time.
 * Each row function adds its bytes to one shared Sums, which becomes the means after the last row.
 * The scalar loop serves both as a kernel of its own and as the finish for the columns a
 * vectorised kernel leaves over.
 */
#include "YuvToBgra.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "YuvToBgraKernels.h"

namespace yuv_to_bgra {
namespace {

// The integer formula, the reference for every kernel.
inline int ClampByte(int value) { return value < 0 ? 0 : (value > 255 ? 255 : value); }
// Adding 32768 before the shift rounds to nearest. With neutral chroma (128, 128), Y = 235 gives
// 76283 * 219 + 32768 = 16738745, which shifts down to 255; Y = 255 gives 278 and is clamped. The
// sums take the clamped bytes, so the means describe what was written.
inline void ConvertPixel(int y, int cb, int cr, int alpha, unsigned char* out, Sums* sums) {
  const int yp = 76283 * (y - 16);
  const int cbp = cb - 128;
  const int crp = cr - 128;
  const int b = ClampByte((yp + 132251 * cbp + 32768) >> 16);
  const int g = ClampByte((yp - 25624 * cbp - 53280 * crp + 32768) >> 16);
  const int r = ClampByte((yp + 104595 * crp + 32768) >> 16);
  out[0] = static_cast<unsigned char>(b);
  out[1] = static_cast<unsigned char>(g);
  out[2] = static_cast<unsigned char>(r);
  out[3] = static_cast<unsigned char>(alpha);
  sums->b += static_cast<uint64_t>(b);
  sums->g += static_cast<uint64_t>(g);
  sums->r += static_cast<uint64_t>(r);
  sums->a += static_cast<uint64_t>(alpha);
}

template <bool kSubsampled, bool kAlpha>
void ScalarRowFromT(const Row& row, uint32_t from, Sums* sums) {
  // Needs chromaWidth >= 1, or this wraps to the largest uint32_t and the clamp below stops
  // nothing; ConvertToBgraWith returns early for that case.
  const uint32_t lastChroma = row.chromaWidth - 1;
  for (uint32_t r = 0; r < row.rows; ++r) {
    const unsigned char* y = row.y[r];
    const unsigned char* alpha = row.a[r];
    unsigned char* out = row.out[r];
    for (uint32_t x = from; x < row.width; ++x) {
      // With 5 luma columns and only 2 stored chroma samples, x = 4 asks for sample 2 and gets
      // sample 1.
      const uint32_t c = std::min(kSubsampled ? x >> 1 : x, lastChroma);
      ConvertPixel(y[x], row.u[c], row.v[c], kAlpha ? alpha[x] : 255, out + 4 * static_cast<uint64_t>(x), sums);
    }
  }
}

template <bool kSubsampled, bool kAlpha>
void ScalarRow(const Row& row, Sums* sums) {
  ScalarRowFromT<kSubsampled, kAlpha>(row, 0, sums);
}

}  // namespace

// Turns the runtime flags into template arguments, so the pixel loop has no layout branches. When
// `from` equals the width, nothing is written or summed.
void ScalarRowFrom(bool subsampled, bool alpha, const Row& row, uint32_t from, Sums* sums) {
  if (subsampled)
    alpha ? ScalarRowFromT<true, true>(row, from, sums) : ScalarRowFromT<true, false>(row, from, sums);
  else
    alpha ? ScalarRowFromT<false, true>(row, from, sums) : ScalarRowFromT<false, false>(row, from, sums);
}

void SelectScalar(RowTable* table) {
  (*table)[0][0] = &ScalarRow<false, false>;
  (*table)[0][1] = &ScalarRow<false, true>;
  (*table)[1][0] = &ScalarRow<true, false>;
  (*table)[1][1] = &ScalarRow<true, true>;
}

}  // namespace yuv_to_bgra

namespace {

using namespace yuv_to_bgra;

// `count` must not be zero. Two pixels of 255 and 0 give 255 / 255 / 2 = 0.5.
float Mean(uint64_t sum, uint64_t count) {
  return static_cast<float>((static_cast<double>(sum) * (1.0 / 255.0)) / static_cast<double>(count));
}

}  // namespace

// ParseBgraKernel compares against these spellings, so changing one changes what VP_BGRA_KERNEL
// accepts.
const char* BgraKernelName(BgraKernel kernel) {
  switch (kernel) {
    case BgraKernel::Scalar: return "scalar";
    case BgraKernel::Sse2: return "sse2";
    case BgraKernel::Avx2: return "avx2";
    case BgraKernel::Avx512: return "avx512";
  }
  return "?";
}

bool IsBgraKernelAvailable(BgraKernel kernel) {
  switch (kernel) {
    case BgraKernel::Scalar: return true;
#if defined(__x86_64__) || defined(__i386__)
    case BgraKernel::Sse2: return __builtin_cpu_supports("sse2");
    case BgraKernel::Avx2: return __builtin_cpu_supports("avx2");
    // Both are needed: the kernel's 8-bit and 16-bit lane operations belong to BW, not to F.
    case BgraKernel::Avx512: return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw");
#else
    default: return false;
#endif
  }
  return false;
}

// `*kernel` is left untouched when this returns false.
bool ParseBgraKernel(const char* text, BgraKernel* kernel) {
  if (!text) return false;
  for (BgraKernel k : kAllBgraKernels)
    if (std::strcmp(text, BgraKernelName(k)) == 0) {
      *kernel = k;
      return true;
    }
  return false;
}

BgraKernel ChooseBgraKernel(const char* override) {
  BgraKernel widest = BgraKernel::Scalar;
  // Relies on the narrowest-first order of kAllBgraKernels: the last available entry wins.
  for (BgraKernel k : kAllBgraKernels)
    if (IsBgraKernelAvailable(k)) widest = k;
  BgraKernel named;
  // An unavailable kernel is always wider than the widest available one.
  if (ParseBgraKernel(override, &named) && IsBgraKernelAvailable(named)) return named;
  return widest;
}

BgraKernel BestBgraKernel() {
  // The environment is read on the first call only; changing the variable later has no effect.
  static const BgraKernel best = ChooseBgraKernel(std::getenv("VP_BGRA_KERNEL"));
  return best;
}

void ConvertToBgra(const YuvPlanes& in, unsigned char* pixels, float averageColour[4]) {
  ConvertToBgraWith(BestBgraKernel(), in, pixels, averageColour);
}

void ConvertToBgraWith(BgraKernel kernel, const YuvPlanes& in, unsigned char* pixels, float averageColour[4]) {
  // Zeroed ahead of the early return, so that an empty picture still reports a defined average.
  for (int i = 0; i < 4; ++i) averageColour[i] = 0.f;
  if (in.width == 0 || in.height == 0 || in.chromaWidth == 0 || in.chromaHeight == 0) return;

  RowTable table;
  // Filled first, so the Scalar case has nothing left to do and the table has no unset entry.
  SelectScalar(&table);
  switch (kernel) {
    case BgraKernel::Avx512: SelectAvx512(&table); break;
    case BgraKernel::Avx2: SelectAvx2(&table); break;
    case BgraKernel::Sse2: SelectSse2(&table); break;
    case BgraKernel::Scalar: break;
  }
  // One layout per picture: the row function is chosen once.
  const RowFn convertRow = table[in.chromaShiftX ? 1 : 0][in.a ? 1 : 0];

  Sums sums;
  const uint64_t outPitch = static_cast<uint64_t>(in.width) * 4;
  const uint32_t lastChromaRow = in.chromaHeight - 1;
  auto chromaRowOf = [&](uint32_t y) { return std::min(in.chromaShiftY ? y >> 1 : y, lastChromaRow); };
  // Five rows with halved chroma go as 0-1, 2-3 and then 4 alone. Pairs start on even rows, so
  // only the last row of an odd height is single.
  for (uint32_t y = 0; y < in.height;) {
    const uint64_t chromaRow = chromaRowOf(y);
    // Rows that read the same chroma row go together, so that the kernels
    // work out each chroma sample's terms once for both.
    const uint32_t rows = in.chromaShiftY && y + 1 < in.height && chromaRowOf(y + 1) == chromaRow ? 2 : 1;
    Row row;
    // A single row fills both slots with the same line, because VectorRow copies both sets of
    // pointers whatever `rows` says.
    for (uint32_t r = 0; r < 2; ++r) {
      const uint64_t line = y + (r < rows ? r : 0);
      row.y[r] = in.y + line * in.yPitch;
      row.a[r] = in.a ? in.a + line * in.aPitch : nullptr;
      row.out[r] = pixels + line * outPitch;
    }
    row.u = in.u + chromaRow * in.uPitch;
    row.v = in.v + chromaRow * in.vPitch;
    row.rows = rows;
    row.width = in.width;
    row.chromaWidth = in.chromaWidth;
    convertRow(row, &sums);
    y += rows;
  }

  const uint64_t count = static_cast<uint64_t>(in.width) * in.height;
  // The means are in R, G, B, A order, unlike the B, G, R, A bytes in `pixels`.
  averageColour[0] = Mean(sums.r, count);
  averageColour[1] = Mean(sums.g, count);
  averageColour[2] = Mean(sums.b, count);
  averageColour[3] = Mean(sums.a, count);
}
