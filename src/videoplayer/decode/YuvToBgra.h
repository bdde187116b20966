// ConvertToBgra: one planar 8-bit YCbCr picture to BGRA8 with its average
// colour.
//
// Samples are studio-range BT.601 whatever the stream signals. Per pixel, in
// signed 32-bit integers:
//   Yp = 76283 (Y - 16), Cb' = Cb - 128, Cr' = Cr - 128
//   B = (Yp + 132251 Cb'               + 32768) >> 16
//   G = (Yp -  25624 Cb' -  53280 Cr'  + 32768) >> 16
//   R = (Yp              + 104595 Cr'  + 32768) >> 16
// each clamped to 0..255; A is the alpha sample, or 255 without an alpha
// plane. The vectorised kernels give the very same bytes as the scalar one.
//
// Thread rule: pure function of its arguments; any thread.
#pragma once

#include <cstdint>

// The planes of one picture as the converter reads them. Chroma sample
// (x >> chromaShiftX, y >> chromaShiftY) serves luma (x, y); a position past
// the stored chroma (chromaWidth columns, chromaHeight rows) takes the last
// stored sample of its row or column, so no read leaves a plane.
struct YuvPlanes {
  const unsigned char* y;
  const unsigned char* u;  // Cb
  const unsigned char* v;  // Cr
  const unsigned char* a;  // nullptr: fully opaque
  uint32_t yPitch;
  uint32_t uPitch;
  uint32_t vPitch;
  uint32_t aPitch;
  uint32_t width;   // luma pixels
  uint32_t height;  // luma rows
  uint32_t chromaShiftX;  // 0 or 1
  uint32_t chromaShiftY;  // 0 or 1
  uint32_t chromaWidth;   // stored chroma samples per row, at least 1 when width > 0
  uint32_t chromaHeight;  // stored chroma rows, at least 1 when height > 0
};

enum class BgraKernel { Scalar, Sse2, Avx2, Avx512 };
// Every kernel, narrowest first.
constexpr BgraKernel kAllBgraKernels[] = {BgraKernel::Scalar, BgraKernel::Sse2, BgraKernel::Avx2, BgraKernel::Avx512};
const char* BgraKernelName(BgraKernel kernel);
// Whether this processor runs the kernel (Scalar always).
bool IsBgraKernelAvailable(BgraKernel kernel);
// The kernel `text` names (as BgraKernelName spells it), or false when it
// names none or is null.
bool ParseBgraKernel(const char* text, BgraKernel* kernel);
// The kernel ConvertToBgra uses; decided once. The widest this processor
// runs, unless VP_BGRA_KERNEL names a narrower one that it runs: a host on
// a processor that slows down for 512-bit work (some Intel ones lower the
// clock of the whole core) takes "avx2". Any other value is ignored.
BgraKernel BestBgraKernel();
// That choice, for an override's text (or null).
BgraKernel ChooseBgraKernel(const char* override);

// Writes width x height pixels B, G, R, A with a pitch of width * 4 to
// `pixels`, and the means of R, G, B and A (each 0..1) to averageColour[0..3].
// Sums are 64-bit, so any picture size averages correctly. An empty picture
// writes nothing and gives an average of zeros.
void ConvertToBgra(const YuvPlanes& in, unsigned char* pixels, float averageColour[4]);
// The same with a given kernel, which must be available.
void ConvertToBgraWith(BgraKernel kernel, const YuvPlanes& in, unsigned char* pixels, float averageColour[4]);
