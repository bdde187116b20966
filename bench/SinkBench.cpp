// The audio sinks' feeding thread: its CPU time per second of audio, from
// the kernel's count of the thread's time on a processor (schedstat), over
// two minutes of a 1 kHz tone fed as fast as the output takes it:
//   WaveOutAudioSink  on the software device under the host's manual clock
//                     (10 ms a host frame);
//   SonarSink         into an engine channel that plays whatever it is given
//                     at once: 48 kHz stereo as it is, 44.1 kHz stereo
//                     resampled (libsoxr, high quality), 48 kHz 5.1 downmixed.
// Only the feeding thread is counted: the device's own thread, the host
// frames and the frames' making are not. Medians of three runs.
// Noisy when the machine is loaded; the figures are what matter, not a pass.
#include <dirent.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "HostScopes.h"
#include "PcmFrames.h"
#include "StandaloneObject.h"
#include "TestUtil.h"
#include "platform/audio/WaveDevice.h"
#include "audio/SonarSink.h"
#include "audio/WaveOutAudioSink.h"
#include "quill/HostTestFace.h"

namespace {

constexpr int64_t kSecond = 1000000000;
constexpr uint32_t kFrameSamples = 1024;
constexpr double kAudioSeconds = 60;

std::set<int> Threads() {
  std::set<int> tids;
  if (DIR* dir = opendir("/proc/self/task")) {
    while (dirent* entry = readdir(dir))
      if (entry->d_name[0] != '.') tids.insert(std::atoi(entry->d_name));
    closedir(dir);
  }
  return tids;
}

// Nanoseconds the thread has spent on a processor.
uint64_t ThreadCpuNs(int tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/schedstat");
  uint64_t ns = 0;
  in >> ns;
  return ns;
}

// The one thread that `start` makes.
template <class Start>
int NewThread(Start start) {
  const std::set<int> before = Threads();
  start();
  int found = -1;
  vptest::WaitUntil([&] {
    for (int tid : Threads())
      if (!before.count(tid)) found = tid;
    return found != -1;
  });
  return found;
}

// The engine channel: takes everything, has played it at once.
uint64_t g_submitted = 0;
uint32_t Submit(const float*, uint32_t count, int32_t) {
  if (count != 0xFFFFFFFFu) g_submitted += count;
  return 1u << 20;
}
uint32_t Position(int32_t) { return static_cast<uint32_t>(g_submitted); }

struct Input {
  const char* name;
  uint32_t channels;
  uint32_t rate;
};

// Feeds the tone through `sink` until it is finished; the feeding thread's
// CPU time in ns per second of audio.
template <class Sink, class EachFrame>
double Feed(Sink& sink, const Input& input, EachFrame eachHostFrame) {
  AudioMetadata metadata;
  metadata.codec = AudioCodec::Vorbis;
  metadata.channels = input.channels;
  metadata.sampleRate = input.rate;
  PcmFrameQueue queue{CountLimit{30}};
  const int feeder = NewThread([&] { sink.Start(&metadata, &queue); });
  const uint64_t before = ThreadCpuNs(feeder);
  // Read at every host frame: a feeding thread may end with its input, and
  // its count goes with it.
  uint64_t seen = before;
  const uint32_t frames = uint32_t(kAudioSeconds * input.rate / kFrameSamples);
  queue.Push(vptest::MakeStartMarker(0));
  for (uint32_t made = 0; !sink.IsFinished();) {
    while (made < frames && !queue.IsFull()) {
      const uint32_t first = made * kFrameSamples;
      queue.Push(vptest::MakePcmFrame(
          int64_t(first) * kSecond / input.rate, kFrameSamples, input.channels,
          [&](uint32_t i, uint32_t) {
            return int16_t(8000 * std::sin(2 * M_PI * 1000.0 * (first + i) / input.rate));
          },
          input.rate));
      if (++made == frames) queue.Finish();
    }
    eachHostFrame();
    seen = std::max(seen, ThreadCpuNs(feeder));
  }
  const uint64_t used = std::max(seen, ThreadCpuNs(feeder)) - before;
  sink.Stop();
  return double(used) / kAudioSeconds;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  constexpr int kRuns = 3;
  std::printf("audio sinks: feeding thread CPU per second of audio (%.0f s fed, median of %d runs)\n",
              kAudioSeconds, kRuns);
  {
    SetWaveDeviceChoice(WaveDeviceChoice::Software);
    vptest::ScopedManualClock clock;
    std::vector<double> runs;
    for (int i = 0; i < kRuns; ++i) {
      vptest::StandaloneObject<WaveOutAudioSink> sink;
      runs.push_back(Feed(sink, Input{"", 2, 48000}, [&] {
        quill::host::Tick();
        clock.Advance(kSecond / 100);
      }));
    }
    std::printf("  %-44s %8.1f us/s  (%.4f %% of a core)\n", "WaveOutAudioSink, 48 kHz stereo", Median(runs) / 1e3,
                Median(runs) / 1e7);
  }
  for (const Input& input : {Input{"SonarSink, 48 kHz stereo", 2, 48000},
                             Input{"SonarSink, 44.1 kHz stereo (resampled)", 2, 44100},
                             Input{"SonarSink, 48 kHz 5.1 (downmixed)", 6, 48000}}) {
    std::vector<double> runs;
    for (int i = 0; i < kRuns; ++i) {
      vptest::StandaloneObject<SonarSink> sink;
      sink.Init(reinterpret_cast<uintptr_t>(&Submit), reinterpret_cast<uintptr_t>(&Position), 0);
      runs.push_back(Feed(sink, input, [] { quill::host::Tick(); }));
    }
    std::printf("  %-44s %8.1f us/s  (%.4f %% of a core)\n", input.name, Median(runs) / 1e3, Median(runs) / 1e7);
  }
  return 0;
}
