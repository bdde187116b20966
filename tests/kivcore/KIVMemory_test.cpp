/*
 * Exercises tagged allocation: objects made by KivNew and freed by KivDelete or KivPtr, and raw
 * bytes held by KivTrackedBuffer. The tests judge the result by the live blocks and bytes counted
 * for a tag, and a ScopedAllocationFailure makes requests for its tag fail while it is in scope.
 * Tests share some tags, so each must bring its count back to zero or a later one would count the
 * leftovers.
 */
#include "KIVMemory.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "HostScopes.h"

namespace {

// The counters are static and outlive every Probe, so a test that reads them sets them to zero
// first.
struct Probe {
  static int constructed;
  static int destroyed;
  int a;
  int b;
  Probe(int x, int y) : a(x), b(y) { ++constructed; }
  ~Probe() { ++destroyed; }
};
int Probe::constructed = 0;
int Probe::destroyed = 0;

struct Throws {
  explicit Throws(bool doThrow) {
    if (doThrow) throw std::runtime_error("constructor failed");
  }
};

struct BaseA {
  virtual ~BaseA() = default;
  int a = 1;
};
struct BaseB {
  virtual ~BaseB() = default;
  int b = 2;
};
// With two polymorphic bases, the BaseB part cannot start at the address of the whole object.
struct Both : BaseA, BaseB {
  char payload[32] = {};
};

}  // namespace

TEST(KivNew, ConstructsInATaggedBlockAndKivDeleteReturnsIt) {
  Probe::constructed = Probe::destroyed = 0;
  Probe* probe = KivNew(Probe, "KivMemoryTest/probe", 3, 4);
  ASSERT_NE(probe, nullptr);
  EXPECT_EQ(probe->a, 3);
  EXPECT_EQ(probe->b, 4);
  EXPECT_EQ(vptest::LiveBlocks("KivMemoryTest/probe"), 1u);
  EXPECT_EQ(vptest::LiveBytes("KivMemoryTest/probe"), sizeof(Probe));

  { KivPtr<Probe> owner(probe); }
  EXPECT_EQ(Probe::destroyed, 1);
  EXPECT_EQ(vptest::LiveBlocks("KivMemoryTest/probe"), 0u);
  KivDelete<Probe>(nullptr);  // ignored
}

// Null must come back before the constructor runs, since there is no memory to build a Probe in.
TEST(KivNew, AllocationFailureYieldsNullAndNoConstruction) {
  Probe::constructed = Probe::destroyed = 0;
  vptest::ScopedAllocationFailure failure("KivMemoryTest/probe");
  EXPECT_EQ(KivNew(Probe, "KivMemoryTest/probe", 1, 2), nullptr);
  EXPECT_EQ(Probe::constructed, 0);
}

TEST(KivNew, ThrowingConstructorReturnsTheBlock) {
  // The exception reaches the caller, who never gets a pointer to free, so KivNew itself has to
  // return the block.
  EXPECT_THROW(KivNew(Throws, "KivMemoryTest/throws", true), std::runtime_error);
  EXPECT_EQ(vptest::LiveBlocks("KivMemoryTest/throws"), 0u);
}

TEST(KivDelete, ThroughASecondaryBaseFreesTheWholeBlock) {
  Both* both = KivNew(Both, "KivMemoryTest/both");
  ASSERT_NE(both, nullptr);
  BaseB* second = both;
  ASSERT_NE(static_cast<void*>(second), static_cast<void*>(both));  // a real adjustment
  KivDelete(second);  // the host aborts on a pointer it did not hand out
  EXPECT_EQ(vptest::LiveBlocks("KivMemoryTest/both"), 0u);
}

TEST(KivTrackedBuffer, HoldsTheBytesItWasAskedFor) {
  KivTrackedBuffer buffer(100, "KivMemoryTest/buffer");
  ASSERT_NE(buffer.Data(), nullptr);
  EXPECT_EQ(buffer.Size(), 100u);
  EXPECT_EQ(vptest::LiveBytes("KivMemoryTest/buffer"), 100u);

  // The move hands over the block and leaves the source empty, so only one of the two frees it.
  KivTrackedBuffer moved(std::move(buffer));
  EXPECT_EQ(buffer.Data(), nullptr);
  EXPECT_EQ(buffer.Size(), 0u);
  EXPECT_EQ(moved.Size(), 100u);

  ASSERT_TRUE(moved.Allocate(10, "KivMemoryTest/buffer"));  // replaces, old block returned
  EXPECT_EQ(vptest::LiveBytes("KivMemoryTest/buffer"), 10u);
  moved.Free();
  EXPECT_EQ(vptest::LiveBlocks("KivMemoryTest/buffer"), 0u);
}

TEST(KivTrackedBuffer, FailedRequestLeavesSizeZero) {
  KivTrackedBuffer buffer(64, "KivMemoryTest/buffer");
  ASSERT_EQ(buffer.Size(), 64u);
  {
    vptest::ScopedAllocationFailure failure("KivMemoryTest/buffer");
    // A failed Allocate does not keep the old 64 bytes: the buffer ends up empty, not unchanged.
    EXPECT_FALSE(buffer.Allocate(128, "KivMemoryTest/buffer"));
    KivTrackedBuffer fresh(32, "KivMemoryTest/buffer");
    EXPECT_EQ(fresh.Data(), nullptr);
    EXPECT_EQ(fresh.Size(), 0u);
  }
  // The old contents are gone too: no stale size over a freed block.
  EXPECT_EQ(buffer.Data(), nullptr);
  EXPECT_EQ(buffer.Size(), 0u);
  EXPECT_EQ(vptest::LiveBlocks("KivMemoryTest/buffer"), 0u);
}
