// The engine sink against a fake engine channel: what reaches the engine
// (volume, mono on both sides, resampling, downmixing, long frames), pauses,
// the clock (base time, wrapped positions, the end stopwatch), a seek's start
// marker and a sink used again.
#include "audio/SonarSink.h"

#include <gtest/gtest.h>

#include <cmath>
#include <mutex>
#include <vector>

#include "HostScopes.h"
#include "PcmFrames.h"
#include "StandaloneObject.h"
#include "TestUtil.h"

namespace {

constexpr int64_t kSecond = 1000000000;
constexpr int32_t kChannel = 3;

// One engine channel: everything submitted to it, the room it answers and
// the position it reports (values played, two a frame), set by the test.
struct FakeEngine {
  std::mutex mutex;
  std::vector<float> received;
  uint32_t submissions = 0;
  uint32_t emptied = 0;
  uint32_t room = 1u << 20;
  uint32_t position = 0;
  int32_t lastChannel = -1;
};
FakeEngine* g_engine = nullptr;  // the running test's; outlives its sink

uint32_t Submit(const float* values, uint32_t count, int32_t channel) {
  std::lock_guard<std::mutex> lock(g_engine->mutex);
  g_engine->lastChannel = channel;
  if (count == 0xFFFFFFFFu) {
    ++g_engine->emptied;
    g_engine->received.clear();
  } else if (count) {
    ++g_engine->submissions;
    g_engine->received.insert(g_engine->received.end(), values, values + count);
  }
  return g_engine->room;
}

uint32_t Position(int32_t) {
  std::lock_guard<std::mutex> lock(g_engine->mutex);
  return g_engine->position;
}

class SonarSinkTest : public ::testing::Test {
 protected:
  SonarSinkTest() {
    g_engine = &m_engine;
    m_sink.Init(reinterpret_cast<uintptr_t>(&Submit), reinterpret_cast<uintptr_t>(&Position), kChannel);
    m_metadata.codec = AudioCodec::Vorbis;
    m_metadata.channels = 2;
    m_metadata.sampleRate = 48000;
  }
  ~SonarSinkTest() override {
    m_queue.Finish();
    m_sink.Stop();
  }

  size_t Received() {
    std::lock_guard<std::mutex> lock(m_engine.mutex);
    return m_engine.received.size();
  }
  std::vector<float> ReceivedValues() {
    std::lock_guard<std::mutex> lock(m_engine.mutex);
    return m_engine.received;
  }
  void SetPosition(uint32_t values) {
    std::lock_guard<std::mutex> lock(m_engine.mutex);
    m_engine.position = values;
  }
  // Host frames until the engine holds `values` values.
  bool TickUntilReceived(size_t values) {
    return vptest::WaitUntil([&] {
      m_sink.OnQuillEvent(0, nullptr);
      return Received() >= values;
    });
  }
  // Host frames until the engine holds `values` values, the engine playing
  // at once whatever it is given, so that the sink's lead never holds it up.
  bool TickPlayingUntilReceived(size_t values) {
    return vptest::WaitUntil([&] {
      SetPosition(static_cast<uint32_t>(Received()));
      m_sink.OnQuillEvent(0, nullptr);
      return Received() >= values;
    });
  }
  // Plays `frames` (pushed first) to the end of the input: everything
  // reaches the engine.
  void PlayToTheEnd(size_t expectedValues) {
    m_queue.Finish();
    ASSERT_TRUE(TickUntilReceived(expectedValues)) << "the engine got " << Received() << " of " << expectedValues;
  }
  // The engine has played `values`, all there was: the sink finishes once
  // its feeding thread, just after its last hand-over, has noted the end of
  // its input. The manual clock stands meanwhile.
  testing::AssertionResult PlayedToTheEnd(uint32_t values) {
    SetPosition(values);
    if (vptest::WaitUntil([&] { return m_sink.IsFinished(); })) return testing::AssertionSuccess();
    return testing::AssertionFailure() << "the sink never finished";
  }

