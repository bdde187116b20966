// The waveOut sink on the software device under the host's manual clock:
// the clock it gives the controller, pauses, start markers, the end of the
// stream, and a sink started again.
#include "audio/WaveOutAudioSink.h"

#include <gtest/gtest.h>

#include "HostScopes.h"
#include "PcmFrames.h"
#include "StandaloneObject.h"
#include "TestUtil.h"
#include "platform/audio/WaveDevice.h"

namespace {

constexpr int64_t kSecond = 1000000000;

using vptest::MakePcmFrame;
using vptest::MakeStartMarker;

class WaveOutAudioSinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetWaveDeviceChoice(WaveDeviceChoice::Software);
    m_metadata.codec = AudioCodec::Vorbis;
    m_metadata.channels = 2;
    m_metadata.sampleRate = 48000;
  }
  void TearDown() override {
    m_queue.Finish();
    m_sink.Stop();
    SetWaveDeviceChoice(WaveDeviceChoice::Auto);
  }

  // Queues a start marker at `base` and two frames of one second each, and
  // waits until the sink has taken both: the first is then written to the
  // device at the clock's current (standing) time.
  void PlayFromStart(int64_t base) {
    m_queue.Push(MakeStartMarker(base));
    m_queue.Push(MakePcmFrame(base, 48000));
    m_queue.Push(MakePcmFrame(base + kSecond, 48000));
    ASSERT_TRUE(vptest::WaitUntil([&] { return m_queue.Size() == 0; })) << "the sink never took its frames";
  }

  // Waits until the device has been given `frames` sample frames in all, so
  // that the clock's next step is heard.
  void WaitUntilWritten(uint64_t frames) {
    ASSERT_TRUE(vptest::WaitUntil([&] { return m_sink.GetCounts().framesPlayed == frames; }))
        << "the sink never wrote its frames";
  }

  // Steps the host clock until `condition` holds: what the sink does with
  // time it has not seen written yet does not matter to the condition.
  template <class Condition>
  bool AdvanceUntil(Condition condition) {
    return vptest::WaitUntil([&] {
      m_clock.Advance(kSecond / 100);
      return condition();
    });
  }

  vptest::ScopedManualClock m_clock;
  AudioMetadata m_metadata;
  PcmFrameQueue m_queue{CountLimit{30}};
  vptest::StandaloneObject<WaveOutAudioSink> m_sink;
};

TEST_F(WaveOutAudioSinkTest, ClockIsZeroBeforeTheFirstFrame) {
  EXPECT_EQ(m_sink.GetPlaybackTime(), 0);
  m_sink.Start(&m_metadata, &m_queue);
  m_clock.Advance(kSecond);
  EXPECT_EQ(m_sink.GetPlaybackTime(), 0);
  EXPECT_FALSE(m_sink.IsFinished());
}

// A seek told just as the feeding thread starts (a player's first seek
// right after its first buffering): whether the thread takes the seek's
// start marker before or after it hears of the seek, what follows that
// marker plays and the clock runs from it; the older run's marker and sound
// are dropped. As in the player, the seek's marker comes after Seek.
TEST_F(WaveOutAudioSinkTest, Seek_PlaysFromItsStartMarkerHoweverTheThreadHearsOfIt) {
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    m_queue.Push(MakeStartMarker(0, 0));
    m_queue.Push(MakePcmFrame(0, 4800));
    m_sink.Start(&m_metadata, &m_queue);
    m_sink.Seek(1);
    m_queue.Push(MakeStartMarker(5 * kSecond, 1));
    m_queue.Push(MakePcmFrame(5 * kSecond, 48000));
    ASSERT_TRUE(vptest::WaitUntil([&] { return m_sink.GetStartTime() == 5 * kSecond; }));
    EXPECT_TRUE(AdvanceUntil([&] { return m_sink.GetPlaybackTime() >= 5 * kSecond + kSecond / 2; }))
        << "the seek's sound was dropped";
    m_queue.Finish();
    m_sink.Stop();
    m_queue.Flush();
  }
}

TEST_F(WaveOutAudioSinkTest, ClockIsTheMarkersTimePlusTheDevicePosition) {
  m_sink.Start(&m_metadata, &m_queue);
  PlayFromStart(2 * kSecond);
  EXPECT_EQ(m_sink.GetPlaybackTime(), 2 * kSecond);
  m_clock.Advance(kSecond / 4);
  EXPECT_EQ(m_sink.GetPlaybackTime(), 2 * kSecond + kSecond / 4);
}

