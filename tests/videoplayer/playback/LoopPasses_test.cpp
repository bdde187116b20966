#include "playback/LoopPasses.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

constexpr int64_t kS = 1000000000;

TEST(LoopPassesTest, PassAndTimeInPassAlongTheClock) {
  struct Case {
    int64_t passNs;
    int64_t clockNs;
    uint64_t pass;
    int64_t inPass;
  } cases[] = {
      {2 * kS, 0, 0, 0},
      {2 * kS, 2 * kS - 1, 0, 2 * kS - 1},
      {2 * kS, 2 * kS, 1, 0},  // a pass's first time is its own
      {2 * kS, 13 * kS + 7, 6, kS + 7},
      {2 * kS, INT64_MAX, INT64_MAX / (2 * kS), INT64_MAX % (2 * kS)},
      {0, 13 * kS, 0, 13 * kS},   // no duration: one pass, the clock as it is
      {-kS, 13 * kS, 0, 13 * kS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "pass " << c.passNs << " clock " << c.clockNs);
    LoopPasses passes;
    passes.SetPassLength(c.passNs);
    EXPECT_EQ(passes.PassAt(c.clockNs), c.pass);
    EXPECT_EQ(passes.TimeInPass(c.clockNs), c.inPass);
  }
}

TEST(LoopPassesTest, ObserveCountsEachPassEndedAndNeverGoesBack) {
  LoopPasses passes;
  passes.SetPassLength(2 * kS);
  EXPECT_EQ(passes.Observe(kS), 0u);
  EXPECT_EQ(passes.Observe(2 * kS + 5), 1u);
  EXPECT_EQ(passes.Observe(2 * kS + 9), 0u);
  // A clock read a little behind the pass it was seen in stays in it, at
  // the pass's start.
  EXPECT_EQ(passes.Observe(2 * kS - 3), 0u);
  EXPECT_EQ(passes.PassAt(2 * kS - 3), 1u);
  EXPECT_EQ(passes.TimeInPass(2 * kS - 3), 0);
  // A host frame long enough for two seams: both ended.
  EXPECT_EQ(passes.Observe(6 * kS + 1), 2u);
}

TEST(LoopPassesTest, SeeksLandInThePassBeingPlayed) {
  LoopPasses passes;
  passes.SetPassLength(2 * kS);
  passes.Observe(6 * kS + kS / 2);  // pass 3
  EXPECT_EQ(passes.SeekTarget(6 * kS + kS / 2, kS), 7 * kS);
  EXPECT_EQ(passes.SeekTarget(6 * kS + kS / 2, 5 * kS), 7 * kS);  // wrapped: no pass skipped
  EXPECT_EQ(passes.SeekTarget(6 * kS + kS / 2, -kS), 6 * kS);
  // A seek on the clock's time line (a replay) moves to its pass, earlier too.
  passes.Seeked(0);
  EXPECT_EQ(passes.PassAt(0), 0u);
  EXPECT_EQ(passes.Observe(kS), 0u);

  LoopPasses unlooped;
  EXPECT_EQ(unlooped.SeekTarget(kS, 5 * kS), 5 * kS);
}

}  // namespace
