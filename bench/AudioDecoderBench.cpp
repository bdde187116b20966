// Audio decoding speed: the module's WebM parser and audio decoder (as the
// controller makes it, through CreateAudioDecoder) over a whole file,
// unpaced, against ffmpeg decoding the same file with the same library
// (`ffmpeg -c:a libopus -i F -f null -`, one process, demuxing included).
// Figures are seconds of audio decoded per second, median of several runs.
// The files are made on first run by bench/make-audio-bench-files; further
// files may be given on the command line.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "KIVMemory.h"
#include "KivHost.h"
#include "TestUtil.h"
#include "container/IVideoContainerParser.h"
#include "container/TestMemoryStream.h"
#include "decode/IAudioDecoder.h"

namespace {

using Clock = std::chrono::steady_clock;

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

struct Result {
  double seconds = 0;       // wall time
  double audioSeconds = 0;  // decoded audio
};

// Parser and decoder from construction to the end of the output.
Result RunOurs(const std::vector<unsigned char>& bytes) {
  Result result;
  const auto start = Clock::now();
  TestMemoryStream stream(bytes.data(), bytes.data() + bytes.size());
  KivPtr<IVideoContainerParser> parser(CreateVideoContainerParser(&stream, ParserStreams_Audio, 0, false));
  while (!parser->IsMetadataParsed() && parser->GetError() == 0) KivThreadSleep(1);
  if (!parser->IsMetadataParsed() || !parser->GetAudioQueue()) return result;
  const AudioMetadata& metadata = *parser->GetAudioMetadata();
  uint64_t samples = 0;
  {
    KivPtr<IAudioDecoder> decoder(CreateAudioDecoder(metadata, parser->GetAudioQueue()));
    if (!decoder || decoder->GetError() != 0) return result;
    while (FrameHandle<PcmFrame> frame = decoder->GetFrameQueue()->Pop()) samples += frame->sampleCount;
    parser->Stop();  // the decode thread may wait in the encoded queue
  }
  result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  result.audioSeconds = metadata.sampleRate ? double(samples) / metadata.sampleRate : 0;
  return result;
}

double FfmpegSeconds(const std::string& path) {
  const std::string command = "ffmpeg -v error -nostdin -c:a libopus -i '" + path + "' -f null - >/dev/null 2>&1";
  const auto start = Clock::now();
  if (std::system(command.c_str()) != 0) return 0;
  return std::chrono::duration<double>(Clock::now() - start).count();
}

bool EnsureBenchFiles() {
  for (const char* name : {"/opus-stereo.webm", "/opus-5.1.webm"})
    if (!std::ifstream(std::string(VP_AUDIO_BENCH_DIR) + name).good()) {
      std::printf("making the files in %s ...\n", VP_AUDIO_BENCH_DIR);
      const std::string command = std::string("'") + VP_AUDIO_BENCH_SCRIPT + "' '" + VP_AUDIO_BENCH_DIR + "'";
      return std::system(command.c_str()) == 0;
    }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) files.push_back(argv[i]);
  if (files.empty()) {
    if (!EnsureBenchFiles()) {
      std::fprintf(stderr, "cannot make the benchmark files\n");
      return 1;
    }
    files = {std::string(VP_AUDIO_BENCH_DIR) + "/opus-stereo.webm", std::string(VP_AUDIO_BENCH_DIR) + "/opus-5.1.webm"};
  }
  constexpr int kRuns = 5;
  std::printf("audio decoding, seconds of audio per second (x real time), median of %d runs\n", kRuns);
  for (const std::string& path : files) {
    const std::vector<unsigned char> bytes = vptest::ReadFile(path);
    std::vector<double> ours, ffmpeg;
    double audioSeconds = 0;
    for (int run = 0; run < kRuns; ++run) {
      const Result r = RunOurs(bytes);
      if (r.seconds <= 0 || r.audioSeconds <= 0) {
        std::printf("  %s: the module does not decode this file\n", path.c_str());
        break;
      }
      audioSeconds = r.audioSeconds;
      ours.push_back(r.audioSeconds / r.seconds);
      const double f = FfmpegSeconds(path);
      if (f > 0) ffmpeg.push_back(r.audioSeconds / f);
    }
    if (ours.empty()) continue;
    const std::string name = path.substr(path.find_last_of('/') + 1);
    std::printf("  %s (%.1f s of audio)\n", name.c_str(), audioSeconds);
    std::printf("    %-34s %8.1f x\n", "ffmpeg -c:a libopus -f null", ffmpeg.empty() ? 0.0 : Median(ffmpeg));
    std::printf("    %-34s %8.1f x   %.2fx ffmpeg\n", "WebMParser + audio decoder", Median(ours),
                ffmpeg.empty() ? 0.0 : Median(ours) / Median(ffmpeg));
  }
  return 0;
}