// The clock moves with the device's position sample by sample, not in
// whole milliseconds: pictures are chosen against it at every host frame,
// and a clock in steps of a millisecond would show them up to one late.
TEST_F(WaveOutAudioSinkTest, ClockResolvesStepsBelowAMillisecond) {
  m_sink.Start(&m_metadata, &m_queue);
  PlayFromStart(2 * kSecond);
  WaitUntilWritten(96000);
  int64_t elapsed = 0;
  // One sample, then steps of a quarter and of nine tenths of a millisecond.
  for (const int64_t step : {int64_t(20834), int64_t(250000), int64_t(900000), int64_t(250000)}) {
    SCOPED_TRACE(testing::Message() << "after " << elapsed + step << " ns");
    m_clock.Advance(step);
    elapsed += step;
    // At most a sample behind the host time, plus the microsecond the
    // position is read to.
    const int64_t heard = m_sink.GetPlaybackTime() - 2 * kSecond;
    EXPECT_LE(heard, elapsed);
    EXPECT_GT(heard, elapsed - kSecond / 48000 - 1000);
  }
}

TEST_F(WaveOutAudioSinkTest, SampleFortyEightThousandAtFortyEightKilohertzIsOneSecond) {
  m_sink.Start(&m_metadata, &m_queue);
  PlayFromStart(10 * kSecond);
  m_clock.Advance(kSecond);
  EXPECT_EQ(m_sink.GetPlaybackTime(), 11000000000);
}

TEST_F(WaveOutAudioSinkTest, PausesAreCounted) {
  m_sink.Start(&m_metadata, &m_queue);
  PlayFromStart(0);
  m_sink.Pause();
  m_sink.Pause();
  m_sink.Resume();
  m_clock.Advance(kSecond / 2);
  EXPECT_EQ(m_sink.GetPlaybackTime(), 0) << "one resume of two pauses must leave the device paused";
  m_sink.Resume();
  m_clock.Advance(kSecond / 2);
  EXPECT_EQ(m_sink.GetPlaybackTime(), kSecond / 2);
}

TEST_F(WaveOutAudioSinkTest, PauseBeforeTheDeviceExistsPausesItAtOpen) {
  m_sink.Pause();
  m_sink.Start(&m_metadata, &m_queue);
  PlayFromStart(kSecond);
  m_clock.Advance(kSecond / 2);
  EXPECT_EQ(m_sink.GetPlaybackTime(), kSecond);
  m_sink.Resume();
  m_clock.Advance(kSecond / 4);
  EXPECT_EQ(m_sink.GetPlaybackTime(), kSecond + kSecond / 4);
}

// Pictures may go on past the end of the sound: from the final time on the
// clock runs by the host clock, pauses included, so that they come due.
TEST_F(WaveOutAudioSinkTest, FinishesAtTheFinalTimeAndTheClockRunsOn) {
  m_sink.Start(&m_metadata, &m_queue);
  m_queue.Push(MakeStartMarker(3 * kSecond));
  m_queue.Push(MakePcmFrame(3 * kSecond, 4800));
  WaitUntilWritten(4800);
  m_queue.Finish();
  EXPECT_FALSE(m_sink.IsFinished()) << "finished before the device played anything";
  // The clock stands at the last sample's end until the sink has seen it.
  m_clock.Advance(kSecond / 10);
  ASSERT_TRUE(vptest::WaitUntil([&] { return m_sink.IsFinished(); })) << "the sink never reported the end";
  EXPECT_EQ(m_sink.GetPlaybackTime(), 3 * kSecond + kSecond / 10);
  m_clock.Advance(kSecond);
  EXPECT_EQ(m_sink.GetPlaybackTime(), 4 * kSecond + kSecond / 10);
  m_sink.Pause();
  m_clock.Advance(kSecond);
  EXPECT_EQ(m_sink.GetPlaybackTime(), 4 * kSecond + kSecond / 10);
  m_sink.Resume();
  m_clock.Advance(kSecond / 2);
  EXPECT_EQ(m_sink.GetPlaybackTime(), 4 * kSecond + 6 * kSecond / 10);
}

