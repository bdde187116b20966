// Decoder and conversion speed, each against a reference measured in the
// same process on the same bytes, interleaved round by round so that a
// change in the machine's load falls on both sides alike:
//   1. one 1080p picture of real content to BGRA: ours (every kernel this
//      processor runs) against libyuv's I420ToARGB (a faster, inexact
//      formula; each kernel against libyuv held to its width) and a memcpy
//      of the output (the bandwidth limit), with the same buffers every call
//      (cache-warm) and with a ring of buffers larger than the last-level
//      cache (every call reads and writes memory); median milliseconds a
//      picture;
//   2. per file and thread count: raw libvpx decoding the IVF pictures alone
//      (vpx_codec_decode + vpx_codec_get_frame, planes left untouched), and
//      the whole VpxDecoder pipeline, unpaced, to BGRA pictures taken off its
//      output queue; median pictures per second, each beside the CPU time
//      the process spent per second of media (worker threads that spin
//      show there, not in the speed), and the median over rounds
//      of the ratio pipeline / raw within a round, over the whole run and
//      over its steady part (from the 30th picture out, start-up and
//      teardown left out). Raw libvpx again with libyuv converting a
//      picture of its own on a second thread for each one out shows what
//      any converter beside libvpx costs it on this machine, the floor
//      under that ratio. ffmpeg's libvpx at the
//      same thread count is a second reference, decode only (-f null), with
//      its start-up taken out: from its own -benchmark real time, a run of
//      one picture subtracted from the run of all of them.
//   3. per file and thread count: the whole file played once, the pipeline's
//      pictures taken at the stream's rate: CPU-seconds per media-second,
//      and the pictures that came out too late to be shown in time;
//   4. per file: the growth of the resident set (peak over the start) of one
//      raw libvpx run and one pipeline run at the automatic thread count,
//      unpaced, and of a pipeline run whose consumer takes the pictures at
//      the stream's own rate, as playback does. Unpaced, how many pictures
//      are in flight at the peak depends on which thread the machine happens
//      to hold back; paced, the decoder runs ahead until both its queues are
//      full, the most a playing player holds.
// The AV1 files take the same rows with dav1d for libvpx and Dav1dDecoder
// for VpxDecoder: raw dav1d configured as the decoder configures it (its
// own picture allocator), ffmpeg's libdav1d as the second reference.
// The files are made on first use by bench/make-bench-file, in the build
// directory.
//
//   vp_bench [--quick] [--rounds N] [--threads N,N...] [NAME...]
//     --quick: the conversion and the bench file only; NAMEs: only those
//     files; --rounds: decoding rounds per row (default 5 for the bench
//     file, 3 for the others), more where the machine's load swings;
//     --threads: the thread counts of the decoding and playback rows
//     (default 1 and the file's automatic count)
// Run it under `taskset` to measure on fewer cores: the automatic thread
// count follows the process's affinity.
#include <dav1d/dav1d.h>
#include <libyuv/convert_argb.h>
#include <libyuv/cpu_id.h>
#include <vpx/vp8dx.h>
#include <vpx/vpx_decoder.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <malloc.h>
#include <sys/resource.h>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "IvfFrames.h"
#include "KIVMemory.h"
#include "decode/Dav1dDecoder.h"
#include "decode/DecodeThreads.h"
#include "decode/VpxDecoder.h"
#include "decode/VpxFrameHeader.h"
#include "decode/YuvToBgra.h"

