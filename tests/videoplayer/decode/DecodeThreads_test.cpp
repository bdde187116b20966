#include "decode/DecodeThreads.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

TEST(DecodeThreads, CountGrowsWithThePictureAndStaysBelowTheCores) {
  const struct {
    uint32_t width, height, cores, threads;
  } cases[] = {
      {0, 0, 16, 1},       // size not known
      {640, 360, 16, 1},   // small pictures decode on one thread
      {1280, 720, 16, 1},  // the largest that does
      {1920, 1080, 16, 4}, // a quarter of a 1080p picture a thread
      {1920, 1080, 4, 3},
      {1920, 1080, 2, 1},  // one core left for the rest of the process
      {1920, 1080, 1, 1},
      {1281, 720, 16, 2},  // just above 720p
      {3840, 2160, 4, 3},
      {3840, 2160, 16, 8}, // the largest count
      {7680, 4320, 64, kMaxDecodeThreads},
      {65535, 65535, 4, 3}, // no overflow in the pixel count
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) +
                 " on " + std::to_string(c.cores));
    EXPECT_EQ(AutomaticDecodeThreads(c.width, c.height, c.cores), c.threads);
  }
}

TEST(DecodeThreads, RowMultithreadingOnlyWhereTooFewColumnsLeaveThreadsIdle) {
  const struct {
    uint32_t columns, threads;
    bool rowMt;
  } cases[] = {
      {1, 1, false}, // one thread: nothing to share
      {1, 4, true},  // one column would leave three threads idle
      {2, 3, true},
      {2, 2, false}, // a column a thread
      {3, 8, true},
      {4, 8, false}, // four columns carry the picture alone
      {8, 8, false},
      {16, 8, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::to_string(c.columns) + " columns, " + std::to_string(c.threads) + " threads");
    EXPECT_EQ(WantsVp9RowMultithreading(c.columns, c.threads), c.rowMt);
  }
}

TEST(DecodeThreads, OverrideTakesOnlyACountInRange) {
  const struct {
    const char *text;
    uint32_t threads;
  } cases[] = {
      {nullptr, 0},
      {"", 0},
      {"0", 0},
      {"1", 1},
      {"4", 4},
      {"8", 8},
      {"9", 0},
      {"-2", 0},
      {"3x", 0},
      {" ", 0},
      {"99999999999999999999", 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text ? c.text : "(null)");
    EXPECT_EQ(ParseDecodeThreads(c.text), c.threads);
  }
}

TEST(DecodeThreads, EnvironmentOverridesEverySize) {
  ASSERT_EQ(setenv("VP_DECODE_THREADS", "3", 1), 0);
  EXPECT_EQ(DecodeThreadsFor(320, 240), 3u);
  EXPECT_EQ(DecodeThreadsFor(7680, 4320), 3u);
  ASSERT_EQ(setenv("VP_DECODE_THREADS", "many", 1), 0);
  EXPECT_EQ(DecodeThreadsFor(320, 240), 1u);
  ASSERT_EQ(unsetenv("VP_DECODE_THREADS"), 0);
  EXPECT_EQ(DecodeThreadsFor(320, 240), 1u);
}

} // namespace
