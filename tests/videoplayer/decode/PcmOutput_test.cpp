// The decoders' shared output: a run of samples is played back to back, so a
// frame that starts later than the run reaches is preceded by silence up to
// its time; a start marker opens each run; a looped pass's samples end at
// the pass end and the next pass re-anchors the run on its time.
#include "decode/PcmOutput.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <climits>
#include <ostream>
#include <vector>

#include "TestThread.h"
#include "TestUtil.h"

namespace {

constexpr int64_t kMs = 1000000;

struct Popped {
  int64_t timestamp;
  uint32_t samples;  // 0: a start marker
  bool silent;
  int16_t first = 0;  // the first sample's value
  bool operator==(const Popped& o) const {
    return timestamp == o.timestamp && samples == o.samples && silent == o.silent && first == o.first;
  }
};

std::ostream& operator<<(std::ostream& os, const Popped& p) {
  return os << "{" << p.timestamp << " ns, " << p.samples << (p.silent ? " silent" : "") << ", first " << p.first
            << "}";
}

// Pushes a frame of `samples` samples a channel at `rate`; sample i of a
// tone frame holds `first` + i on every channel.
void PushTone(PcmOutput& output, int64_t timestamp, uint32_t samples, uint32_t channels = 2, int16_t first = 1000,
              uint32_t rate = 48000) {
  PcmFrame* frame = output.Get(channels, rate, samples);
  ASSERT_NE(frame, nullptr);
  frame->timestamp = timestamp;
  for (uint32_t i = 0; i < samples * channels; ++i) frame->samples[i] = static_cast<int16_t>(first + i / channels);
  EXPECT_TRUE(output.Push(frame)) << "nothing is counted as dropped";
}

// Pops to the end of the queue.
std::vector<Popped> PopToTheEnd(PcmOutput& output) {
  std::vector<Popped> popped;
  while (FrameHandle<PcmFrame> frame = output.Queue()->Pop()) {
    bool silent = true;
    for (uint32_t i = 0; i < frame->sampleCount * frame->channels; ++i) silent = silent && frame->samples[i] == 0;
    popped.push_back({frame->timestamp, frame->sampleCount, frame->sampleCount && silent,
                      frame->sampleCount ? frame->samples[0] : int16_t(0)});
  }
  return popped;
}

TEST(PcmOutput, SilenceFillsAGapUpToTheNextFrame) {
  const struct {
    const char* name;
    int64_t secondAt;         // the second frame's time; the first covers 0 to 20 ms
    uint32_t secondChannels;  // 2: the run's format
    uint64_t silentSamples;   // expected before the second frame
    uint32_t rate = 48000;
  } cases[] = {
      {"back to back", 20 * kMs, 2, 0},
      {"within the drift of block times", 100 * kMs, 2, 0},
      {"a gap of 1.5 s", 1520 * kMs, 2, 72000},
      {"a gap of 10 s", 10020 * kMs, 2, 480000},
      {"a gap of a minute", 60020 * kMs, 2, 2880000},
      {"a damaged time, beyond", 60021 * kMs, 2, 0},
      {"the largest time", INT64_MAX, 2, 0},
      {"overlapping", 10 * kMs, 2, 0},
      {"another format", 1520 * kMs, 1, 0},
      {"a minute at 96 kHz, as many samples as a gap takes", 60020 * kMs, 2, 5760000, 96000},
      {"half a minute at 384 kHz, more samples than a gap takes", 30020 * kMs, 2, 0, 384000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PcmOutput output("PcmOutputTest", "PcmOutputTest::m_pool");
    // A consumer pops as a sink would: the longest gap fills more than the
    // queue holds.
    std::vector<Popped> popped;
    vptest::TestThread consumer("the consumer", [&] { popped = PopToTheEnd(output); }, [&] { output.Finish(); });
    const uint32_t first = c.rate / 50;  // 20 ms
    PushTone(output, 0, first, 2, 1000, c.rate);
    PushTone(output, c.secondAt, 480, c.secondChannels, 1000, c.rate);
    output.Finish();
    ASSERT_TRUE(consumer.ReturnsWithin());

    ASSERT_GE(popped.size(), 3u);
    EXPECT_EQ(popped.front().samples, 0u) << "a start marker opens the run";
    EXPECT_EQ(popped[1].samples, first);
    // Each silent frame at the time of the samples before it.
    uint64_t silent = 0;
    for (size_t i = 2; i + 1 < popped.size(); ++i) {
      ASSERT_TRUE(popped[i].silent) << "frame " << i;
      ASSERT_EQ(popped[i].timestamp, 20 * kMs + int64_t(silent * 1000000000 / c.rate)) << "frame " << i;
      EXPECT_LE(popped[i].samples, PcmOutput::kSilenceFrameSamples);
      silent += popped[i].samples;
    }
    EXPECT_EQ(silent, c.silentSamples);
    EXPECT_EQ(popped.back().timestamp, c.secondAt);
    EXPECT_FALSE(popped.back().silent);
  }
}

// At the top of the time range a run's end stops there rather than wrap round
// to a time before the start (which would read as a gap to fill).
TEST(PcmOutput, ARunAtTheEndOfTheTimeRangeEndsThere) {
  PcmOutput output("PcmOutputTest", "PcmOutputTest::m_pool");
  PushTone(output, INT64_MAX - 5 * kMs, 960);  // 20 ms of samples
  PushTone(output, INT64_MAX, 960);
  PushTone(output, INT64_MAX, 960);
  output.Finish();
  const std::vector<Popped> popped = PopToTheEnd(output);
  ASSERT_EQ(popped.size(), 4u);
  for (size_t i = 1; i < popped.size(); ++i) EXPECT_FALSE(popped[i].silent) << "frame " << i;
  EXPECT_EQ(popped[3].timestamp, INT64_MAX);
}

// A start marker opens each run and names the seek it answers, so that a
// sink told of a later seek can tell it from an older one's. A seek that
// no sound follows still gets its marker, marked silent.
TEST(PcmOutput, EachRunOpensWithAMarkerOfItsSeek) {
  PcmOutput output("PcmOutputTest", "PcmOutputTest::m_pool");
  std::vector<std::pair<int64_t, uint64_t>> markers;  // (time, generation)
  std::vector<int64_t> frames;
  vptest::TestThread consumer(
      "the consumer",
      [&] {
        while (FrameHandle<PcmFrame> frame = output.Queue()->Pop()) {
          if (frame->sampleCount == 0)
            markers.emplace_back(frame->timestamp, frame->seekGeneration);
          else
            frames.push_back(frame->timestamp);
        }
      },
      [&] { output.Finish(); });
  PushTone(output, 0, 960);
  ASSERT_TRUE(vptest::WaitUntil([&] { return output.Queue()->Size() == 0; }));
  output.Restart(3);  // seek 3
  PushTone(output, 5000 * kMs, 960);  // no silence: a new run
  ASSERT_TRUE(vptest::WaitUntil([&] { return output.Queue()->Size() == 0; }));
  output.Restart(4);  // seek 4, past the end of the sound
  output.EndOfInput();
  ASSERT_TRUE(consumer.ReturnsWithin());
  const std::vector<std::pair<int64_t, uint64_t>> expected{{0, 0}, {5000 * kMs, 3}, {kSilentRunStartNs, 4}};
  EXPECT_EQ(markers, expected);
  EXPECT_EQ(frames, (std::vector<int64_t>{0, 5000 * kMs}));
}

// The decoder reaches the end of its input just after the consumer flushed
// the queue for a seek: that end is the old run's, and the reopened queue
// stays open for the seek's run, which ends it in its turn.
TEST(PcmOutput, AnEndFromBeforeASeeksFlushLeavesTheQueueOpen) {
  PcmOutput output("PcmOutputTest", "PcmOutputTest::m_pool");
  PushTone(output, 0, 960);
  output.Queue()->Flush();  // the consumer's, at the seek
  output.EndOfInput();
  EXPECT_FALSE(output.Queue()->IsFinished());
  output.Restart(1);  // the seek's flush marker reaches the decoder
  output.EndOfInput();
  EXPECT_TRUE(output.Queue()->IsFinished());
}

// Looped passes in one run: the first pass ends at 20 ms (960 samples), the
// second's first frame (after BeginPass) comes at `at` with its pass ending
// at 40 ms. Sample values tell which samples were kept.
TEST(PcmOutput, ALoopPassSoundsAsLongAsItLasts) {
  struct Frame {
    int64_t at;
    uint32_t samples;
    int16_t first;
  };
  const struct {
    const char* name;
    uint32_t firstPassSamples;    // from 0 ms, values from 0
    bool restart;                 // a seek's flush marker comes before the second pass
    std::vector<Frame> secondPass;  // values from 10000
    std::vector<Popped> expected;   // after the start marker and the first pass's frame (unless dropped by a restart)
  } cases[] = {
      {"back to back", 960, false, {{20 * kMs, 480, 10000}}, {{20 * kMs, 480, false, 10000}}},
      {"a tail beyond the pass end is cut", 1200, false, {{20 * kMs, 480, 10000}}, {{20 * kMs, 480, false, 10000}}},
      {"a shortfall of 3 ms is filled",
       960,
       false,
       {{23 * kMs, 480, 10000}},
       {{20 * kMs, 144, true, 0}, {23 * kMs, 480, false, 10000}}},
      {"an overlap is taken back from the pass's first samples",
       960,
       false,
       {{15 * kMs, 480, 10000}},
       {{20 * kMs, 240, false, 10240}}},
      {"an overlap longer than the first frame",
       960,
       false,
       {{5 * kMs, 480, 10000}, {15 * kMs, 480, 10480}},
       {{20 * kMs, 240, false, 10720}}},
      {"frames wholly beyond the pass end are gone",
       960,
       false,
       {{20 * kMs, 960, 10000}, {40 * kMs, 480, 10960}},
       {{20 * kMs, 960, false, 10000}}},
      {"a seek's restart opens a run of its own, taking nothing back", 960, true, {{15 * kMs, 480, 10000}},
       {{15 * kMs, 0, false, 0}, {15 * kMs, 480, false, 10000}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PcmOutput output("PcmOutputTest", "PcmOutputTest::m_pool");
    output.SetPassEnd(20 * kMs);
    PushTone(output, 0, c.firstPassSamples, 2, 0);
    if (c.restart) output.Restart(1);
    output.BeginPass();
    output.SetPassEnd(40 * kMs);
    for (const Frame& f : c.secondPass) PushTone(output, f.at, f.samples, 2, f.first);
    output.Finish();
    std::vector<Popped> expected;
    if (!c.restart) expected = {{0, 0, false, 0}, {0, 960, false, 0}};
    expected.insert(expected.end(), c.expected.begin(), c.expected.end());
    EXPECT_EQ(PopToTheEnd(output), expected);
  }
}

// A long gap, blocked on a full queue: the consumer's finish (a decoder's
// stop) ends the filling at once.
TEST(PcmOutput, FinishingTheQueueEndsALongFill) {
  PcmOutput output("PcmOutputTest", "PcmOutputTest::m_pool");
  PushTone(output, 0, 960);
  vptest::TestThread producer("a push after a gap of a minute", [&] { PushTone(output, 60000 * kMs, 960); },
                              [&] { output.Finish(); });
  ASSERT_TRUE(vptest::WaitUntil([&] { return output.Queue()->IsFull(); })) << "the silence never filled the queue";
  EXPECT_TRUE(producer.StaysBlockedFor(std::chrono::milliseconds(50)));
  output.Finish();
  EXPECT_TRUE(producer.ReturnsWithin());
}

}  // namespace
