#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "HostScopes.h"
#include "KivHost.h"
#include "TestUtil.h"
#include "platform/audio/WaveDevice.h"
#include "quill/HostTestFace.h"
#include "sonar/SonarEngine.h"
#include "sonar/SonarTestFace.h"

using vptest::ScopedManualClock;

namespace {

constexpr uint64_t kMs = 1000000;

// Stereo values whose frame n is (first + n, -(first + n)) / 32768, so the
// 16-bit output shows which frame went where.
std::vector<float> Ramp(uint32_t frames, int first) {
  std::vector<float> values(frames * 2);
  for (uint32_t n = 0; n < frames; ++n) {
    values[2 * n] = float(first + int(n)) / 32768.f;
    values[2 * n + 1] = -float(first + int(n)) / 32768.f;
  }
  return values;
}

// Host frames of 10 ms under the manual clock, at least one, until `done`
// (at most `limit`).
template <class Done>
bool TickUntil(ScopedManualClock& clock, Done done, int limit = 1000) {
  for (int i = 0; i < limit; ++i) {
    quill::host::Tick();
    if (done()) return true;
    clock.Advance(10 * kMs);
  }
  return false;
}

class SonarMixer : public testing::Test {
 protected:
  void SetUp() override {
    SetWaveDeviceChoice(WaveDeviceChoice::Software);
    for (int32_t c = 0; c < sonar::kChannelCount; ++c) SonarSubmit(nullptr, sonar::kEmptyChannel, c);
    quill::host::Tick();  // the mixer closes its device
    ASSERT_FALSE(sonar::host::DeviceOpen());
  }
};

}  // namespace

TEST_F(SonarMixer, SubmitAnswersRoomCopiesWholeFramesAndEmpties) {
  const std::vector<float> values = Ramp(40000, 1);
  const struct {
    const float* values;
    uint32_t count;
    int32_t channel;
    uint32_t answer;
    uint32_t queuedAfter;
  } steps[] = {
      {nullptr, 0, 1, sonar::kChannelRoom, 0},
      {values.data(), 16384, 1, 16384, 16384},
      {values.data(), 7, 1, 6, 16390},  // whole frames only
      {nullptr, 0, 1, sonar::kChannelRoom - 16390, 16390},
      {values.data(), 80000, 1, sonar::kChannelRoom - 16390, sonar::kChannelRoom},  // held back at the room
      {values.data(), 2, 1, 0, sonar::kChannelRoom},
      {nullptr, 16, 1, 0, sonar::kChannelRoom},
      {values.data(), 2, sonar::kChannelCount, 0, sonar::kChannelRoom},
      {values.data(), 2, -1, 0, sonar::kChannelRoom},
      {nullptr, sonar::kEmptyChannel, 1, sonar::kChannelRoom, 0},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(testing::Message() << "count " << s.count << " channel " << s.channel);
    EXPECT_EQ(SonarSubmit(s.values, s.count, s.channel), s.answer);
    EXPECT_EQ(sonar::host::Queued(1), s.queuedAfter);
  }
  EXPECT_EQ(SonarStreamPosition(sonar::kChannelCount), 0u);
}

TEST_F(SonarMixer, PositionCountsTheValuesHeardByTheHostClockAndStopsWhenPlayedOut) {
  ScopedManualClock clock(1000 * kMs);
  const uint32_t before = SonarStreamPosition(2);
  const std::vector<float> values = Ramp(8192, 1);  // one engine sink buffer, 170.67 ms
  ASSERT_EQ(SonarSubmit(values.data(), 16384, 2), 16384u);
  EXPECT_EQ(SonarStreamPosition(2), before);
  quill::host::Tick();  // opens the device and writes 100 ms ahead
  ASSERT_TRUE(sonar::host::DeviceOpen());
  EXPECT_EQ(sonar::host::Queued(2), 16384u - 2 * 4800);
  // Frames at 48 kHz, two values each, to the frame.
  clock.Advance(1 * kMs);
  EXPECT_EQ(SonarStreamPosition(2) - before, 96u);
  clock.Advance(49 * kMs);
  EXPECT_EQ(SonarStreamPosition(2) - before, 50u * 96);
  clock.Advance(100 * kMs);  // not topped up by a frame: the device has run dry at 100 ms
  EXPECT_EQ(SonarStreamPosition(2) - before, 100u * 96);
  ASSERT_TRUE(TickUntil(clock, [] { return !sonar::host::DeviceOpen(); }));
  EXPECT_EQ(SonarStreamPosition(2) - before, 16384u);
  EXPECT_EQ(quill::host::EventReceiverCount(), 0u);
  clock.Advance(1000 * kMs);
  EXPECT_EQ(SonarStreamPosition(2) - before, 16384u);
}

