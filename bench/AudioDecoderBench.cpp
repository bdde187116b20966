// Audio decode speed, in times real time (seconds of audio decoded per
// second of wall time), against ffmpeg decoding the same track of the same
// file with the same library, measured side by side in one run:
//   ours:   the real WebM parser (audio track only) and the audio decoder the
//           player makes for the track, unpaced, every frame popped;
//   ffmpeg: `ffmpeg -benchmark -threads 1 -c:a <decoder> -i F -vn -f null -`
//           (-vn: the pictures are decoded neither by us nor by it), timed
//           by its own -benchmark figure, which leaves out the process
//           start-up and the probing of the file (ours starts with the file
//           in memory).
// Medians of several runs per file. The Vorbis files come from the shared
// corpus; the two-minute Opus files (stereo and 5.1) are made on first run
// by bench/make-audio-bench-files.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

struct Run {
  double seconds = 0;     // wall time from the parser's creation to the end of the output
  double audioSeconds = 0;  // what was decoded
};

Run DecodeOurs(const std::vector<unsigned char>& bytes) {
  Run run;
  TestMemoryStream stream(bytes.data(), bytes.data() + bytes.size());
  const auto start = Clock::now();
  KivPtr<IVideoContainerParser> parser(CreateVideoContainerParser(&stream, ParserStreams_Audio, 0, false));
  if (!parser) return run;
  while (!parser->IsMetadataParsed() && parser->GetError() == 0) KivThreadSleep(1);
  if (!parser->IsMetadataParsed() || !parser->GetAudioQueue()) return run;
  KivPtr<IAudioDecoder> decoder(CreateAudioDecoder(*parser->GetAudioMetadata(), parser->GetAudioQueue()));
  if (!decoder || decoder->GetError() != 0) return run;
  uint64_t samples = 0;
  uint32_t rate = 0;
  while (FrameHandle<PcmFrame> frame = decoder->GetFrameQueue()->Pop()) {
    samples += frame->sampleCount;
    rate = frame->sampleRate;
  }
  run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  parser->Stop();
  run.audioSeconds = rate ? double(samples) / rate : 0;
  return run;
}

// ffmpeg's own figure for its decoding run (-benchmark's rtime: the wall
// time after the input was opened and probed, so its process start-up does
// not count against it); 0 when it fails.
double FfmpegSeconds(const std::string& path, const char* decoder) {
  const std::string command = std::string("ffmpeg -nostdin -benchmark -threads 1 -c:a ") + decoder + " -i '" + path +
                              "' -vn -f null - 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return 0;
  double seconds = 0;
  char line[512];
  while (std::fgets(line, sizeof line, pipe))
    if (const char* rtime = std::strstr(line, "rtime=")) seconds = std::atof(rtime + 6);
  return pclose(pipe) == 0 ? seconds : 0;
}

struct BenchFile {
  std::string path;
  const char* decoder;  // ffmpeg's decoder on the same library
};

bool EnsureOpusFiles() {
  for (const char* name : {"/opus-stereo.webm", "/opus-5.1.webm"})
    if (!std::ifstream(std::string(VP_AUDIO_BENCH_DIR) + name).good()) {
      std::printf("making the files in %s ...\n", VP_AUDIO_BENCH_DIR);
      const std::string command = std::string("'") + VP_AUDIO_BENCH_SCRIPT + "' '" + VP_AUDIO_BENCH_DIR + "'";
      return std::system(command.c_str()) == 0;
    }
  return true;
}

}  // namespace

int main() {
  std::vector<BenchFile> files = {
      {vptest::CorpusPath("bakape/start_black.webm"), "libvorbis"},
      {vptest::CorpusPath("rust-av/big-buck-bunny_trailer.webm"), "libvorbis"},
  };
  if (EnsureOpusFiles())
    for (const char* name : {"/opus-stereo.webm", "/opus-5.1.webm"})
      files.push_back({std::string(VP_AUDIO_BENCH_DIR) + name, "libopus"});
  constexpr int kRuns = 5;
  std::printf("audio decoding, times real time, median of %d runs\n", kRuns);
  for (const BenchFile& file : files) {
    const std::string& path = file.path;
    const char* name = path.c_str() + path.rfind('/', path.rfind('/') - 1) + 1;
    const std::vector<unsigned char> bytes = vptest::ReadFile(path);
    if (bytes.empty()) {
      std::printf("  %s: missing\n", name);
      continue;
    }
    std::vector<double> ours, ffmpeg;
    double audioSeconds = 0;
    for (int i = 0; i < kRuns; ++i) {
      const Run run = DecodeOurs(bytes);
      audioSeconds = run.audioSeconds;
      if (run.seconds > 0) ours.push_back(run.audioSeconds / run.seconds);
      const double theirs = FfmpegSeconds(path, file.decoder);
      if (theirs > 0 && audioSeconds > 0) ffmpeg.push_back(audioSeconds / theirs);
    }
    if (ours.empty() || ffmpeg.empty()) {
      std::printf("  %s: could not be decoded%s\n", name, ffmpeg.empty() ? " by ffmpeg" : "");
      continue;
    }
    const double o = Median(ours), f = Median(ffmpeg);
    std::printf("  %s (%.1f s of audio)\n", name, audioSeconds);
    std::printf("    %-46s %8.1fx\n", (std::string("ffmpeg -benchmark -threads 1 -c:a ") + file.decoder).c_str(), f);
    std::printf("    %-46s %8.1fx   %.2fx ffmpeg\n", "parser + audio decoder", o, o / f);
  }
  return 0;
}