namespace {

using Clock = std::chrono::steady_clock;

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

double SecondsOf(const std::function<void()>& work) {
  const auto start = Clock::now();
  work();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The CPU time the process has spent so far, user and system, over all its
// threads (ffmpeg's runs are child processes and not counted): spinning
// worker threads show here, not in the speed.
double CpuSeconds() {
  rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

struct BenchFile {
  std::string name;
  std::string path;
  VideoCodec codec = VideoCodec::None;
  uint32_t width = 0;
  uint32_t height = 0;
  double rate = 30;  // pictures per media second, from the IVF header
  std::vector<vptest::Bytes> pictures;
  double MediaSeconds() const { return double(pictures.size()) / rate; }
};

bool Load(const std::string& name, BenchFile* file) {
  file->name = name;
  file->path = std::string(VP_BENCH_DIR) + "/" + name + ".ivf";
  if (!std::ifstream(file->path).good()) {
    std::printf("making %s ...\n", file->path.c_str());
    std::fflush(stdout);
    const std::string command = "'" + std::string(VP_BENCH_SCRIPT) + "' " + name + " '" + file->path + "'";
    if (std::system(command.c_str()) != 0) return false;
  }
  const vptest::Bytes bytes = vptest::ReadFile(file->path);
  if (bytes.size() < 32) return false;
  file->codec = std::memcmp(&bytes[8], "VP80", 4) == 0   ? VideoCodec::VP8
                : std::memcmp(&bytes[8], "AV01", 4) == 0 ? VideoCodec::AV1
                                                         : VideoCodec::VP9;
  file->width = uint32_t(bytes[12]) | uint32_t(bytes[13]) << 8;
  file->height = uint32_t(bytes[14]) | uint32_t(bytes[15]) << 8;
  auto le32 = [&](size_t at) {
    return uint32_t(bytes[at]) | uint32_t(bytes[at + 1]) << 8 | uint32_t(bytes[at + 2]) << 16 |
           uint32_t(bytes[at + 3]) << 24;
  };
  // The time base's denominator and numerator; bench/make-bench-file writes
  // one tick a picture.
  if (le32(16) && le32(20)) file->rate = double(le32(16)) / le32(20);
  file->pictures = vptest::ReadIvf(file->path);
  return !file->pictures.empty();
}

const char* CodecName(VideoCodec codec) {
  return codec == VideoCodec::VP8 ? "VP8" : codec == VideoCodec::AV1 ? "AV1" : "VP9";
}

// "1,2,4": counts from 1 to kMaxDecodeThreads.
bool ParseThreadCounts(const char* text, std::vector<uint32_t>* counts) {
  std::vector<uint32_t> parsed;
  for (const char* at = text;; ++at) {
    char* end = nullptr;
    const unsigned long count = std::strtoul(at, &end, 10);
    if (end == at || count < 1 || count > kMaxDecodeThreads) return false;
    parsed.push_back(uint32_t(count));
    at = end;
    if (*at == '\0') break;
    if (*at != ',') return false;
  }
  *counts = parsed;
  return true;
}

// Runs the file's decoder (VpxDecoder or Dav1dDecoder) over every picture,
// `consume(decoder)` draining its output queue; returns the seconds from
// construction to the end of the output.
template <class Consume>
double RunDecoder(const BenchFile& file, uint32_t threads, PictureOutput::Mode output, Consume&& consume) {
  EncodedVideoQueue encoded(CountLimit{CountLimit::kUnlimited});
  for (size_t i = 0; i < file.pictures.size(); ++i)
    encoded.Push(vptest::MakeBlock(file.pictures[i], int64_t(i) * 33333333));
  encoded.Finish();
  VideoMetadata metadata;
  metadata.codec = file.codec;
  metadata.width = file.width;
  metadata.height = file.height;
  return SecondsOf([&] {
    if (file.codec == VideoCodec::AV1) {
      Dav1dDecoder decoder(metadata, &encoded, output, GetPictureSizeLimit(), threads);
      consume(decoder);
    } else {
      VpxDecoder decoder(metadata, &encoded, output, GetPictureSizeLimit(), threads);
      consume(decoder);
    }
  });
}

// A run's seconds: the whole of it, from construction to destruction, and
// its steady part, from picture kSteadyFrom out to the last one out, which
// leaves out what a run pays once (threads, its pools' first memory, their
// freeing), as a player pays it during its initial buffering.
constexpr size_t kSteadyFrom = 30;
struct RunSeconds {
  double whole = 0;
  double steady = 0;
  double cpu = 0;  // the process's CPU time over the whole run
};

// Times the pictures as they come out, for RunSeconds::steady.
class PictureClock {
 public:
  void Out() {
    if (++m_out == kSteadyFrom) m_from = Clock::now();
    m_last = Clock::now();
  }
  size_t Count() const { return m_out; }
  double Steady() const {
    return m_out > kSteadyFrom ? std::chrono::duration<double>(m_last - m_from).count() : 0;
  }

 private:
  size_t m_out = 0;
  Clock::time_point m_from, m_last;
};

RunSeconds PipelineSeconds(const BenchFile& file, uint32_t threads) {
  PictureClock pictures;
  RunSeconds seconds;
  const double cpu = CpuSeconds();
  seconds.whole = RunDecoder(file, threads, PictureOutput::Mode::Bgra, [&](auto& decoder) {
    while (decoder.GetFrameQueue()->Pop()) pictures.Out();
  });
  seconds.cpu = CpuSeconds() - cpu;
  seconds.steady = pictures.Steady();
  if (pictures.Count() != file.pictures.size())
    std::printf("  (the pipeline delivered %zu pictures)\n", pictures.Count());
  return seconds;
}

// The first kPacedPictures pictures taken one every 33.3 ms (the rate the
// benchmark stamps them with), the rest as they come: long enough for both
// queues to fill and stay full.
void PacedPipeline(const BenchFile& file, uint32_t threads) {
  constexpr size_t kPacedPictures = 60;
  RunDecoder(file, threads, PictureOutput::Mode::Bgra, [&](auto& decoder) {
    const auto start = Clock::now();
    for (size_t shown = 0; decoder.GetFrameQueue()->Pop(); ++shown)
      if (shown < kPacedPictures) std::this_thread::sleep_until(start + std::chrono::microseconds(33333 * shown));
  });
}

// The whole file played: the pipeline's pictures taken at the stream's own
// rate, picture k due k picture times after the first one out, as a player
// shows them. What a host pays for a second of video, and whether the
// decoder keeps up where the cores are shared (run it beside busy threads
// of a game's own): a picture out later than one picture time past its due
// time is one a player shows late or drops.
struct PacedPlayback {
  double cpuPerMediaSecond = 0;
  size_t late = 0;
  double worstLateMs = 0;
  double realOverMedia = 0;  // the run's real time over the file's media time
};

PacedPlayback PlayPaced(const BenchFile& file, uint32_t threads) {
  PacedPlayback played;
  const auto interval = std::chrono::duration<double>(1 / file.rate);
  const double cpu = CpuSeconds();
  const double seconds = RunDecoder(file, threads, PictureOutput::Mode::Bgra, [&](auto& decoder) {
    Clock::time_point first;
    for (size_t shown = 0; decoder.GetFrameQueue()->Pop(); ++shown) {
      const auto now = Clock::now();
      if (shown == 0) first = now;
      const auto due = first + std::chrono::duration_cast<Clock::duration>(interval * double(shown));
      const double lateMs = std::chrono::duration<double, std::milli>(now - due).count();
      if (lateMs > 1000 * interval.count()) ++played.late;
      played.worstLateMs = std::max(played.worstLateMs, lateMs);
      std::this_thread::sleep_until(std::max(now, due));
    }
  });
  played.cpuPerMediaSecond = (CpuSeconds() - cpu) / file.MediaSeconds();
  played.realOverMedia = seconds / file.MediaSeconds();
  return played;
}

// libvpx alone, configured as VpxDecoder configures it for this count;
// `out`, when given, runs on the decoding thread for each picture out.
RunSeconds RawLibvpxSeconds(const BenchFile& file, uint32_t threads, const std::function<void()>& out = {}) {
  PictureClock pictures;
  RunSeconds seconds;
  const double cpu = CpuSeconds();
  seconds.whole = SecondsOf([&] {
    vpx_codec_ctx_t context;
    vpx_codec_dec_cfg_t config{threads, 0, 0};
    vpx_codec_iface_t* iface = file.codec == VideoCodec::VP8 ? vpx_codec_vp8_dx() : vpx_codec_vp9_dx();
    if (vpx_codec_dec_init(&context, iface, &config, 0) != VPX_CODEC_OK) return;
    const uint32_t columns = file.codec == VideoCodec::VP9 && !file.pictures.empty()
                                 ? PeekVp9KeyframeTileColumns(file.pictures[0].data(), file.pictures[0].size())
                                 : 0;
    if (columns && WantsVp9RowMultithreading(columns, threads)) vpx_codec_control(&context, VP9D_SET_ROW_MT, 1);
    for (const vptest::Bytes& picture : file.pictures) {
      vpx_codec_decode(&context, picture.data(), unsigned(picture.size()), nullptr, 0);
      vpx_codec_iter_t iter = nullptr;
      while (vpx_codec_get_frame(&context, &iter)) {
        pictures.Out();
        if (out) out();
      }
    }
    vpx_codec_destroy(&context);
  });
  seconds.cpu = CpuSeconds() - cpu;
  seconds.steady = pictures.Steady();
  if (pictures.Count() != file.pictures.size())
    std::printf("  (raw libvpx delivered %zu pictures)\n", pictures.Count());
  return seconds;
}

// dav1d alone, configured as Dav1dDecoder configures it for this count but
// with its own picture allocator; `out`, when given, runs on the decoding
// thread for each picture out.
RunSeconds RawDav1dSeconds(const BenchFile& file, uint32_t threads, const std::function<void()>& out = {}) {
  PictureClock pictures;
  RunSeconds seconds;
  const double cpu = CpuSeconds();
  seconds.whole = SecondsOf([&] {
    Dav1dSettings settings;
    dav1d_default_settings(&settings);
    settings.n_threads = int(threads);
    settings.max_frame_delay = Dav1dDecoder::kMaxFrameDelay;
    settings.logger.callback = nullptr;
    Dav1dContext* context = nullptr;
    if (dav1d_open(&context, &settings) != 0) return;
    auto take = [&] {
      Dav1dPicture picture{};
      const int got = dav1d_get_picture(context, &picture);
      if (got == DAV1D_ERR(EAGAIN)) return false;
      if (got == 0) {
        pictures.Out();
        if (out) out();
        dav1d_picture_unref(&picture);
      }
      return true;
    };
    for (const vptest::Bytes& unit : file.pictures) {
      Dav1dData data{};
      std::memcpy(dav1d_data_create(&data, unit.size()), unit.data(), unit.size());
      while (data.sz > 0) {
        const int sent = dav1d_send_data(context, &data);
        if (sent < 0 && sent != DAV1D_ERR(EAGAIN)) break;
        take();
      }
      dav1d_data_unref(&data);
    }
    for (int idle = 0; idle < 2;) idle = take() ? 0 : idle + 1;
    dav1d_close(&context);
  });
  seconds.cpu = CpuSeconds() - cpu;
  seconds.steady = pictures.Steady();
  if (pictures.Count() != file.pictures.size())
    std::printf("  (raw dav1d delivered %zu pictures)\n", pictures.Count());
  return seconds;
}

// The file's library alone: libvpx or dav1d.
RunSeconds RawSeconds(const BenchFile& file, uint32_t threads, const std::function<void()>& out = {}) {
  return file.codec == VideoCodec::AV1 ? RawDav1dSeconds(file, threads, out) : RawLibvpxSeconds(file, threads, out);
}

// One 4:2:0 picture of the file (a few seconds in: real content), its
// planes packed; width 0 when the file has none there.
struct Picture {
  uint32_t width = 0, height = 0;
  std::vector<unsigned char> y, u, v;
  uint32_t ChromaWidth() const { return (width + 1) / 2; }
  uint32_t ChromaHeight() const { return (height + 1) / 2; }
};

Picture PackedPicture(const BenchFile& file) {
  Picture picture;
  size_t index = 0;
  RunDecoder(file, 1, PictureOutput::Mode::Yuv, [&](auto& decoder) {
    while (auto frame = decoder.GetYuvQueue()->Pop()) {
      const VpxYuvFrame& f = *frame.get();
      if (f.IsFlushMarker() || index++ != 72 || f.chromaShift != 1 || f.chromaShiftY != 1) continue;
      picture.width = f.width;
      picture.height = f.height;
      auto pack = [](std::vector<unsigned char>* out, const unsigned char* plane, uint32_t pitch, uint32_t w,
                     uint32_t rows) {
        for (uint32_t row = 0; row < rows; ++row)
          out->insert(out->end(), plane + size_t(row) * pitch, plane + size_t(row) * pitch + w);
      };
      pack(&picture.y, f.y, f.yPitch, picture.width, picture.height);
      pack(&picture.u, f.u, f.uPitch, f.ChromaWidth(), f.ChromaHeight());
      pack(&picture.v, f.v, f.vPitch, f.ChromaWidth(), f.ChromaHeight());
    }
  });
  return picture;
}

// Raw libvpx with a second thread that, for every picture out, converts one
// picture of the file's size to BGRA with libyuv (the fastest converter at
// hand) into two buffers in turn, as the pipeline's pool hands its buffers
// out while its consumer keeps up. The converter reads a picture of its
// own, so nothing is shared but the machine: what a converter beside libvpx
// costs it here in memory, cache and cores, whoever wrote the converter.
RunSeconds RawWithLibyuvBesideSeconds(const BenchFile& file, uint32_t threads, const Picture& source) {
  const uint32_t cw = source.ChromaWidth();
  std::vector<unsigned char> outputs[2];
  for (auto& out : outputs) out.assign(size_t(source.width) * source.height * 4, 1);
  std::mutex mutex;
  std::condition_variable wake;
  size_t pending = 0;  // guarded by mutex, as is done
  bool done = false;
  RunSeconds seconds;
  const double whole = SecondsOf([&] {
    std::thread converter([&] {
      for (size_t converted = 0;; ++converted) {
        {
          std::unique_lock<std::mutex> lock(mutex);
          wake.wait(lock, [&] { return pending > 0 || done; });
          if (!pending) return;
          --pending;
        }
        libyuv::I420ToARGB(source.y.data(), int(source.width), source.u.data(), int(cw), source.v.data(), int(cw),
                           outputs[converted % 2].data(), int(source.width * 4), int(source.width),
                           int(source.height));
      }
    });
    seconds = RawSeconds(file, threads, [&] {
      {
        std::lock_guard<std::mutex> lock(mutex);
        ++pending;
      }
      wake.notify_one();
    });
    {
      std::lock_guard<std::mutex> lock(mutex);
      done = true;
    }
    wake.notify_one();
    converter.join();
  });
  seconds.whole = whole;
  return seconds;
}

// ffmpeg's own -benchmark real time (from after opening the files to the
// end) for the first `pictures` pictures; 0 when it fails.
double FfmpegRtime(const BenchFile& file, uint32_t threads, size_t pictures) {
  const std::string command = "ffmpeg -nostdin -hide_banner -benchmark -threads " + std::to_string(threads) +
                              " -c:v " +
                              (file.codec == VideoCodec::VP8   ? "libvpx"
                               : file.codec == VideoCodec::AV1 ? "libdav1d"
                                                               : "libvpx-vp9") +
                              " -i '" +
                              file.path + "' -an -frames:v " + std::to_string(pictures) + " -f null - 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return 0;
  double rtime = 0;
  char line[512];
  while (std::fgets(line, sizeof(line), pipe))
    if (const char* at = std::strstr(line, "rtime=")) rtime = std::atof(at + 6);
  pclose(pipe);
  return rtime;
}

// The resident set's current size and its peak, in MiB, from /proc.
double StatusMiB(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const size_t length = std::strlen(field);
  while (std::getline(status, line))
    if (line.compare(0, length, field) == 0) return std::atof(line.c_str() + length) / 1024.0;
  return 0;
}

// How far one run grows the resident set above where it starts: freed
// memory is handed back first and the peak reset (clear_refs 5), so each
// run is measured on its own.
double PeakGrowthMiB(const std::function<void()>& run) {
  malloc_trim(0);
  if (FILE* clear = std::fopen("/proc/self/clear_refs", "w")) {
    std::fputs("5", clear);
    std::fclose(clear);
  }
  const double start = StatusMiB("VmRSS:");
  run();
  return StatusMiB("VmHWM:") - start;
}

// ---------------------------------------------------------------- conversion

void ConversionSection(const Picture& source) {
  const uint32_t width = source.width, height = source.height;
  const uint32_t chromaWidth = source.ChromaWidth(), chromaHeight = source.ChromaHeight();
  const size_t outSize = size_t(width) * height * 4;

  // Rotating: enough pictures and outputs that each is gone from the 32 MB
  // last-level cache by the time it comes round again (11 MB a pair).
  constexpr size_t kRing = 12;
  std::vector<Picture> inputs(kRing, source);
  std::vector<std::vector<unsigned char>> outputs(kRing, std::vector<unsigned char>(outSize, 1));
  std::vector<std::vector<unsigned char>> copies(kRing, std::vector<unsigned char>(outSize, 1));

  // libyuv held to each width our kernels come in, so that every kernel is
  // set against libyuv on a processor of its own width: its x86 rows need
  // SSSE3, so our SSE2 kernel meets those.
  constexpr int kAvx512Flags = libyuv::kCpuHasAVX512BW | libyuv::kCpuHasAVX512VL | libyuv::kCpuHasAVX512VNNI |
                               libyuv::kCpuHasAVX512VBMI | libyuv::kCpuHasAVX512VBMI2 |
                               libyuv::kCpuHasAVX512VBITALG | libyuv::kCpuHasAVX512VPOPCNTDQ;
  constexpr int kAvxFlags = kAvx512Flags | libyuv::kCpuHasAVX | libyuv::kCpuHasAVX2 | libyuv::kCpuHasFMA3 |
                            libyuv::kCpuHasF16C | libyuv::kCpuHasGFNI;
  struct Width {
    BgraKernel ours;
    const char* libyuvName;
    int libyuvMask;  // MaskCpuFlags: the features libyuv may use
  };
  const Width widths[] = {
      {BgraKernel::Avx512, "libyuv I420ToARGB", -1},
      {BgraKernel::Avx2, "libyuv, AVX2 at most", ~kAvx512Flags},
      {BgraKernel::Sse2, "libyuv, SSSE3 at most", ~kAvxFlags},
      {BgraKernel::Scalar, "libyuv, C", 1},
  };

  struct Candidate {
    std::string name;
    int libyuvMask;
    std::function<void(size_t)> run;  // on ring slot i
    size_t reference = 0;             // the candidate its ratio is taken to
    std::vector<double> warm = {}, cold = {};
  };
  float average[4];
  std::vector<Candidate> candidates;
  for (const Width& w : widths)
    candidates.push_back({w.libyuvName, w.libyuvMask, [&](size_t i) {
                            const Picture& p = inputs[i];
                            libyuv::I420ToARGB(p.y.data(), int(width), p.u.data(), int(chromaWidth), p.v.data(),
                                               int(chromaWidth), outputs[i].data(), int(width * 4), int(width),
                                               int(height));
                          }});
  candidates.push_back({"memcpy of the output", -1, [&](size_t i) {
                          std::memcpy(copies[i].data(), outputs[i].data(), outSize);
                        }});
  for (BgraKernel kernel : kAllBgraKernels) {
    if (!IsBgraKernelAvailable(kernel)) continue;
    size_t reference = 0;
    for (size_t i = 0; i < std::size(widths); ++i)
      if (widths[i].ours == kernel) reference = i;
    candidates.push_back({std::string("ours, ") + BgraKernelName(kernel) + (kernel == BestBgraKernel() ? " (used)" : ""),
                          -1,
                          [&, kernel](size_t i) {
                            const Picture& p = inputs[i];
                            const YuvPlanes planes{p.y.data(), p.u.data(), p.v.data(), nullptr,
                                                   width,      chromaWidth, chromaWidth, 0,
                                                   width,      height,      1,           1,
                                                   chromaWidth, chromaHeight};
                            ConvertToBgraWith(kernel, planes, outputs[i].data(), average);
                          },
                          reference});
  }
  constexpr int kRounds = 101;
  size_t rotation = 0;
  for (int round = 0; round < kRounds; ++round) {
    for (Candidate& c : candidates) {
      // libyuv reads its features again when they are masked (cpuid, which a
      // virtual machine traps): outside the timed calls.
      libyuv::MaskCpuFlags(c.libyuvMask);
      // Warm: the same buffers as the call just before, so that they are in
      // the cache whatever the other candidates' rotating calls evicted.
      c.run(0);
      c.warm.push_back(1000 * SecondsOf([&] { c.run(0); }));
      // Each call its own slot, the one after the previous call's, so that
      // every candidate of a round finds its buffers out of the cache: a
      // slot comes round again only after ten others have passed through.
      c.cold.push_back(1000 * SecondsOf([&] { c.run(1 + rotation++ % (kRing - 1)); }));
    }
  }
  libyuv::MaskCpuFlags(-1);
  // The ratio within each round, then its median: the machine's load drifts
  // between rounds far more than within one.
  auto medianRatio = [&](const std::vector<double>& ours, const std::vector<double>& reference) {
    std::vector<double> ratios;
    for (size_t i = 0; i < ours.size(); ++i) ratios.push_back(ours[i] / reference[i]);
    return Median(ratios);
  };
  std::printf("conversion of one %ux%u picture to BGRA, median ms of %d interleaved rounds\n", width, height,
              kRounds);
  std::printf("  %-28s %8s %8s   %s\n", "", "warm", "rotating",
              "ratio warm / rotating (median in a round) to libyuv, ours to libyuv of its width");
  for (const Candidate& c : candidates) {
    const Candidate& reference = candidates[c.reference];
    std::printf("  %-28s %8.3f %8.3f   %.2fx / %.2fx\n", c.name.c_str(), Median(c.warm), Median(c.cold),
                medianRatio(c.warm, reference.warm), medianRatio(c.cold, reference.cold));
  }
  std::printf("  target: ours (used) at most 1.2x libyuv of its width, warm and rotating\n\n");
}

// ------------------------------------------------------------------ decoding

void DecodingRow(const BenchFile& file, const Picture& source, uint32_t threads, int rounds) {
  const double count = double(file.pictures.size());
  std::vector<double> raw, ours, rawCpu, oursCpu, ratio, steady, beside, overBeside, ffmpeg, ffmpegRatio;
  for (int round = 0; round < rounds; ++round) {
    // Each round runs all four, the order rotating, so that none always
    // meets a warmer cache or a quieter machine.
    RunSeconds r, p, b;
    double f = 0;
    for (int turn = 0; turn < 4; ++turn) {
      switch ((turn + round) % 4) {
        case 0: r = RawSeconds(file, threads); break;
        case 1: p = PipelineSeconds(file, threads); break;
        case 3: b = RawWithLibyuvBesideSeconds(file, threads, source); break;
        case 2: {
          // Pictures 2..N in ffmpeg's own real time: start-up and the first
          // picture taken out.
          const double all = FfmpegRtime(file, threads, file.pictures.size());
          const double one = FfmpegRtime(file, threads, 1);
          f = all > one ? (all - one) * count / (count - 1) : 0;
          break;
        }
      }
    }
    raw.push_back(count / r.whole);
    ours.push_back(count / p.whole);
    rawCpu.push_back(r.cpu / file.MediaSeconds());
    oursCpu.push_back(p.cpu / file.MediaSeconds());
    ratio.push_back(r.whole / p.whole);
    if (r.steady > 0 && p.steady > 0) steady.push_back(r.steady / p.steady);
    beside.push_back(r.whole / b.whole);
    overBeside.push_back(b.whole / p.whole);
    if (f > 0) {
      ffmpeg.push_back(count / f);
      ffmpegRatio.push_back(f / p.whole);
    }
  }
  std::printf("  %-16s %3s %2u %9.1f %6.3f %9.1f %6.3f %8.3fx %8.3fx %8.3fx %8.3fx %9.1f %8.3fx\n",
              file.name.c_str(), CodecName(file.codec), threads, Median(raw), Median(rawCpu), Median(ours),
              Median(oursCpu), Median(ratio),
              steady.empty() ? 0.0 : Median(steady), Median(beside), Median(overBeside),
              ffmpeg.empty() ? 0.0 : Median(ffmpeg), ffmpegRatio.empty() ? 0.0 : Median(ffmpegRatio));
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  // Large blocks always come from mmap and go back on free, so that one
  // run's peak resident set is not hidden in memory an earlier run freed.
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  bool quick = false;
  int rounds = 0;  // 0: each file's default
  std::vector<uint32_t> threadCounts;  // empty: 1 and each file's automatic count
  std::vector<std::string> names;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--quick") == 0) {
      quick = true;
    } else if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc && std::atoi(argv[i + 1]) > 0) {
      rounds = std::atoi(argv[++i]);
    } else if (std::strcmp(argv[i], "--threads") == 0 && i + 1 < argc && ParseThreadCounts(argv[i + 1], &threadCounts)) {
      ++i;
    } else if (argv[i][0] == '-') {
      std::fprintf(stderr, "usage: vp_bench [--quick] [--rounds N] [--threads N,N...] [NAME...]\n");
      return 2;
    } else {
      names.push_back(argv[i]);
    }
  }
  if (quick) names.assign({"bench-1080p-vp9"});
  if (names.empty())
    names = {"bench-1080p-vp9", "grain-1080p-vp9", "grain-1080p-vp8", "grain-1080p-av1",
             "grain-4k-vp9",    "grain-4k-vp8",    "grain-4k-av1"};