TEST_F(WaveOutAudioSinkTest, StartMarkerRestartsTheClockAtItsTime) {
  m_sink.Start(&m_metadata, &m_queue);
  PlayFromStart(0);
  m_clock.Advance(kSecond / 2);
  ASSERT_EQ(m_sink.GetPlaybackTime(), kSecond / 2);
  // A seek: the controller pauses, the decoder's queue is flushed and
  // refilled from the target, and the controller starts and resumes.
  m_sink.Pause();
  m_queue.Flush();
  m_queue.Push(MakeStartMarker(7 * kSecond));
  m_queue.Push(MakePcmFrame(7 * kSecond, 48000));
  m_queue.Push(MakePcmFrame(8 * kSecond, 48000));
  ASSERT_TRUE(vptest::WaitUntil([&] { return m_queue.Size() == 0; }));
  m_sink.Start(&m_metadata, &m_queue);
  EXPECT_EQ(m_sink.GetPlaybackTime(), 7 * kSecond);
  m_sink.Resume();
  m_clock.Advance(kSecond / 4);
  EXPECT_EQ(m_sink.GetPlaybackTime(), 7 * kSecond + kSecond / 4);
}

TEST_F(WaveOutAudioSinkTest, PlaysAgainAfterStopAndAfterItsEnd) {
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "first stream" : "after the end, started again");
    m_queue.Flush();
    m_sink.Start(&m_metadata, &m_queue);
    m_queue.Push(MakeStartMarker(kSecond));
    m_queue.Push(MakePcmFrame(kSecond, 4800));
    WaitUntilWritten(4800 * (round + 1));
    m_queue.Finish();
    m_clock.Advance(kSecond / 10);
    ASSERT_TRUE(vptest::WaitUntil([&] { return m_sink.IsFinished(); })) << "the sink never reported the end";
    EXPECT_EQ(m_sink.GetPlaybackTime(), kSecond + kSecond / 10);
  }
  // Stopped paused, as a player deleted during a pause leaves it: the next
  // stream is held by none of its pauses and its clock does not read the
  // last stream's end.
  m_sink.Pause();
  m_sink.Stop();
  m_queue.Flush();
  m_sink.Start(&m_metadata, &m_queue);
  EXPECT_FALSE(m_sink.IsFinished()) << "a sink started after Stop must play again";
  EXPECT_EQ(m_sink.GetPlaybackTime(), 0);
  PlayFromStart(5 * kSecond);
  m_clock.Advance(kSecond / 2);
  EXPECT_EQ(m_sink.GetPlaybackTime(), 5 * kSecond + kSecond / 2);
}

TEST_F(WaveOutAudioSinkTest, WithoutADeviceForTheFormatTheClockRunsSilentlyToTheEnd) {
  m_sink.Start(&m_metadata, &m_queue);
  m_queue.Push(MakeStartMarker(kSecond));
  m_queue.Push(MakePcmFrame(kSecond, 4800, 9));  // nine channels: no device takes them
  m_queue.Push(MakePcmFrame(kSecond, 4800, 9));
  ASSERT_TRUE(vptest::WaitUntil([&] { return m_queue.Size() == 0; }));
  m_clock.Advance(kSecond / 4);
  EXPECT_EQ(m_sink.GetPlaybackTime(), kSecond + kSecond / 4) << "the picture would freeze under a standing clock";
  m_sink.Pause();
  m_clock.Advance(kSecond);
  EXPECT_EQ(m_sink.GetPlaybackTime(), kSecond + kSecond / 4);
  m_sink.Resume();
  m_queue.Finish();
  EXPECT_TRUE(vptest::WaitUntil([&] { return m_sink.IsFinished(); }));
}

TEST_F(WaveOutAudioSinkTest, WithoutADeviceTheFramesTakeTheirTime) {
  // Nine channels, which no device takes: each frame of 0.1 s is let go as
  // the clock nears it, and the end comes when its time has passed, not as
  // soon as the decoder has finished.
  m_sink.Start(&m_metadata, &m_queue);
  m_queue.Push(MakeStartMarker(0));
  for (int k = 0; k < 5; ++k) m_queue.Push(MakePcmFrame(k * kSecond / 10, 4800, 9));
  m_queue.Finish();
  ASSERT_TRUE(vptest::WaitUntil([&] { return m_queue.Size() == 2; }));
  for (int k = 1; k <= 3; ++k) {
    m_clock.Advance(kSecond / 10);
    ASSERT_TRUE(vptest::WaitUntil([&] { return m_queue.Size() == size_t(k < 2 ? 2 - k : 0); })) << "step " << k;
  }
  EXPECT_FALSE(m_sink.IsFinished()) << "finished at 0.3 s of 0.5 s";
  m_clock.Advance(kSecond / 5);
  EXPECT_TRUE(vptest::WaitUntil([&] { return m_sink.IsFinished(); }));
  EXPECT_EQ(m_sink.GetPlaybackTime(), kSecond / 2);
}

}  // namespace
