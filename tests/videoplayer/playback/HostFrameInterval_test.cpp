/*
 * Ticks the estimator at chosen distances and compares the median it reports, which is absent
 * until three intervals have counted.
 */
#include "playback/HostFrameInterval.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace {

constexpr uint64_t kMs = 1000000;

TEST(HostFrameInterval, MedianOfRecentFramesIgnoringStallsAndRepeatedTicks) {
  struct Case {
    const char* name;
    std::vector<uint64_t> intervals;  // between successive ticks
    std::optional<uint64_t> estimate;
  };
  // The hitch case sorts to 16, 17, 17, 17, 200 ms, whose middle is 17. In the last case sixteen
  // intervals go in and the oldest drops out, leaving seven of 16 ms and eight of 33 ms, so the
  // middle one is 33.
  const Case cases[] = {
      {"no interval yet", {}, std::nullopt},
      {"two intervals are not enough", {16 * kMs, 16 * kMs}, std::nullopt},
      {"three", {16 * kMs, 17 * kMs, 16 * kMs}, 16 * kMs},
      {"a stall beyond 250 ms is not counted", {16 * kMs, 16 * kMs, 2000 * kMs}, std::nullopt},
      {"a hitch within 250 ms is outvoted", {17 * kMs, 17 * kMs, 200 * kMs, 17 * kMs, 16 * kMs}, 17 * kMs},
      {"a tick within 1 ms of the last is the same frame",
       {7 * kMs, kMs / 2, 7 * kMs - kMs / 2, 7 * kMs, 0, 7 * kMs}, 7 * kMs},
      // Only the last fifteen count: a host that slowed down is followed.
      {"the window moves on",
       {16 * kMs, 16 * kMs, 16 * kMs, 16 * kMs, 16 * kMs, 16 * kMs, 16 * kMs, 16 * kMs, 33 * kMs, 33 * kMs,
        33 * kMs, 33 * kMs, 33 * kMs, 33 * kMs, 33 * kMs, 33 * kMs},
       33 * kMs},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HostFrameInterval estimate;
    uint64_t now = 5000 * kMs;
    // This tick only sets the starting point: n intervals need n + 1 ticks.
    estimate.Tick(now);
    for (uint64_t interval : c.intervals) estimate.Tick(now += interval);
    EXPECT_EQ(estimate.Estimate(), c.estimate);
  }
}

}  // namespace
