/*
 * Pins down where a stream over a byte range in memory can be positioned, how reads end at its
 * last byte, and how a busy stream holds its caller back.
 */
#include "container/TestMemoryStream.h"

#include <gtest/gtest.h>

#include <atomic>
#include <numeric>
#include <thread>
#include <vector>

#include "TestUtil.h"

namespace {

// Byte i has the value i (modulo 256), so a byte read back tells its own position.
std::vector<unsigned char> Bytes(size_t n) {
  std::vector<unsigned char> bytes(n);
  std::iota(bytes.begin(), bytes.end(), 0);
  return bytes;
}

TEST(TestMemoryStream, SeekTargetsAndTheirLimits) {
  const std::vector<unsigned char> bytes = Bytes(100);
  struct Case {
    const char* name;
    int32_t start, offset, origin;
    int32_t result;  // -1: refused, position stays at start
  };
  // Origin 2 counts backwards from the end: offset 1 of 100 bytes gives 99, and 101 would give -1,
  // which is refused. Seek accepts positions 0 to 99 only.
  const Case cases[] = {
      {"from start", 0, 10, 0, 10},
      {"to the first byte", 50, 0, 0, 0},
      {"from current", 20, 5, 1, 25},
      {"back from current", 20, -5, 1, 15},
      {"last byte from the end", 0, 1, 2, 99},
      {"the end itself", 0, 0, 2, -1},
      {"past the end", 0, 100, 0, -1},
      {"before the start", 30, -31, 1, -1},
      {"negative from start", 30, -1, 0, -1},
      {"before the start from the end", 30, 101, 2, -1},
      {"unknown origin", 30, 0, 3, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestMemoryStream stream(bytes.data(), bytes.data() + bytes.size());
    ASSERT_EQ(stream.Seek(c.start, 0), c.start);
    EXPECT_EQ(stream.Seek(c.offset, c.origin), c.result);
    EXPECT_EQ(stream.Tell(), c.result < 0 ? c.start : c.result);
  }
}

TEST(TestMemoryStream, ReadStopsAtTheEndAndIsReadOnly) {
  const std::vector<unsigned char> bytes = Bytes(100);
  TestMemoryStream stream(bytes.data(), bytes.data() + bytes.size());
  EXPECT_EQ(stream.GetSize(), 100);
  ASSERT_EQ(stream.Seek(60, 0), 60);
  unsigned char buffer[100] = {};
  // From 60 only 40 bytes are left, so the count comes back short.
  EXPECT_EQ(stream.Read(buffer, 100), 40);
  EXPECT_EQ(buffer[0], 60);
  EXPECT_EQ(buffer[39], 99);
  EXPECT_EQ(stream.Read(buffer, 100), 0);
  // Reading can reach position 100, which Seek refuses as a target.
  EXPECT_EQ(stream.Tell(), 100);
  EXPECT_EQ(stream.Write(buffer, 1), -1);
}

TEST(TestMemoryStream, BusyStreamHoldsEveryOperationUntilCleared) {
  const std::vector<unsigned char> bytes = Bytes(10);
  TestMemoryStream stream(bytes.data(), bytes.data() + bytes.size());
  stream.SetBusy();
  // -2 means that Tell has not returned yet; the new stream's position is 0.
  std::atomic<int32_t> told{-2};
  std::thread reader([&] { told.store(stream.Tell()); });
  // Still waiting after a while: the busy stream has no data yet.
  EXPECT_FALSE(vptest::WaitUntil([&] { return told.load() != -2; }, std::chrono::milliseconds(50)));
  stream.ClearBusy();
  EXPECT_TRUE(vptest::WaitUntil([&] { return told.load() == 0; }));
  reader.join();
}

}  // namespace