  vptest::ScopedManualClock m_clock;
  FakeEngine m_engine;
  AudioMetadata m_metadata;
  PcmFrameQueue m_queue{CountLimit{30}};
  vptest::StandaloneObject<SonarSink> m_sink;
};

TEST_F(SonarSinkTest, StereoValuesScaledByTheVolumeAndMonoOnBothSides) {
  struct Case {
    uint32_t channels;
    float volume;
  } cases[] = {{2, 1.0f}, {2, 0.5f}, {1, 1.0f}, {1, 0.5f}, {2, 0.0f}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.channels << " channel(s), volume " << c.volume);
    m_metadata.channels = c.channels;
    m_sink.Stop();  // the last case finished the queue: the feeding thread cannot block
    m_queue.Flush();
    m_sink.Start(&m_metadata, &m_queue);
    ASSERT_TRUE(m_sink.SetVolume(c.volume));
    m_sink.OnQuillEvent(0, nullptr);
    m_queue.Push(vptest::MakeStartMarker(0));
    m_queue.Push(vptest::MakePcmFrame(0, 100, c.channels, [](uint32_t i, uint32_t ch) {
      return int16_t((ch ? -1 : 1) * int(i) * 300);
    }));
    PlayToTheEnd(200);
    const std::vector<float> values = ReceivedValues();
    ASSERT_EQ(values.size(), 200u);
    for (uint32_t i = 0; i < 100; ++i) {
      const float left = (int16_t(i * 300) * (1.0f / 32768.0f)) * c.volume;
      const float right = c.channels == 1 ? left : (int16_t(-int(i) * 300) * (1.0f / 32768.0f)) * c.volume;
      ASSERT_EQ(values[2 * i], c.volume == 0 ? 0.0f : left) << "value " << i;
      ASSERT_EQ(values[2 * i + 1], c.volume == 0 ? 0.0f : right) << "value " << i;
    }
  }
}

TEST_F(SonarSinkTest, FiveOneIsDownmixedWithoutClipping) {
  m_metadata.channels = 6;
  m_sink.Start(&m_metadata, &m_queue);
  m_queue.Push(vptest::MakeStartMarker(0));
  // Full scale on every channel: the downmix stays within [-1, 1].
  m_queue.Push(vptest::MakePcmFrame(0, 10, 6, [](uint32_t, uint32_t) { return int16_t(-32768); }));
  // The frames' order is FL FR C LFE BL BR: left front only, right front
  // only, centre only (on both sides alike), LFE only (left out).
  for (uint32_t only : {0u, 1u, 2u, 3u})
    m_queue.Push(
        vptest::MakePcmFrame(0, 1, 6, [only](uint32_t, uint32_t ch) { return int16_t(ch == only ? 16384 : 0); }));
  PlayToTheEnd(28);
  const std::vector<float> values = ReceivedValues();
  ASSERT_EQ(values.size(), 28u);
  for (int i = 0; i < 20; ++i) EXPECT_NEAR(values[i], -1.0f, 1e-6f) << i;
  EXPECT_GT(values[20], 0.0f);
  EXPECT_EQ(values[21], 0.0f) << "left front leaked into the right side";
  EXPECT_EQ(values[22], 0.0f) << "right front leaked into the left side";
  EXPECT_GT(values[23], 0.0f);
  EXPECT_GT(values[24], 0.0f);
  EXPECT_EQ(values[24], values[25]) << "the centre is not in the middle";
  EXPECT_EQ(values[26], 0.0f);
  EXPECT_EQ(values[27], 0.0f);
}

// Each channel of every named layout alone: a left channel is heard on the
// left only, a right one on the right only, a middle one alike on both, the
// LFE nowhere. The layouts are the frames' order (WAVE's), written out here
// by name rather than taken from the sink's table.
TEST_F(SonarSinkTest, EachChannelOfASurroundLayoutIsHeardOnItsOwnSide) {
  enum Side { Left, Right, Both, None };
  struct Layout {
    const char* name;
    std::vector<Side> sides;
  };
  const Layout layouts[] = {
      {"3.0: FL FR FC", {Left, Right, Both}},
      {"quad: FL FR BL BR", {Left, Right, Left, Right}},
      {"5.0: FL FR FC BL BR", {Left, Right, Both, Left, Right}},
      {"5.1: FL FR FC LFE BL BR", {Left, Right, Both, None, Left, Right}},
      {"6.1: FL FR FC LFE BC SL SR", {Left, Right, Both, None, Both, Left, Right}},
      {"7.1: FL FR FC LFE BL BR SL SR", {Left, Right, Both, None, Left, Right, Left, Right}},
  };
  for (const Layout& layout : layouts) {
    SCOPED_TRACE(layout.name);
    const uint32_t channels = static_cast<uint32_t>(layout.sides.size());
    m_metadata.channels = channels;
    m_sink.Stop();  // the last case finished the queue: the feeding thread cannot block
    m_queue.Flush();
    {
      std::lock_guard<std::mutex> lock(m_engine.mutex);
      m_engine.received.clear();
    }
    m_sink.Start(&m_metadata, &m_queue);
    m_queue.Push(vptest::MakeStartMarker(0));
    for (uint32_t only = 0; only < channels; ++only)
      m_queue.Push(vptest::MakePcmFrame(0, 1, channels,
                                        [only](uint32_t, uint32_t ch) { return int16_t(ch == only ? 16384 : 0); }));
    PlayToTheEnd(2 * channels);
    const std::vector<float> values = ReceivedValues();
    ASSERT_EQ(values.size(), 2u * channels);
    for (uint32_t c = 0; c < channels; ++c) {
      SCOPED_TRACE(testing::Message() << "channel " << c << " alone");
      const float left = values[2 * c], right = values[2 * c + 1];
      switch (layout.sides[c]) {
        case Left: EXPECT_TRUE(left > 0 && right == 0) << left << ", " << right; break;
        case Right: EXPECT_TRUE(left == 0 && right > 0) << left << ", " << right; break;
        case Both: EXPECT_TRUE(left > 0 && left == right) << left << ", " << right; break;
        case None: EXPECT_TRUE(left == 0 && right == 0) << left << ", " << right; break;
      }
    }
  }
}