  std::vector<BenchFile> files;
  for (const std::string& name : names) {
    files.emplace_back();
    if (!Load(name, &files.back())) {
      std::fprintf(stderr, "cannot make %s\n", name.c_str());
      return 1;
    }
  }
  // One picture of each file, for the conversion and for the libyuv reference beside libvpx.
  std::vector<Picture> sources;
  for (const BenchFile& file : files) {
    sources.push_back(PackedPicture(file));
    if (!sources.back().width) {
      std::fprintf(stderr, "%s has no 4:2:0 picture 73\n", file.name.c_str());
      return 1;
    }
  }
  if (files.front().name == "bench-1080p-vp9") ConversionSection(sources.front());
  std::printf("decoding, pictures per second (median), threads = libvpx's or dav1d's threads (%u cores usable)\n",
              UsableCores());
  std::printf("  raw: libvpx (AV1: dav1d) alone; pipeline: VpxDecoder (Dav1dDecoder) decode + BGRA, unpaced;\n"
              "  ffmpeg: its libvpx (libdav1d), decode only,\n"
              "  start-up taken out; ratio, /ffmpeg: pipeline's speed over raw's, over ffmpeg's, within a round, median;\n"
              "  steady: the ratio from picture %zu out to the last one out (start-up and teardown left out);\n"
              "  beside: raw libvpx with libyuv converting a picture of its size on a second thread for each one\n"
              "  out, over raw alone: what any converter beside libvpx costs it on this machine; /beside: the\n"
              "  pipeline's speed over that reference's, within a round\n",
              kSteadyFrom);
  std::printf("  %-16s %3s %2s %9s %6s %9s %6s %9s %9s %9s %9s %9s %9s\n", "file", "", "th", "raw", "cpu",
              "pipeline", "cpu", "ratio", "steady", "beside", "/beside", "ffmpeg", "/ffmpeg");
  auto countsFor = [&](const BenchFile& file) {
    if (!threadCounts.empty()) return threadCounts;
    std::vector<uint32_t> counts{1};
    const uint32_t automatic = DecodeThreadsFor(file.codec, file.width, file.height);
    if (automatic > 1) counts.push_back(automatic);
    return counts;
  };
  for (size_t i = 0; i < files.size(); ++i) {
    const BenchFile& file = files[i];
    const int fileRounds = rounds ? rounds : file.name == "bench-1080p-vp9" ? 5 : 3;
    for (uint32_t threads : countsFor(file)) DecodingRow(file, sources[i], threads, fileRounds);
  }
  std::printf("  targets: 1080p at 1 thread, ratio at least 0.98; 4K at least 60 /s on 4 cores and ratio at least "
              "0.95\n\n");

