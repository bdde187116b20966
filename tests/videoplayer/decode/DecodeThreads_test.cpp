#include "decode/DecodeThreads.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

TEST(DecodeThreads, CountGrowsWithThePictureAndStaysWithinHalfTheCores) {
  constexpr VideoCodec VP8 = VideoCodec::VP8, VP9 = VideoCodec::VP9;
  const struct {
    VideoCodec codec;
    uint32_t width, height, cores, threads;
  } cases[] = {
      {VP9, 0, 0, 16, 1},        // size not known
      {VP9, 1280, 720, 16, 1},   // below half a 1080p picture
      {VP9, 1920, 1080, 16, 2},  // a thread per half 1080p picture
      {VP9, 1920, 1088, 16, 2},  // as a 1080p stream codes it
      {VP9, 1920, 1080, 4, 2},
      {VP9, 1920, 1080, 3, 1},   // the other half of the cores is the game's
      {VP9, 1920, 1080, 1, 1},
      {VP9, 3840, 2160, 16, 8},
      {VP9, 3840, 2160, 4, 2},
      {VP9, 7680, 4320, 64, kMaxDecodeThreads},
      {VP8, 1920, 1080, 16, 1},  // its workers spin: a thread per 4K picture
      {VP8, 3840, 2160, 16, 1},
      {VP8, 3841, 2160, 16, 2},
      {VP8, 7680, 4320, 16, 4},
      {VP8, 7680, 4320, 2, 1},
      {VP8, 65535, 65535, 4, 2},  // no overflow in the pixel count
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.codec == VP8 ? "VP8 " : "VP9 ") + std::to_string(c.width) + "x" +
                 std::to_string(c.height) + " on " + std::to_string(c.cores));
    EXPECT_EQ(AutomaticDecodeThreads(c.codec, c.width, c.height, c.cores), c.threads);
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
  EXPECT_EQ(DecodeThreadsFor(VideoCodec::VP8, 320, 240), 3u);
  EXPECT_EQ(DecodeThreadsFor(VideoCodec::VP9, 7680, 4320), 3u);
  ASSERT_EQ(setenv("VP_DECODE_THREADS", "many", 1), 0);
  EXPECT_EQ(DecodeThreadsFor(VideoCodec::VP9, 320, 240), 1u);
  ASSERT_EQ(unsetenv("VP_DECODE_THREADS"), 0);
  EXPECT_EQ(DecodeThreadsFor(VideoCodec::VP9, 320, 240), 1u);
}

} // namespace