TEST_F(SonarSinkTest, LongFramesArriveWhole) {
  m_sink.Start(&m_metadata, &m_queue);
  m_queue.Push(vptest::MakeStartMarker(0));
  // More than the sink's ring, in one frame.
  const uint32_t samples = 3 * 8192 + 100;
  m_queue.Push(vptest::MakePcmFrame(0, samples, 2, [](uint32_t i, uint32_t ch) { return int16_t((i * 7 + ch) % 30000); }));
  m_queue.Finish();
  ASSERT_TRUE(TickPlayingUntilReceived(size_t(samples) * 2));
  const std::vector<float> values = ReceivedValues();
  ASSERT_EQ(values.size(), size_t(samples) * 2);
  for (uint32_t i = 0; i < samples; ++i)
    ASSERT_EQ(values[2 * i + 1], int16_t((i * 7 + 1) % 30000) * (1.0f / 32768.0f)) << "frame " << i;
}

TEST_F(SonarSinkTest, OtherRatesAreResampledToTheEngineRate) {
  m_metadata.sampleRate = 44100;
  m_metadata.channels = 1;
  m_sink.Start(&m_metadata, &m_queue);
  m_queue.Push(vptest::MakeStartMarker(0));
  // One second of a 1 kHz tone at 44.1 kHz, in frames of 4410.
  for (int k = 0; k < 10; ++k)
    m_queue.Push(vptest::MakePcmFrame(0, 4410, 1, [k](uint32_t i, uint32_t) {
      return int16_t(16000 * std::sin(2 * M_PI * 1000 * (k * 4410 + i) / 44100.0));
    }, 44100));
  m_queue.Finish();
  ASSERT_TRUE(vptest::WaitUntil([&] {
    SetPosition(static_cast<uint32_t>(Received()));  // the engine plays what it is given at once
    m_sink.OnQuillEvent(0, nullptr);
    m_sink.IsFinished();  // reads the engine and notes the end once all is handed over
    return Received() >= 2 * 47900 && m_queue.Size() == 0;
  }));
  const std::vector<float> values = ReceivedValues();
  // 48,000 frames within the filter's edges, at the same pitch: count the
  // upward zero crossings of the left side over the middle of the second.
  EXPECT_NEAR(double(values.size()) / 2, 48000.0, 48.0);
  int crossings = 0;
  for (size_t i = 2 * 2424; i + 2 < 2 * 45624; i += 2)
    if (values[i] < 0 && values[i + 2] >= 0) ++crossings;
  EXPECT_EQ(crossings, 900) << "a 1 kHz tone over 0.9 s";
}

// The resampler takes only rates a file can have: frames at others are let
// go, and the frames after them play.
TEST_F(SonarSinkTest, FramesAtRatesNoFileHasAreLetGo) {
  m_sink.Start(&m_metadata, &m_queue);
  m_queue.Push(vptest::MakeStartMarker(0));
  const auto loud = [](uint32_t, uint32_t) { return int16_t(1000); };
  for (const uint32_t rate : {4294967295u, 999u, 384001u}) m_queue.Push(vptest::MakePcmFrame(0, 4800, 2, loud, rate));
  m_queue.Push(vptest::MakePcmFrame(0, 480, 2, loud));
  PlayToTheEnd(960);
  ASSERT_TRUE(PlayedToTheEnd(960));
  EXPECT_EQ(Received(), 960u);
}