TEST_F(SonarMixer, TheMixIsHeardAndCapturedAtItsHostTimeFromACopyOfTheValues) {
  ScopedManualClock clock(3000 * kMs);
  const std::string path = testing::TempDir() + "/sonar-" + std::to_string(getpid()) + ".wav";
  ASSERT_TRUE(StartWaveCapture(path.c_str()));
  clock.Advance(20 * kMs);  // 960 frames of silence
  std::vector<float> a = Ramp(2400, 1), b = Ramp(1200, 1000);
  ASSERT_EQ(SonarSubmit(a.data(), uint32_t(a.size()), 0), a.size());
  ASSERT_EQ(SonarSubmit(b.data(), uint32_t(b.size()), 3), b.size());
  std::fill(a.begin(), a.end(), 0.5f);  // the engine holds its own copy
  std::fill(b.begin(), b.end(), 0.5f);
  ASSERT_TRUE(TickUntil(clock, [] { return !sonar::host::DeviceOpen(); }));
  clock.Advance(10 * kMs);
  const uint64_t capturedMs = (KivGetTimestamp() - 3000 * kMs) / kMs;
  StopWaveCapture();

  const std::vector<unsigned char> bytes = vptest::ReadFile(path);
  ASSERT_GT(bytes.size(), 44u);
  const size_t frames = (bytes.size() - 44) / 4;
  EXPECT_EQ(frames, capturedMs * 48);  // silence up to the stop
  ASSERT_GE(frames, 960u + 2400u);
  std::vector<int16_t> wav(frames * 2);
  std::memcpy(wav.data(), bytes.data() + 44, wav.size() * 2);
  for (size_t n = 0; n < frames; ++n) {
    int expected = 0;
    if (n >= 960 && n < 960 + 2400) expected += 1 + int(n - 960);
    if (n >= 960 && n < 960 + 1200) expected += 1000 + int(n - 960);
    ASSERT_EQ(wav[2 * n], expected) << "frame " << n;
    ASSERT_EQ(wav[2 * n + 1], -expected) << "frame " << n;
  }
  std::remove(path.c_str());
}

// What is mixed for the device when the channel is emptied counts as heard
// at once, so a feeder restarting its clock from the position after a seek
// never sees it advance over sound from before.
TEST_F(SonarMixer, EmptyingAChannelCountsItsInFlightPartAsHeardAndClosesTheDeviceAtTheNextFrame) {
  ScopedManualClock clock(50 * kMs);
  const uint64_t blocksBefore = quill::host::TrackedTotal().count;
  const uint32_t before = SonarStreamPosition(0);
  const std::vector<float> values = Ramp(16384, 1);
  SonarSubmit(values.data(), uint32_t(values.size()), 0);
  quill::host::Tick();
  clock.Advance(30 * kMs);
  EXPECT_EQ(SonarSubmit(nullptr, sonar::kEmptyChannel, 0), sonar::kChannelRoom);
  EXPECT_EQ(sonar::host::Queued(0), 0u);
  const uint32_t inFlight = 100u * 96;  // the mixer's lead
  EXPECT_EQ(SonarStreamPosition(0) - before, inFlight);
  quill::host::Tick();
  EXPECT_FALSE(sonar::host::DeviceOpen());
  EXPECT_EQ(quill::host::EventReceiverCount(), 0u);
  clock.Advance(500 * kMs);
  EXPECT_EQ(SonarStreamPosition(0) - before, inFlight);
  EXPECT_TRUE(vptest::WaitUntil([&] { return quill::host::TrackedTotal().count == blocksBefore; }));
}

TEST_F(SonarMixer, WithoutADeviceTheChannelsHoldTheirFeedersBack) {
  SetWaveDeviceChoice(WaveDeviceChoice::Alsa);
  {
    KivPtr<IWaveDevice> probe = OpenWaveDevice({2, 48000}, nullptr);
    if (probe) GTEST_SKIP() << "this machine has an ALSA default device";
  }
  ScopedManualClock clock(1000 * kMs);
  const uint32_t before = SonarStreamPosition(1);
  const std::vector<float> values = Ramp(sonar::kChannelRoom / 2, 1);
  EXPECT_EQ(SonarSubmit(values.data(), uint32_t(values.size()), 1), sonar::kChannelRoom);
  for (int i = 0; i < 300; ++i) {
    quill::host::Tick();
    clock.Advance(10 * kMs);
  }
  EXPECT_FALSE(sonar::host::DeviceOpen());
  EXPECT_EQ(SonarSubmit(nullptr, 0, 1), 0u);
  EXPECT_EQ(SonarStreamPosition(1), before);
  // A device found later plays what waited.
  SetWaveDeviceChoice(WaveDeviceChoice::Software);
  ASSERT_TRUE(TickUntil(clock, [] { return sonar::host::DeviceOpen(); }));
  clock.Advance(10 * kMs);
  EXPECT_EQ(SonarStreamPosition(1) - before, 960u);
}
