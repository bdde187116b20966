/*
 * Checks an allocator that books a standard container's memory under a text tag. The tag has to
 * survive copying, assignment and rebinding to another element type, because containers allocate
 * through such copies.
 */
#include "TrackableContainer.h"

#include <gtest/gtest.h>

#include <map>
#include <new>
#include <string>
#include <vector>

#include "HostScopes.h"

TEST(TrackableContainer, ContainerMemoryIsTrackedUnderTheTag) {
  {
    std::vector<int, TrackableContainer<int>> values(TrackableContainer<int>("TrackableTest/values"));
    // Reserving once up front gives a single block of exactly ten ints; growing by push_back could
    // pass through several sizes.
    values.reserve(10);
    EXPECT_EQ(vptest::LiveBlocks("TrackableTest/values"), 1u);
    EXPECT_EQ(vptest::LiveBytes("TrackableTest/values"), 10 * sizeof(int));
  }
  EXPECT_EQ(vptest::LiveBlocks("TrackableTest/values"), 0u);
}

TEST(TrackableContainer, RebindingForNodesKeepsTheTag) {
  using Alloc = TrackableContainer<std::pair<const int, int>>;
  {
    // The map allocates tree nodes, not bare pairs, so it rebinds the allocator to its node type.
    // Two keys make two nodes, hence two blocks under the tag.
    std::map<int, int, std::less<int>, Alloc> map{Alloc("TrackableTest/map")};
    map[1] = 1;
    map[2] = 2;
    EXPECT_EQ(vptest::LiveBlocks("TrackableTest/map"), 2u);
  }
  EXPECT_EQ(vptest::LiveBlocks("TrackableTest/map"), 0u);
}

TEST(TrackableContainer, TagIsCopiedAndTruncatedTo63Characters) {
  std::string built = "TrackableTest/built";
  TrackableContainer<int> original(built.c_str());
  built.assign("overwritten");  // the allocator holds its own text
  EXPECT_STREQ(original.Tag(), "TrackableTest/built");

  TrackableContainer<int> copy(original);
  TrackableContainer<char> rebound(original);
  EXPECT_STREQ(copy.Tag(), "TrackableTest/built");
  EXPECT_STREQ(rebound.Tag(), "TrackableTest/built");

  const std::string exact(63, 'x');
  // 65 characters, of which the first 63 are kept, so the result equals the tag that just fits.
  const std::string longer = exact + "yz";
  EXPECT_EQ(std::string(TrackableContainer<int>(exact.c_str()).Tag()), exact);
  EXPECT_EQ(std::string(TrackableContainer<int>(longer.c_str()).Tag()), exact);
  EXPECT_STREQ(TrackableContainer<int>(nullptr).Tag(), "");

  TrackableContainer<int> assigned("other");
  assigned = original;
  EXPECT_STREQ(assigned.Tag(), "TrackableTest/built");
  TrackableContainer<int>& self = assigned;
  assigned = self;  // self-assignment keeps the tag
  EXPECT_STREQ(assigned.Tag(), "TrackableTest/built");
}

TEST(TrackableContainer, FailedAllocationThrowsBadAlloc) {
  std::vector<int, TrackableContainer<int>> values(TrackableContainer<int>("TrackableTest/failing"));
  // Armed after the vector is built, so the request made by reserve is the one that fails.
  // Containers expect an exception here, not a null pointer.
  vptest::ScopedAllocationFailure failure("TrackableTest/failing");
  EXPECT_THROW(values.reserve(4), std::bad_alloc);
  EXPECT_TRUE(values.empty());
}
