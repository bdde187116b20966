// The decoders' shared output: a run of samples is played back to back, so a
// frame that starts later than the run reaches is preceded by silence up to
// its time; a start marker opens each run.
#include "decode/PcmOutput.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <climits>
#include <vector>

#include "TestThread.h"
#include "TestUtil.h"

namespace {

constexpr int64_t kMs = 1000000;

struct Popped {
  int64_t timestamp;
  uint32_t samples;  // 0: a start marker
  bool silent;
};

// Pushes a frame of `samples` samples a channel, each 1000.
void PushTone(PcmOutput& output, int64_t timestamp, uint32_t samples, uint32_t channels = 2, uint32_t rate = 48000) {
  PcmFrame* frame = output.Get(channels, rate, samples);
  ASSERT_NE(frame, nullptr);
  frame->timestamp = timestamp;
  for (uint32_t i = 0; i < samples * channels; ++i) frame->samples[i] = 1000;
  output.Push(frame);
}

// Pops to the end of the queue.
std::vector<Popped> PopToTheEnd(PcmOutput& output) {
  std::vector<Popped> popped;
  while (FrameHandle<PcmFrame> frame = output.Queue()->Pop()) {
    bool silent = true;
    for (uint32_t i = 0; i < frame->sampleCount * frame->channels; ++i) silent = silent && frame->samples[i] == 0;
    popped.push_back({frame->timestamp, frame->sampleCount, frame->sampleCount && silent});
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
    PushTone(output, 0, first, 2, c.rate);
    PushTone(output, c.secondAt, 480, c.secondChannels, c.rate);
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

TEST(PcmOutput, ARestartOpensANewRunWithoutSilence) {
  PcmOutput output("PcmOutputTest", "PcmOutputTest::m_pool");
  PushTone(output, 0, 960);
  output.Restart();  // a seek
  PushTone(output, 5000 * kMs, 960);
  output.Finish();
  const std::vector<Popped> popped = PopToTheEnd(output);
  ASSERT_EQ(popped.size(), 2u);
  EXPECT_EQ(popped[0].samples, 0u);
  EXPECT_EQ(popped[0].timestamp, 5000 * kMs);
  EXPECT_EQ(popped[1].timestamp, 5000 * kMs);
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