TEST_F(SonarSinkTest, ClockIsTheBaseTimeBeforeTheFirstSubmission) {
  EXPECT_EQ(m_sink.GetPlaybackTime(), 0);
  m_sink.Start(&m_metadata, &m_queue);
  m_queue.Push(vptest::MakeStartMarker(2 * kSecond));
  ASSERT_TRUE(vptest::WaitUntil([&] { return m_sink.GetPlaybackTime() == 2 * kSecond; }));
  SetPosition(5000);  // the engine plays other channels; this one is not started
  EXPECT_EQ(m_sink.GetPlaybackTime(), 2 * kSecond);
}

// The sound has begun once the engine has played some of it, not when the
// start is taken nor when the engine is given it.
TEST_F(SonarSinkTest, ClockAndTheSoundsBeginningCountFromTheFirstSubmissionAcrossAWrap) {
  SetPosition(0xFFFFFFFFu - 1000);
  m_sink.Start(&m_metadata, &m_queue);
  m_queue.Push(vptest::MakeStartMarker(kSecond));
  ASSERT_TRUE(vptest::WaitUntil([&] { return m_sink.GetStartTime() == kSecond; }));
  EXPECT_FALSE(m_sink.SoundBegun());
  m_queue.Push(vptest::MakePcmFrame(kSecond, 12000));
  ASSERT_TRUE(TickUntilReceived(2 * 12000));
  EXPECT_EQ(m_sink.GetPlaybackTime(), kSecond);
  EXPECT_FALSE(m_sink.SoundBegun());
  // 24,000 values (12,000 frames) later, past the counter's wrap.
  SetPosition(0xFFFFFFFFu - 1000 + 24000);
  EXPECT_EQ(m_sink.GetPlaybackTime(), kSecond + kSecond / 4);
  EXPECT_TRUE(m_sink.SoundBegun());
  // A run without sound has nothing to wait for.
  m_sink.Seek(1);
  EXPECT_FALSE(m_sink.SoundBegun());
  m_queue.Flush();
  m_queue.Push(vptest::MakeStartMarker(kSilentRunStartNs, 1));
  EXPECT_TRUE(vptest::WaitUntil([&] { return m_sink.SoundBegun(); }));
}

TEST_F(SonarSinkTest, PausedSinkSubmitsNothingAndTheClockStands) {
  m_sink.Start(&m_metadata, &m_queue);
  m_sink.Pause();
  m_sink.Pause();
  m_sink.Resume();
  m_queue.Push(vptest::MakeStartMarker(0));
  m_queue.Push(vptest::MakePcmFrame(0, 9000));
  m_queue.Finish();
  ASSERT_TRUE(vptest::WaitUntil([&] { return m_queue.Size() == 0; }));
  for (int i = 0; i < 20; ++i) m_sink.OnQuillEvent(0, nullptr);
  EXPECT_EQ(Received(), 0u) << "one resume of two pauses must leave the sink paused";
  EXPECT_EQ(m_sink.GetPlaybackTime(), 0);
  m_sink.Resume();
  EXPECT_TRUE(TickUntilReceived(2 * 9000));
}

TEST_F(SonarSinkTest, PauseTakesBackWhatTheEngineHasNotPlayedAndResumeSubmitsItAgain) {
  m_sink.Start(&m_metadata, &m_queue);
  m_queue.Push(vptest::MakeStartMarker(0));
  m_queue.Push(vptest::MakePcmFrame(0, 12000, 2, [](uint32_t i, uint32_t) { return int16_t(i); }));
  ASSERT_TRUE(TickUntilReceived(2 * 12000));
  SetPosition(2 * 2400);  // 50 ms played
  const uint32_t emptied = m_engine.emptied;
  m_sink.Pause();
  EXPECT_EQ(m_engine.emptied, emptied + 1) << "the engine plays on what it holds";
  EXPECT_EQ(m_sink.GetPlaybackTime(), kSecond / 20);
  for (int i = 0; i < 5; ++i) m_sink.OnQuillEvent(0, nullptr);
  EXPECT_EQ(Received(), 0u);
  m_sink.Resume();
  ASSERT_TRUE(TickUntilReceived(2 * (12000 - 2400)));
  const std::vector<float> values = ReceivedValues();
  EXPECT_EQ(values.size(), 2u * (12000 - 2400));
  EXPECT_EQ(values.front(), 2400 / 32768.0f) << "the resume goes on from where the engine stopped";
  SetPosition(2 * 2400 + 2 * 4800);
  EXPECT_EQ(m_sink.GetPlaybackTime(), kSecond / 20 + kSecond / 10);
}

