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

// Pushes a frame of `samples` stereo samples at 48 kHz, each 1000.
void PushTone(PcmOutput& output, int64_t timestamp, uint32_t samples, uint32_t channels = 2) {
  PcmFrame* frame = output.Get(channels, 48000, samples);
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
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PcmOutput output("PcmOutputTest", "PcmOutputTest::m_pool");
    // A consumer pops as a sink would: the longest gap fills more than the
    // queue holds.
    std::vector<Popped> popped;
    vptest::TestThread consumer("the consumer", [&] { popped = PopToTheEnd(output); }, [&] { output.Finish(); });
    PushTone(output, 0, 960);
    PushTone(output, c.secondAt, 480, c.secondChannels);
    output.Finish();
    ASSERT_TRUE(consumer.ReturnsWithin());

    ASSERT_GE(popped.size(), 3u);
    EXPECT_EQ(popped.front().samples, 0u) << "a start marker opens the run";
    EXPECT_EQ(popped[1].samples, 960u);
    // Each silent frame at the time of the samples before it.
    uint64_t silent = 0;
    for (size_t i = 2; i + 1 < popped.size(); ++i) {
      EXPECT_TRUE(popped[i].silent) << "frame " << i;
      EXPECT_EQ(popped[i].timestamp, 20 * kMs + int64_t(silent * 1000000000 / 48000)) << "frame " << i;
      EXPECT_LE(popped[i].samples, PcmOutput::kSilenceFrameSamples);
      silent += popped[i].samples;
    }
    EXPECT_EQ(silent, c.silentSamples);
    EXPECT_EQ(popped.back().timestamp, c.secondAt);
    EXPECT_FALSE(popped.back().silent);
  }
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
