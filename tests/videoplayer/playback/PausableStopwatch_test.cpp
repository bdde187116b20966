/*
 * Checks that the stopwatch adds up host time only while it is started and its pause count is
 * zero. Time passes only through clock.Advance, so the expected readings are exact. Pauses are
 * counted apart from starting: they can come before Start and they outlast a restart.
 */
#include "playback/PausableStopwatch.h"

#include <gtest/gtest.h>

#include "HostScopes.h"

namespace {

// The host clock ticks in nanoseconds; the manual clock moves only when told.
constexpr uint64_t kMs = 1000000;
constexpr uint64_t kSecond = 1000000000;

class PausableStopwatchTest : public ::testing::Test {
 protected:
  // Declared before the stopwatch, so the manual clock is in place before watch is constructed and
  // is removed only after watch is gone.
  vptest::ScopedManualClock clock;
  PausableStopwatch watch;
};

TEST_F(PausableStopwatchTest, NotStarted_ReadsZeroWhateverIsPausedOrResumed) {
  clock.Advance(5 * kSecond);
  EXPECT_EQ(watch.ElapsedNs(), 0u);
  watch.Pause();
  clock.Advance(kSecond);
  watch.Resume();
  clock.Advance(kSecond);
  EXPECT_FALSE(watch.IsStarted());
  EXPECT_EQ(watch.ElapsedNs(), 0u);
}

TEST_F(PausableStopwatchTest, Running_PauseFreezesAndResumeGoesOn) {
  watch.Start();
  clock.Advance(1500 * kMs);
  EXPECT_EQ(watch.ElapsedNs(), 1500 * kMs);
  watch.Pause();
  clock.Advance(5 * kSecond);
  EXPECT_EQ(watch.ElapsedNs(), 1500 * kMs);
  watch.Resume();
  clock.Advance(500 * kMs);
  EXPECT_EQ(watch.ElapsedNs(), 2 * kSecond);
}

TEST_F(PausableStopwatchTest, Paused_CountedPausesNeedAsManyResumes) {
  watch.Start();
  clock.Advance(kSecond);
  watch.Pause();
  watch.Pause();
  watch.Resume();
  clock.Advance(kSecond);
  EXPECT_EQ(watch.PauseCount(), 1);
  EXPECT_EQ(watch.ElapsedNs(), kSecond);
  watch.Resume();
  clock.Advance(kSecond);
  EXPECT_EQ(watch.ElapsedNs(), 2 * kSecond);
}

TEST_F(PausableStopwatchTest, Paused_StartRestartsFromZeroAndStaysPaused) {
  watch.Start();
  clock.Advance(3 * kSecond);
  watch.Pause();
  // The restart drops the three seconds already counted but not the pause, so the next second adds
  // nothing until Resume.
  watch.Start();
  clock.Advance(kSecond);
  EXPECT_EQ(watch.ElapsedNs(), 0u);
  EXPECT_EQ(watch.PauseCount(), 1);
  watch.Resume();
  clock.Advance(250 * kMs);
  EXPECT_EQ(watch.ElapsedNs(), 250 * kMs);
}

TEST_F(PausableStopwatchTest, NotStarted_PauseBeforeStartHoldsTheFirstRun) {
  // The controller pauses its clock before it is first started; the start
  // must not run it, only the matching resume.
  watch.Pause();
  clock.Advance(kSecond);
  watch.Start();
  clock.Advance(kSecond);
  EXPECT_EQ(watch.ElapsedNs(), 0u);
  watch.Resume();
  clock.Advance(kSecond);
  EXPECT_EQ(watch.ElapsedNs(), kSecond);
}

TEST_F(PausableStopwatchTest, Running_ResumeWithoutPauseNeverLetsPauseBeLost) {
  watch.Start();
  // If this took the count to -1, the Pause below would only bring it back to 0, and the watch
  // would run on to two seconds.
  watch.Resume();
  EXPECT_EQ(watch.PauseCount(), 0);
  clock.Advance(kSecond);
  watch.Pause();
  clock.Advance(kSecond);
  EXPECT_EQ(watch.ElapsedNs(), kSecond);
}

TEST_F(PausableStopwatchTest, Running_ResolutionIsOneMicrosecondTruncated) {
  watch.Start();
  clock.Advance(999);
  EXPECT_EQ(watch.ElapsedNs(), 0u);
  // The total is now 1999 ns, which truncates to 1000; rounding to the nearest microsecond would
  // give 2000.
  clock.Advance(1000);
  EXPECT_EQ(watch.ElapsedNs(), 1000u);
}

TEST_F(PausableStopwatchTest, Running_TenHoursDoNotOverflow) {
  // Ten hours of nanosecond ticks times 1e6 exceed 64 bits.
  watch.Start();
  // 36000 s is 3.6e13 ns, and times 1e6 that is 3.6e19, above the 64-bit limit of about 1.8e19.
  clock.Advance(36000 * kSecond);
  EXPECT_EQ(watch.ElapsedNs(), 36000 * kSecond);
}

}  // namespace
