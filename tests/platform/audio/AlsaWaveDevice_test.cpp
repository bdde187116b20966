#include "platform/audio/AlsaWaveDevice.h"

#include <gtest/gtest.h>

#include <atomic>

#include "TestUtil.h"
#include "WaveTestBuffers.h"

using vptest::PrepareAndWrite;
using vptest::TestWaveBuffer;

namespace {

struct Device {
  Device(const char* pcm, WaveFormat format) {
    device = wave::OpenAlsaWaveDevice(format, [this] { callbacks.fetch_add(1); }, pcm, &failure, &reason);
  }
  std::atomic<int> callbacks{0};
  wave::AlsaOpenFailure failure = wave::AlsaOpenFailure::None;
  std::string reason;
  KivPtr<IWaveDevice> device;
};

// Plays two buffers through the PCM to their end, with a pause between.
void PlaysBuffersToTheirEnd(const char* pcm) {
  Device d(pcm, {2, 48000});
  if (!d.device) GTEST_SKIP() << "ALSA PCM \"" << pcm << "\" does not open here: " << d.reason;
  EXPECT_STREQ(d.device->GetName(), "alsa");
  TestWaveBuffer a(2400, 2), b(2400, 2);  // 50 ms each
  ASSERT_TRUE(PrepareAndWrite(*d.device, a));
  d.device->Pause();
  ASSERT_TRUE(PrepareAndWrite(*d.device, b));
  const uint64_t paused = d.device->GetPosition();
  EXPECT_LE(paused, 2400u);
  EXPECT_FALSE(b.Done());
  d.device->Restart();
  EXPECT_TRUE(vptest::WaitUntil([&] { return d.callbacks.load() == 2; }));
  EXPECT_TRUE(a.Done() && b.Done());
  EXPECT_EQ(d.device->GetPosition(), 4800u);
  d.device->Reset();
  EXPECT_EQ(d.device->GetPosition(), 0u);
  EXPECT_EQ(d.device->Unprepare(&a.buffer), WaveResult::Ok);
  EXPECT_EQ(d.device->Unprepare(&b.buffer), WaveResult::Ok);
}

}  // namespace

// ALSA's null PCM takes whatever is written at once: the device's own paths
// (writing, done flags, pause, reset) run on any machine.
TEST(AlsaWaveDevice, PlaysBuffersToTheirEndOnTheNullPcm) { PlaysBuffersToTheirEnd("null"); }

// These machines have no sound card; a desktop does.
TEST(AlsaWaveDevice, PlaysBuffersToTheirEndOnTheDefaultDevice) { PlaysBuffersToTheirEnd("default"); }

TEST(AlsaWaveDevice, AMissingPcmIsNoDevice) {
  Device d("no-such-pcm", {2, 48000});
  EXPECT_FALSE(d.device);
  EXPECT_EQ(d.failure, wave::AlsaOpenFailure::NoDevice);
  EXPECT_NE(d.reason.find("open: "), std::string::npos) << d.reason;
}
