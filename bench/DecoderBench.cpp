// Decoder and conversion speed, each against a reference measured in the
// same run:
//   1. one 1080p picture of real content to BGRA: ours (every kernel this
//      processor runs) against libyuv's I420ToARGB and a memcpy of the
//      output (the bandwidth limit); medians over many runs;
//   2. the whole VpxDecoder pipeline, unpaced, against ffmpeg's libvpx on
//      one thread, decode only and decode plus conversion to BGRA; medians
//      of pictures per second.
// The 1080p file is made on first run by bench/make-bench-file.
#include <libyuv/convert_argb.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "IvfFrames.h"
#include "KIVMemory.h"
#include "decode/VpxDecoder.h"
#include "decode/YuvToBgra.h"

namespace {

using Clock = std::chrono::steady_clock;

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Milliseconds of one call, median over `runs`.
double MedianMs(int runs, const std::function<void()>& work) {
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    work();
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  return Median(ms);
}

bool EnsureBenchFile() {
  if (std::ifstream(VP_BENCH_FILE).good()) return true;
  std::printf("making %s ...\n", VP_BENCH_FILE);
  const std::string command = std::string("'") + VP_BENCH_SCRIPT + "' '" + VP_BENCH_FILE + "'";
  return std::system(command.c_str()) == 0;
}

// Runs the decoder over every picture, `consume` draining its output
// queue; returns the seconds from construction to the end of the output.
double RunDecoder(const std::vector<vptest::Bytes>& pictures, VpxDecoder::Output output,
                  const std::function<void(VpxDecoder&)>& consume) {
  EncodedVideoQueue encoded(CountLimit{CountLimit::kUnlimited});
  for (size_t i = 0; i < pictures.size(); ++i) encoded.Push(vptest::MakeBlock(pictures[i], int64_t(i) * 41666667));
  encoded.Finish();
  VideoMetadata metadata;
  metadata.codec = VideoCodec::VP9;
  const auto start = Clock::now();
  VpxDecoder decoder(metadata, &encoded, output);
  consume(decoder);
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double FfmpegSeconds(const std::string& extra) {
  const std::string command = "ffmpeg -v error -nostdin -threads 1 -c:v libvpx-vp9 -i '" + std::string(VP_BENCH_FILE) +
                              "' -an " + extra + " -f null - 2>/dev/null";
  const auto start = Clock::now();
  if (std::system(command.c_str()) != 0) return 0;
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main() {
  if (!EnsureBenchFile()) {
    std::fprintf(stderr, "cannot make the benchmark file\n");
    return 1;
  }
  const std::vector<vptest::Bytes> pictures = vptest::ReadIvf(VP_BENCH_FILE);
  if (pictures.empty()) return 1;

  // One picture of the file (a few seconds in: real content), planes packed.
  std::vector<unsigned char> y, u, v;
  uint32_t width = 0, height = 0;
  size_t index = 0;
  RunDecoder(pictures, VpxDecoder::Output::Yuv, [&](VpxDecoder& decoder) {
    while (auto frame = decoder.GetYuvQueue()->Pop()) {
      const VpxYuvFrame& f = *frame.get();
      if (f.IsFlushMarker() || index++ != 72) continue;
      width = f.width;
      height = f.height;
      y.assign(f.y, f.y + size_t(width) * height);
      u.assign(f.u, f.u + size_t(f.ChromaWidth()) * f.ChromaHeight());
      v.assign(f.v, f.v + size_t(f.ChromaWidth()) * f.ChromaHeight());
    }
  });
  const uint32_t chromaWidth = (width + 1) / 2, chromaHeight = (height + 1) / 2;
  const YuvPlanes planes{y.data(), u.data(), v.data(), nullptr, width, chromaWidth, chromaWidth, 0,
                         width,    height,   1,        1,        chromaWidth, chromaHeight};
  std::vector<unsigned char> out(size_t(width) * height * 4), copy(out.size());
  float average[4];
  constexpr int kRuns = 101;

  std::printf("conversion of one %ux%u picture to BGRA, median of %d runs\n", width, height, kRuns);
  const double libyuvMs = MedianMs(kRuns, [&] {
    libyuv::I420ToARGB(y.data(), int(width), u.data(), int(chromaWidth), v.data(), int(chromaWidth), out.data(),
                       int(width * 4), int(width), int(height));
  });
  const double memcpyMs = MedianMs(kRuns, [&] { std::memcpy(copy.data(), out.data(), out.size()); });
  std::printf("  %-28s %7.2f ms\n", "libyuv I420ToARGB", libyuvMs);
  std::printf("  %-28s %7.2f ms\n", "memcpy of the output", memcpyMs);
  for (BgraKernel kernel : {BgraKernel::Scalar, BgraKernel::Sse2, BgraKernel::Avx2}) {
    if (!IsBgraKernelAvailable(kernel)) continue;
    const double ms = MedianMs(kRuns, [&] { ConvertToBgraWith(kernel, planes, out.data(), average); });
    const std::string name = std::string("ours, ") + BgraKernelName(kernel) + (kernel == BestBgraKernel() ? " (used)" : "");
    std::printf("  %-28s %7.2f ms   %.2fx libyuv   %.2fx memcpy\n", name.c_str(), ms, ms / libyuvMs, ms / memcpyMs);
  }

  constexpr int kPipelineRuns = 3;
  const double count = double(pictures.size());
  std::printf("\ndecoding %zu pictures of 1080p VP9, pictures per second, median of %d runs\n", pictures.size(),
              kPipelineRuns);
  std::vector<double> ffmpegDecode, ffmpegBgra, ours;
  for (int run = 0; run < kPipelineRuns; ++run) {
    ffmpegDecode.push_back(count / FfmpegSeconds(""));
    ffmpegBgra.push_back(count / FfmpegSeconds("-pix_fmt bgra"));
    size_t shown = 0;
    ours.push_back(count / RunDecoder(pictures, VpxDecoder::Output::Bgra, [&](VpxDecoder& decoder) {
      while (decoder.GetFrameQueue()->Pop()) ++shown;
    }));
    if (shown != pictures.size()) std::printf("  (VpxDecoder delivered %zu pictures)\n", shown);
  }
  const double decodeOnly = Median(ffmpegDecode), withBgra = Median(ffmpegBgra), pipeline = Median(ours);
  std::printf("  %-40s %7.1f /s\n", "ffmpeg -threads 1 libvpx-vp9, decode only", decodeOnly);
  std::printf("  %-40s %7.1f /s\n", "ffmpeg -threads 1 libvpx-vp9, -pix_fmt bgra", withBgra);
  std::printf("  %-40s %7.1f /s   %.2fx ffmpeg decode only   %.2fx ffmpeg bgra\n", "VpxDecoder, decode + BGRA",
              pipeline, pipeline / decodeOnly, pipeline / withBgra);
  return 0;
}