TEST_F(SonarSinkTest, AfterTheEndTheClockRunsOnAndTheSinkFinishes) {
  m_sink.Start(&m_metadata, &m_queue);
  m_queue.Push(vptest::MakeStartMarker(0));
  m_queue.Push(vptest::MakePcmFrame(0, 4800));
  PlayToTheEnd(2 * 4800);
  EXPECT_FALSE(m_sink.IsFinished()) << "finished before the engine played anything";
  EXPECT_TRUE(PlayedToTheEnd(2 * 4800));  // 0.1 s
  EXPECT_EQ(m_sink.GetPlaybackTime(), kSecond / 10);
  m_clock.Advance(kSecond / 2);
  EXPECT_EQ(m_sink.GetPlaybackTime(), kSecond / 10 + kSecond / 2);
  // A pause holds the clock past the end too.
  m_sink.Pause();
  m_clock.Advance(kSecond);
  EXPECT_EQ(m_sink.GetPlaybackTime(), kSecond / 10 + kSecond / 2);
  m_sink.Resume();
}

TEST_F(SonarSinkTest, StartMarkerEmptiesTheChannelAndRestartsTheClock) {
  m_sink.Start(&m_metadata, &m_queue);
  m_queue.Push(vptest::MakeStartMarker(0));
  m_queue.Push(vptest::MakePcmFrame(0, 9000));
  ASSERT_TRUE(TickUntilReceived(2 * 8192));
  SetPosition(4800);
  ASSERT_EQ(m_sink.GetPlaybackTime(), kSecond / 20);
  // A seek: the controller pauses, flushes, and starts and resumes once the
  // decoder's marker and new audio are there.
  m_sink.Pause();
  m_queue.Flush();
  m_queue.Push(vptest::MakeStartMarker(7 * kSecond));
  m_queue.Push(vptest::MakePcmFrame(7 * kSecond, 9000, 2, [](uint32_t, uint32_t) { return int16_t(1000); }));
  ASSERT_TRUE(vptest::WaitUntil([&] { return m_sink.GetPlaybackTime() == 7 * kSecond; }));
  m_sink.Start(&m_metadata, &m_queue);
  m_sink.Resume();
  ASSERT_TRUE(vptest::WaitUntil([&] {
    m_sink.OnQuillEvent(0, nullptr);
    std::lock_guard<std::mutex> lock(m_engine.mutex);
    // All of the new frame: the clock counts no more than the engine got.
    return m_engine.emptied >= 1 && m_engine.received.size() >= 2 * 9000;
  }));
  EXPECT_EQ(ReceivedValues().front(), 1000 / 32768.0f) << "audio from before the seek reached the engine";
  SetPosition(4800 + 9600);
  EXPECT_EQ(m_sink.GetPlaybackTime(), 7 * kSecond + kSecond / 10);
}

TEST_F(SonarSinkTest, StopStartsTheClockAfreshAndTheSinkPlaysAgain) {
  m_sink.Start(&m_metadata, &m_queue);
  m_queue.Push(vptest::MakeStartMarker(3 * kSecond));
  m_queue.Push(vptest::MakePcmFrame(3 * kSecond, 4800));
  PlayToTheEnd(2 * 4800);
  ASSERT_TRUE(PlayedToTheEnd(2 * 4800));
  m_clock.Advance(kSecond);
  // Stopped paused, as a player deleted during a pause leaves it: the next
  // stream is held by none of its pauses.
  m_sink.Pause();
  m_sink.Stop();
  EXPECT_EQ(m_sink.GetPlaybackTime(), 0) << "Stop keeps the old stream's base and end times";
  EXPECT_FALSE(m_sink.IsFinished());

  m_queue.Flush();
  SetPosition(100000);
  m_sink.Start(&m_metadata, &m_queue);
  m_queue.Push(vptest::MakeStartMarker(0));
  m_queue.Push(vptest::MakePcmFrame(0, 4800));
  PlayToTheEnd(2 * 4800);
  SetPosition(100000 + 4800);
  EXPECT_EQ(m_sink.GetPlaybackTime(), kSecond / 20);
}

}  // namespace
