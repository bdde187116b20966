// Every tracked allocation a playback makes, failed in turn.
//
// A playback of a fixture goes the way a player drives it: open, metadata,
// decode, a seek, a loop, destruction through the deferred-destruction
// reaper. A first run counts the tracked allocations it asks for; then, for
// each N up to that count (and a margin, as threads make the count vary a
// little), the run is repeated with the Nth allocation failing. Whatever
// fails, the run must end as a player may end: refused at Init, an error
// reported, or playback going on to its end; never a crash or a hang (each
// step waits within a bound), and every tracked block is back once the
// reaper is done, and every thread has been joined.
#include <gtest/gtest.h>

#include <dirent.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <new>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "HostScopes.h"
#include "StandaloneObject.h"
#include "TestUtil.h"
#include "audio/WaveOutAudioSink.h"
#include "container/TestMemoryStream.h"
#include "playback/VideoController.h"
#include "platform/audio/WaveDevice.h"
#include "playback/VideoPlayerDeleter.h"
#include "quill/HostTestFace.h"

namespace {

constexpr int64_t kMs = 1000000;
// One host frame of media time: the manual clock makes the runs as fast as
// the workers allow.
constexpr uint64_t kFrameNs = 33 * kMs;
// A step that has not happened by then never will. Sanitizer builds are slow.
constexpr std::chrono::milliseconds kStepBound(20000);

enum class Ending { Refused, Error, Played };

struct Scenario {
  const char* name;
  const char* file;
  bool looped;
  int64_t seekAtNs;  // media time of the seek (-1: none); it lands at seekToNs
  int64_t seekToNs;
  bool sound;    // a WaveOutAudioSink on the software device, made in the run
  Ending clean;  // how the run ends when every allocation is served
};

// Without a sink no audio is demuxed and the pictures run on the stopwatch;
// with one, the audio decoder and the sink's feeding thread take their part
// of the failures, and the sound is the clock. The looped seek comes after
// the reader has finished the first pass of the small file, so it is served
// from the replay.
const Scenario kScenarios[] = {
    {"seek", "vp8-vorbis.webm", false, 500 * kMs, 1200 * kMs, false, Ending::Played},
    {"sound", "vp8-vorbis.webm", false, 500 * kMs, 1200 * kMs, true, Ending::Played},
    {"loop", "video-only.webm", true, 500 * kMs, 200 * kMs, false, Ending::Played},
    {"alpha", "vp9-alpha-vorbis.webm", false, 300 * kMs, 600 * kMs, false, Ending::Played},
    {"av1", "av1/av1-opus.webm", false, 300 * kMs, 600 * kMs, false, Ending::Played},
    {"damaged", "corrupted.webm", false, -1, -1, false, Ending::Error},
};

struct Outcome {
  Ending ending = Ending::Played;
  std::string problem;  // empty when the run ended as a player may
};

std::string GrownTags(const std::map<std::string, quill::TrackedUsage>& before) {
  std::string grown;
  for (const auto& [tag, usage] : quill::host::TrackedBlocks()) {
    auto it = before.find(tag);
    const uint64_t was = it == before.end() ? 0 : it->second.count;
    if (usage.count > was) grown += " " + tag + "(+" + std::to_string(usage.count - was) + ")";
  }
  return grown;
}

// Threads of the process: a thread the module failed to join stays listed.
size_t ThreadCount() {
  size_t count = 0;
  if (DIR* tasks = opendir("/proc/self/task")) {
    while (const dirent* entry = readdir(tasks))
      if (entry->d_name[0] != '.') ++count;
    closedir(tasks);
  }
  return count;
}

// One playback of `scenario` over `bytes`, on the test's thread as the host's
// script thread; destruction is complete when it returns.
Outcome PlayOnce(const Scenario& scenario, const std::vector<unsigned char>& bytes, vptest::ScopedManualClock& clock) {
  Outcome outcome;
  TestMemoryStream stream(bytes.data(), bytes.data() + bytes.size());
  // Outlives the reaper's release of it: PlayOnce waits for the reaper.
  std::optional<vptest::StandaloneObject<WaveOutAudioSink>> sink;
  if (scenario.sound) sink.emplace();
  KivPtr<VideoController> controller(KivNew(VideoController, "AllocationSweep/controller",
                                            sink ? &*sink : nullptr, &stream, 0, scenario.looped));
  auto errors = [&] {
    const PlaybackErrors e = controller->GetErrors();
    return e.parser != 0 || e.audio != 0 || e.video != 0;
  };
  // A host frame; true once `condition` holds or an error is reported.
  auto until = [&](auto condition) {
    return vptest::WaitUntil(
        [&] {
          controller->Update();
          clock.Advance(kFrameNs);
          return errors() || condition();
        },
        kStepBound);
  };
  auto state = [&] { return controller->GetState(); };
  auto fail = [&](const std::string& what) {
    outcome.problem = what + " (state " + StateName(state()) + ", media time " +
                      std::to_string(controller->GetMediaTime() / kMs) + " ms)";
  };

  if (!controller || !controller->GetParser()) {
    outcome.ending = Ending::Refused;  // Init reports a memory error
  } else if (!until([&] { return state() == State::PLAYING || state() == State::DONE; })) {
    fail("never played");
  } else if (!errors() && state() == State::DONE) {
    fail("ended at once without an error");
  } else if (scenario.seekAtNs >= 0 && !errors()) {
    if (!until([&] { return state() == State::DONE || controller->GetMediaTime() >= scenario.seekAtNs; })) {
      fail("stopped before the seek");
    } else if (!errors() && state() != State::DONE) {
      controller->Seek(scenario.seekToNs);
      if (!until([&] { return state() != State::INITIAL_BUFFERING; })) fail("never came back from the seek");
    }
  }
  const int64_t duration = controller && controller->GetParser() ? controller->GetParser()->GetDuration() : 0;
  if (outcome.problem.empty() && outcome.ending != Ending::Refused && !errors()) {
    if (scenario.looped) {
      // Past the end of the first pass, into the replay.
      if (!until([&] { return state() == State::DONE || controller->GetMediaTime() >= duration + 300 * kMs; }))
        fail("stopped before the loop");
      else if (!errors() && state() == State::DONE)
        fail("a looped playback ended without an error");
    } else if (!until([&] { return state() == State::DONE; })) {
      fail("never ended");
    } else if (!errors() && controller->GetMediaTime() < duration - 500 * kMs) {
      fail("ended early without an error");
    }
  }
  if (outcome.problem.empty() && outcome.ending != Ending::Refused && errors()) outcome.ending = Ending::Error;

  VideoPlayerDeleter::HandOff(std::move(controller), nullptr, sink ? &*sink : nullptr);
  const bool reaped = vptest::WaitUntil(
      [] {
        quill::host::Tick();
        return VideoPlayerDeleter::PendingCount() == 0;
      },
      kStepBound);
  if (!reaped && outcome.problem.empty()) outcome.problem = "destruction did not end";
  return outcome;
}

// Each scenario's sweep runs as shards that CTest runs side by side: shard k
// walks the N with N % kShards == k.
constexpr uint64_t kShards = 4;

struct Sweep {
  Scenario scenario;
  uint64_t shard;
};

std::vector<Sweep> AllSweeps() {
  std::vector<Sweep> sweeps;
  for (const Scenario& scenario : kScenarios)
    for (uint64_t shard = 0; shard < kShards; ++shard) sweeps.push_back({scenario, shard});
  return sweeps;
}

void PrintTo(const Sweep& sweep, std::ostream* os) { *os << sweep.scenario.name << " shard " << sweep.shard; }

class AllocationSweep : public ::testing::TestWithParam<Sweep> {};

TEST_P(AllocationSweep, EveryAllocationOfAPlaybackMayFail) {
  const Scenario& scenario = GetParam().scenario;
  const std::vector<unsigned char> bytes = vptest::ReadFile(vptest::FixturePath(scenario.file));
  ASSERT_FALSE(bytes.empty());
  vptest::ScopedManualClock clock;
  SetWaveDeviceChoice(WaveDeviceChoice::Software);

  // The first run makes the one-time blocks (the reaper, statistics) and
  // counts the requests of a run without failures.
  PlayOnce(scenario, bytes, clock);
  const auto baseline = quill::host::TrackedBlocks();
  const size_t threads = ThreadCount();
  uint64_t requests;
  {
    vptest::ScopedAllocationFailure counting(vptest::NthAllocation{UINT64_MAX});
    const Outcome clean = PlayOnce(scenario, bytes, clock);
    ASSERT_EQ(clean.problem, "");
    ASSERT_EQ(clean.ending, scenario.clean);
    requests = quill::host::AllocationsSinceArmed();
  }
  ASSERT_GT(requests, 10u);
  EXPECT_EQ(GrownTags(baseline), "");

  const auto start = std::chrono::steady_clock::now();
  const uint64_t last = requests + requests / 5 + 10;
  uint64_t fired = 0;
  int problems = 0;
  std::map<Ending, int> endings;
  for (uint64_t n = GetParam().shard ? GetParam().shard : kShards; n <= last && problems < 5; n += kShards) {
    Outcome outcome;
    std::string tag;
    {
      vptest::ScopedAllocationFailure failure(vptest::NthAllocation{n});
      try {
        outcome = PlayOnce(scenario, bytes, clock);
      } catch (const std::bad_alloc&) {
        outcome.problem = "std::bad_alloc reached the host thread";
      }
      tag = quill::host::FailedAllocationTag();
    }
    if (!tag.empty()) ++fired;
    ++endings[outcome.ending];
    std::string left = GrownTags(baseline);
    // A joined thread can stay listed for a moment: pthread_join returns
    // once the thread has let go of its stack, before the kernel removes it.
    if (!vptest::WaitUntil([&] { return ThreadCount() == threads; }, std::chrono::milliseconds(5000)))
      left += " threads(" + std::to_string(ThreadCount()) + ")";
    if (!outcome.problem.empty() || !left.empty()) {
      ++problems;
      ADD_FAILURE() << "allocation " << n << " (" << (tag.empty() ? "none failed" : tag) << "): " << outcome.problem
                    << (left.empty() ? "" : "; left behind:" + left);
    }
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%s, shard %llu of %llu: %llu requests per run, %llu runs with a failed allocation (%d refused, %d errors, %d played) in %.1f s\n",
              scenario.name, static_cast<unsigned long long>(GetParam().shard), static_cast<unsigned long long>(kShards), static_cast<unsigned long long>(requests), static_cast<unsigned long long>(fired),
              endings[Ending::Refused], endings[Ending::Error], endings[Ending::Played], seconds);
}

INSTANTIATE_TEST_SUITE_P(Scenarios, AllocationSweep, ::testing::ValuesIn(AllSweeps()),
                         [](const ::testing::TestParamInfo<Sweep>& info) {
                           return std::string(info.param.scenario.name) + "_shard" + std::to_string(info.param.shard);
                         });

}  // namespace
