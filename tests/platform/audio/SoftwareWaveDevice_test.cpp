#include "platform/audio/SoftwareWaveDevice.h"

#include <gtest/gtest.h>

#include <atomic>

#include "HostScopes.h"
#include "TestUtil.h"
#include "WaveTestBuffers.h"

using vptest::PrepareAndWrite;
using vptest::ScopedManualClock;
using vptest::TestWaveBuffer;

namespace {

constexpr uint64_t kMs = 1000000;  // host ticks are nanoseconds

struct Device {
  explicit Device(WaveFormat format) {
    device = wave::OpenSoftwareWaveDevice(format, [this] { callbacks.fetch_add(1); });
  }
  std::atomic<int> callbacks{0};
  KivPtr<IWaveDevice> device;
};

}  // namespace

TEST(SoftwareWaveDevice, PositionFollowsTheClockToTheSampleAndBuffersTurnDoneAtTheirLastSample) {
  struct Step {
    uint64_t atMs;  // host time since the writes
    uint64_t position;
    bool firstDone, secondDone;
  };
  struct Case {
    uint32_t rate;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {48000, {{0, 0, false, false}, {1, 48, false, false}, {99, 4752, false, false}, {100, 4800, true, false},
               {150, 7200, true, false}, {200, 9600, true, true}, {500, 9600, true, true}}},
      // 44.1 frames per millisecond: the position is the frame being heard,
      // never a frame ahead.
      {44100, {{1, 44, false, false}, {3, 132, false, false}, {10, 441, false, false}, {109, 4806, true, false},
               {300, 9600, true, true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rate);
    ScopedManualClock clock(5000 * kMs);
    Device d({2, c.rate});
    ASSERT_TRUE(d.device);
    EXPECT_STREQ(d.device->GetName(), "software");
    TestWaveBuffer first(4800, 2), second(4800, 2);
    ASSERT_TRUE(PrepareAndWrite(*d.device, first));
    ASSERT_TRUE(PrepareAndWrite(*d.device, second));
    uint64_t now = 0;
    for (const Step& step : c.steps) {
      SCOPED_TRACE(step.atMs);
      clock.Advance((step.atMs - now) * kMs);
      now = step.atMs;
      EXPECT_EQ(d.device->GetPosition(), step.position);
      EXPECT_EQ(first.Done(), step.firstDone);
      EXPECT_EQ(second.Done(), step.secondDone);
      EXPECT_EQ(first.Queued(), !step.firstDone);
    }
    // After running dry, a new buffer plays from the time of its write.
    TestWaveBuffer third(480, 2);
    ASSERT_TRUE(PrepareAndWrite(*d.device, third));
    EXPECT_EQ(d.device->GetPosition(), 9600u);
    clock.Advance(5 * kMs);
    EXPECT_EQ(d.device->GetPosition(), 9600u + c.rate / 200);
    EXPECT_TRUE(vptest::WaitUntil([&] { return d.callbacks.load() == 2; }));
    clock.Advance(10 * kMs);
    EXPECT_EQ(d.device->GetPosition(), 10080u);
    EXPECT_TRUE(third.Done());
    for (TestWaveBuffer* b : {&first, &second, &third}) EXPECT_EQ(d.device->Unprepare(&b->buffer), WaveResult::Ok);
  }
}

TEST(SoftwareWaveDevice, ItsThreadMarksBuffersDoneAsTheClockPasses) {
  {
    // Manual clock: an advance alone, with no call of the device, brings the
    // done flag and the callback.
    ScopedManualClock clock;
    Device d({1, 8000});
    TestWaveBuffer b(80, 1);
    ASSERT_TRUE(PrepareAndWrite(*d.device, b));
    clock.Advance(9 * kMs);
    clock.Advance(1 * kMs);
    EXPECT_TRUE(vptest::WaitUntil([&] { return d.callbacks.load() == 1; }));
    EXPECT_TRUE(b.Done());
    EXPECT_EQ(d.device->Unprepare(&b.buffer), WaveResult::Ok);
  }
  {
    // Real clock: the thread sleeps until the buffer's end.
    Device d({2, 48000});
    TestWaveBuffer b(960, 2);  // 20 ms
    ASSERT_TRUE(PrepareAndWrite(*d.device, b));
    EXPECT_TRUE(vptest::WaitUntil([&] { return d.callbacks.load() == 1; }));
    EXPECT_TRUE(b.Done());
    EXPECT_EQ(d.device->GetPosition(), 960u);
    EXPECT_EQ(d.device->Unprepare(&b.buffer), WaveResult::Ok);
  }
}

TEST(SoftwareWaveDevice, PauseHoldsThePositionRestartPlaysOnResetEmptiesIt) {
  ScopedManualClock clock;
  Device d({2, 48000});
  TestWaveBuffer a(4800, 2), b(4800, 2);
  ASSERT_TRUE(PrepareAndWrite(*d.device, a));
  ASSERT_TRUE(PrepareAndWrite(*d.device, b));
  clock.Advance(25 * kMs);
  d.device->Pause();
  d.device->Pause();  // not counted
  clock.Advance(1000 * kMs);
  EXPECT_EQ(d.device->GetPosition(), 1200u);
  EXPECT_FALSE(a.Done());
  d.device->Restart();
  clock.Advance(75 * kMs);
  EXPECT_EQ(d.device->GetPosition(), 4800u);
  EXPECT_TRUE(a.Done());

  d.device->Pause();
  d.device->Reset();  // marks what is queued done, back to 0, still paused
  EXPECT_TRUE(b.Done());
  EXPECT_FALSE(b.Queued());
  EXPECT_EQ(d.device->GetPosition(), 0u);
  TestWaveBuffer c(480, 2);
  ASSERT_TRUE(PrepareAndWrite(*d.device, c));
  clock.Advance(100 * kMs);
  EXPECT_EQ(d.device->GetPosition(), 0u);
  d.device->Restart();
  clock.Advance(5 * kMs);
  EXPECT_EQ(d.device->GetPosition(), 240u);
  EXPECT_TRUE(vptest::WaitUntil([&] { return d.callbacks.load() == 2; }));  // a, and b by the reset
  d.device->Reset();
  EXPECT_TRUE(vptest::WaitUntil([&] { return d.callbacks.load() == 3; }));
  for (TestWaveBuffer* x : {&a, &b, &c}) EXPECT_EQ(d.device->Unprepare(&x->buffer), WaveResult::Ok);
}

TEST(SoftwareWaveDevice, BufferRulesOfPrepareWriteAndUnprepare) {
  ScopedManualClock clock;
  Device d({1, 1000});
  TestWaveBuffer b(10, 1), unprepared(10, 1), empty(0, 1);
  EXPECT_EQ(d.device->Write(&unprepared.buffer), WaveResult::Failed);
  ASSERT_TRUE(PrepareAndWrite(*d.device, b));
  EXPECT_EQ(b.buffer.flags.load(), kWaveBufferPrepared | kWaveBufferQueued);
  EXPECT_EQ(d.device->Write(&b.buffer), WaveResult::Failed);  // already queued
  EXPECT_EQ(d.device->Unprepare(&b.buffer), WaveResult::StillPlaying);
  // Written behind a playing buffer, a buffer of no frames turns done when
  // the one before it has been heard.
  ASSERT_TRUE(PrepareAndWrite(*d.device, empty));
  EXPECT_FALSE(empty.Done());
  clock.Advance(9 * kMs);
  EXPECT_EQ(d.device->Unprepare(&b.buffer), WaveResult::StillPlaying);
  clock.Advance(1 * kMs);
  EXPECT_EQ(d.device->Unprepare(&b.buffer), WaveResult::Ok);  // heard to its end by now
  EXPECT_EQ(b.buffer.flags.load(), kWaveBufferDone);
  EXPECT_TRUE(empty.Done());
  EXPECT_EQ(d.device->Unprepare(&empty.buffer), WaveResult::Ok);
  // Done buffers can be prepared and written again.
  ASSERT_TRUE(PrepareAndWrite(*d.device, b));
  EXPECT_FALSE(b.Done());
  d.device.reset();  // closing marks it done
  EXPECT_TRUE(b.Done());
}

TEST(SoftwareWaveDevice, PlaysOnlyFormatsWithinItsRange) {
  const struct {
    WaveFormat format;
    bool plays;
  } cases[] = {{{1, 8000}, true}, {{8, 768000}, true}, {{0, 48000}, false}, {{9, 48000}, false}, {{2, 0}, false},
               {{2, 768001}, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.format.channels << " x " << c.format.sampleRate);
    EXPECT_EQ(wave::OpenSoftwareWaveDevice(c.format, nullptr) != nullptr, c.plays);
  }
}
