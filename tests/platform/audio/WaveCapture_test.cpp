/*
 * Checks that the capture file holds, sample for sample, what was heard from the software devices
 * since the capture began. The playing tests run on a manual clock: they write buffers of known,
 * rising values, advance the clock and stop the capture before reading the file back. The samples
 * are then compared with a timeline worked out from the clock steps.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

#include "HostScopes.h"
#include "TestUtil.h"
#include "WaveTestBuffers.h"
#include "platform/audio/SoftwareWaveDevice.h"
#include "platform/audio/WaveDevice.h"

using vptest::PrepareAndWrite;
using vptest::ScopedManualClock;
using vptest::TestWaveBuffer;

namespace {

constexpr uint64_t kMs = 1000000;

struct Wav {
  uint16_t channels = 0;
  uint32_t rate = 0;
  uint32_t riffSize = 0;
  std::vector<int16_t> samples;
};

// A file shorter than the 44-byte header, or without its tags, gives an empty Wav, whose 0
// channels fail the caller's check. Both stored sizes are held against the real file length: the
// data size leaves out the whole header, the RIFF size only the first 8 bytes.
Wav ReadWav(const std::string& path) {
  const std::vector<unsigned char> bytes = vptest::ReadFile(path);
  Wav wav;
  if (bytes.size() < 44 || std::memcmp(bytes.data(), "RIFF", 4) || std::memcmp(bytes.data() + 8, "WAVEfmt ", 8) ||
      std::memcmp(bytes.data() + 36, "data", 4))
    return wav;
  // Little-endian, lowest byte first: the bytes 80 BB 00 00 give 0xBB80, a rate of 48000.
  auto le = [&](size_t at, int n) {
    uint32_t v = 0;
    for (int i = 0; i < n; ++i) v |= uint32_t(bytes[at + i]) << (8 * i);
    return v;
  };
  EXPECT_EQ(le(20, 2), 1u);   // PCM
  EXPECT_EQ(le(34, 2), 16u);  // bits
  wav.channels = static_cast<uint16_t>(le(22, 2));
  wav.rate = le(24, 4);
  wav.riffSize = le(4, 4);
  const uint32_t data = le(40, 4);
  EXPECT_EQ(data, bytes.size() - 44);
  EXPECT_EQ(wav.riffSize, bytes.size() - 8);
  wav.samples.resize(data / 2);
  std::memcpy(wav.samples.data(), bytes.data() + 44, wav.samples.size() * 2);
  return wav;
}

// The process id keeps test processes running side by side off each other's files.
std::string TempPath(const char* name) {
  return testing::TempDir() + "/" + name + "-" + std::to_string(getpid()) + ".wav";
}

}  // namespace

TEST(WaveCapture, SampleNIsWhatWasHeardAtStartPlusNOverRateWithSilenceInTheGaps) {
  ScopedManualClock clock(77 * kMs);
  const std::string path = TempPath("capture");
  ASSERT_TRUE(StartWaveCapture(path.c_str()));
  clock.Advance(100 * kMs);  // nothing plays: silence
  KivPtr<IWaveDevice> device = wave::OpenSoftwareWaveDevice({1, 48000}, nullptr);
  ASSERT_TRUE(device);
  // b goes on where a ends, so frame n of the two together has the value 1 + n, and a 0 can only
  // be silence.
  TestWaveBuffer a(4800, 1, 1), b(4800, 1, 4801);
  ASSERT_TRUE(PrepareAndWrite(*device, a));
  ASSERT_TRUE(PrepareAndWrite(*device, b));
  clock.Advance(50 * kMs);
  device->Pause();
  clock.Advance(50 * kMs);  // paused: silence
  device->Restart();
  clock.Advance(200 * kMs);  // the last 150 ms play, then it runs dry
  EXPECT_EQ(device->GetPosition(), 9600u);
  device.reset();
  clock.Advance(30 * kMs);  // closed: silence up to the stop
  StopWaveCapture();

  const Wav wav = ReadWav(path);
  EXPECT_EQ(wav.channels, 1u);
  EXPECT_EQ(wav.rate, 48000u);
  ASSERT_EQ(wav.samples.size(), 430u * 48);
  std::vector<int16_t> expected(430 * 48, 0);
  // At 48 frames per ms, the 100 ms before the writes put frame 0 at sample 4800. The pause comes
  // 50 ms later and lasts 50 ms, so frame 2400 is heard at 200 ms, sample 9600, and the last frame
  // at sample 16799.
  for (int n = 0; n < 2400; ++n) expected[4800 + n] = static_cast<int16_t>(1 + n);
  for (int n = 2400; n < 9600; ++n) expected[9600 + n - 2400] = static_cast<int16_t>(1 + n);
  // Stops at the first difference, as a shifted capture would otherwise report thousands.
  for (size_t i = 0; i < expected.size(); ++i)
    if (wav.samples[i] != expected[i]) {
      ADD_FAILURE() << "sample " << i << " is " << wav.samples[i] << ", not " << expected[i];
      break;
    }
  std::remove(path.c_str());
}

TEST(WaveCapture, TwoDevicesAtOnceAreMixedAndAnotherFormatIsLeftOut) {
  ScopedManualClock clock(5 * kMs);
  quill::host::ClearLog();
  const std::string path = TempPath("mix");
  // A device open before the capture began is captured too: the file takes
  // the format of the first device heard.
  KivPtr<IWaveDevice> first = wave::OpenSoftwareWaveDevice({2, 8000}, nullptr);
  ASSERT_TRUE(StartWaveCapture(path.c_str()));
  TestWaveBuffer a(80, 2, 100), b(40, 2, 1000), c(80, 1, 7);
  ASSERT_TRUE(PrepareAndWrite(*first, a));
  clock.Advance(5 * kMs);
  EXPECT_EQ(first->GetPosition(), 40u);
  KivPtr<IWaveDevice> second = wave::OpenSoftwareWaveDevice({2, 8000}, nullptr);
  KivPtr<IWaveDevice> other = wave::OpenSoftwareWaveDevice({1, 8000}, nullptr);
  ASSERT_TRUE(PrepareAndWrite(*second, b));
  ASSERT_TRUE(PrepareAndWrite(*other, c));
  clock.Advance(20 * kMs);
  for (IWaveDevice* d : {first.get(), second.get(), other.get()}) d->GetPosition();
  StopWaveCapture();

  const Wav wav = ReadWav(path);
  ASSERT_EQ(wav.channels, 2u);
  ASSERT_EQ(wav.samples.size(), 200u * 2);
  for (int n = 0; n < 200; ++n) {
    // b is written at 5 ms, frame 40, when a is half played, and both end at frame 80. Frame 40 is
    // thus 140 + 1000 = 1140; any share of the mono buffer c would break the sum.
    int expected = (n < 80 ? 100 + n : 0) + (n >= 40 && n < 80 ? 1000 + n - 40 : 0);
    ASSERT_EQ(wav.samples[2 * n], expected) << n;
    ASSERT_EQ(wav.samples[2 * n + 1], expected) << n;
  }
  int notCaptured = 0;
  for (const quill::LogLine& line : quill::host::LogLines())
    if (line.facility == "platform" && line.channel == "Audio" && line.text.find("is not captured") != std::string::npos)
      ++notCaptured;
  EXPECT_EQ(notCaptured, 1);
  std::remove(path.c_str());
}

TEST(WaveCapture, AFileThatCannotBeWrittenIsRefused) {
  EXPECT_FALSE(StartWaveCapture("/nonexistent-dir/x.wav"));
  StopWaveCapture();  // nothing to stop
}
