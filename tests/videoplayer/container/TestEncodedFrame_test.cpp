/*
 * Checks a wrapper around one encoded frame: the same bytes answer index 0 and an index past the
 * count, and null data makes it a flush marker.
 */
#include "container/TestEncodedFrame.h"

#include <gtest/gtest.h>

namespace {

TEST(TestEncodedFrame, HandsOutItsOneFrameForAnyIndex) {
  const unsigned char bytes[] = {1, 2, 3};
  TestEncodedFrame frame(bytes, 3);
  EXPECT_FALSE(frame.IsFlushMarker());
  EXPECT_EQ(frame.GetFrameCount(), 1);
  EXPECT_EQ(frame.GetTimestamp(), 0);
  EXPECT_FALSE(frame.IsPreroll());
  // Index 5 lies past the count of 1 and must still give the very same pointer.
  for (int32_t index : {0, 5}) {
    const unsigned char* data = nullptr;
    uint32_t size = 0;
    EXPECT_TRUE(frame.GetFrame(index, &data, &size));
    EXPECT_EQ(data, bytes);
    EXPECT_EQ(size, 3u);
  }
  // Preset values that would show a write by the refused call.
  const unsigned char sentinel = 0;
  const unsigned char* data = &sentinel;
  uint32_t size = 77;
  EXPECT_FALSE(frame.GetAdditionalData(&data, &size));
  EXPECT_EQ(data, &sentinel);  // untouched
  EXPECT_EQ(size, 77u);
}

TEST(TestEncodedFrame, WithoutDataIsAFlushMarkerThatStillReportsOneFrame) {
  TestEncodedFrame frame(nullptr, 0);
  EXPECT_TRUE(frame.IsFlushMarker());
  EXPECT_EQ(frame.GetFrameCount(), 1);
}

}  // namespace