  std::printf("playback: each file once, its pictures taken at its own rate (one run a row)\n");
  std::printf("  cpu: CPU-seconds per media-second; late: pictures out more than a picture time after they\n"
              "  were due, and the latest; real: the run's real time over the file's media time\n");
  std::printf("  %-16s %3s %2s %6s %9s %9s %6s\n", "file", "", "th", "cpu", "late", "worst ms", "real");
  for (const BenchFile& file : files) {
    for (uint32_t threads : countsFor(file)) {
      const PacedPlayback played = PlayPaced(file, threads);
      std::printf("  %-16s %3s %2u %6.3f %4zu/%-4zu %9.1f %6.3f\n", file.name.c_str(), CodecName(file.codec),
                  threads, played.cpuPerMediaSecond, played.late, file.pictures.size(), played.worstLateMs,
                  played.realOverMedia);
      std::fflush(stdout);
    }
  }
  std::printf("\n");

  std::printf("memory: resident set growth of one run at the automatic thread count, MiB\n");
  std::printf("  paced: the pipeline's pictures taken at 30 a second, as playback takes them (its queues full)\n");
  std::printf("  %-16s %3s %2s %9s %9s %9s\n", "file", "", "th", "raw", "pipeline", "paced");
  for (const BenchFile& file : files) {
    const uint32_t threads = DecodeThreadsFor(file.codec, file.width, file.height);
    const double raw = PeakGrowthMiB([&] { RawSeconds(file, threads); });
    const double ours = PeakGrowthMiB([&] { PipelineSeconds(file, threads); });
    const double paced = PeakGrowthMiB([&] { PacedPipeline(file, threads); });
    std::printf("  %-16s %3s %2u %9.1f %9.1f %9.1f\n", file.name.c_str(), CodecName(file.codec), threads, raw, ours,
                paced);
  }
  return 0;
}
