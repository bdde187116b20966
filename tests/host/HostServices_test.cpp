/*
 * Exercises the process-wide services of the host layer: the tracked heap, mutex registry,
 * statistics, log, zones, clock and per-frame event list. A test acts through the KIV and QuOS
 * calls and then reads the outcome back through the query functions of quill::host. That state is
 * shared by the whole process, so tests compare with a value read beforehand, use names of their
 * own or clear the state first. Scoped helpers turn failure injection and the manual clock on for
 * one block and off at its end. The event tests share a fixture that takes its receivers off the
 * list again.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "HostScopes.h"
#include "KivHost.h"
#include "KivLog.h"
#include "KivMutex.h"
#include "KivStatistics.h"
#include "quill/HostTestFace.h"
#include "quill/QuOS.h"

using quill::host::TrackedBlocks;

TEST(HostTrackedHeap, CountsLiveBlocksAndBytesByTag) {
  // The totals cover the whole process, so the checks below look at the growth since this point
  // and not at absolute numbers.
  const quill::TrackedUsage totalBefore = quill::host::TrackedTotal();
  const uint64_t allocationsBefore = quill::host::AllocationCount();

  // Two blocks share a tag and the third asks for no bytes: the block count must grow by 3 and the
  // byte count by 10 + 20 + 0 = 30.
  void* a = KIVMallocWithTracking(10, "HostTest/a", __FILE__, __LINE__);
  void* b = KIVMallocWithTracking(20, "HostTest/a", __FILE__, __LINE__);
  void* c = KIVMallocWithTracking(0, "HostTest/c", __FILE__, __LINE__);
  ASSERT_TRUE(a && b && c);
  EXPECT_NE(a, c);  // a zero-size block is still a block of its own
  // The report is a snapshot. It has to be fetched again after the frees to show their effect.
  auto blocks = TrackedBlocks();
  EXPECT_EQ(blocks["HostTest/a"].count, 2u);
  EXPECT_EQ(blocks["HostTest/a"].bytes, 30u);
  EXPECT_EQ(blocks["HostTest/c"].count, 1u);
  EXPECT_EQ(blocks["HostTest/c"].bytes, 0u);
  EXPECT_EQ(quill::host::TrackedTotal().count, totalBefore.count + 3);
  EXPECT_EQ(quill::host::TrackedTotal().bytes, totalBefore.bytes + 30);
  EXPECT_EQ(quill::host::AllocationCount(), allocationsBefore + 3);

  KIVFreeWithTracking(a);
  // A free gets no tag or size, so the heap must know both from the block: dropping the 10-byte
  // one leaves one block of 20 bytes.
  EXPECT_EQ(vptest::LiveBlocks("HostTest/a"), 1u);
  EXPECT_EQ(vptest::LiveBytes("HostTest/a"), 20u);
  KIVFreeWithTracking(b);
  KIVFreeWithTracking(c);
  // Freeing null is accepted and counts as nothing, or the totals at the end would not match.
  KIVFreeWithTracking(nullptr);
  // Tags without live blocks drop out of the report.
  blocks = TrackedBlocks();
  // count() is used here because operator[] would insert an empty entry for a missing tag and hide
  // whether it was reported.
  EXPECT_EQ(blocks.count("HostTest/a"), 0u);
  EXPECT_EQ(blocks.count("HostTest/c"), 0u);
  EXPECT_EQ(quill::host::TrackedTotal().count, totalBefore.count);
  EXPECT_EQ(quill::host::TrackedTotal().bytes, totalBefore.bytes);
}

TEST(HostTrackedHeap, TagIsCopied) {
  std::string tag = "HostTest/built";
  void* block = KIVMallocWithTracking(4, tag.c_str(), __FILE__, __LINE__);
  // The string's own text changes while the block is live. A heap that kept only the pointer could
  // no longer report the block under its first name.
  tag.assign("HostTest/changed");
  EXPECT_EQ(vptest::LiveBlocks("HostTest/built"), 1u);
  KIVFreeWithTracking(block);
  EXPECT_EQ(vptest::LiveBlocks("HostTest/built"), 0u);
}

TEST(HostTrackedHeap, FailureInjectionPicksByExactTagOrPredicate) {
  {
    vptest::ScopedAllocationFailure failure("HostTest/fail");
    EXPECT_EQ(KIVMallocWithTracking(8, "HostTest/fail", __FILE__, __LINE__), nullptr);
    // The injected tag is a prefix of this one, which must not be enough to refuse the request.
    void* other = KIVMallocWithTracking(8, "HostTest/fail/longer", __FILE__, __LINE__);
    EXPECT_NE(other, nullptr);
    KIVFreeWithTracking(other);
  }
  {
    // The predicate form sees the requested size too. The limit is strict: 101 bytes are refused
    // and 100 are served.
    vptest::ScopedAllocationFailure failure([](const char*, size_t size) { return size > 100; });
    const uint64_t allocationsBefore = quill::host::AllocationCount();
    EXPECT_EQ(KIVMallocWithTracking(101, "HostTest/big", __FILE__, __LINE__), nullptr);
    EXPECT_EQ(quill::host::AllocationCount(), allocationsBefore);  // a refusal is no allocation
    void* small = KIVMallocWithTracking(100, "HostTest/big", __FILE__, __LINE__);
    EXPECT_NE(small, nullptr);
    KIVFreeWithTracking(small);
  }
  void* after = KIVMallocWithTracking(8, "HostTest/fail", __FILE__, __LINE__);
  EXPECT_NE(after, nullptr);  // injection is off again
  KIVFreeWithTracking(after);
}

TEST(HostTrackedHeap, FailsTheNthRequestOnceAndCountsRequests) {
  std::vector<void*> served;
  {
    // The count starts at 1, so the third request is the one with i == 2. The requests with i == 3
    // and 4 are served again, which shows that the failure happens once.
    vptest::ScopedAllocationFailure failure(vptest::NthAllocation{3});
    for (int i = 0; i < 5; ++i) {
      // A tag of its own for each request lets FailedAllocationTag() tell which one was refused.
      const std::string tag = "HostTest/nth" + std::to_string(i);
      void* block = KIVMallocWithTracking(8, tag.c_str(), __FILE__, __LINE__);
      EXPECT_EQ(block == nullptr, i == 2) << i;
      if (block) served.push_back(block);
      // The tag is empty until the failure and then stays, although later requests succeed.
      EXPECT_EQ(quill::host::FailedAllocationTag(), i >= 2 ? "HostTest/nth2" : "") << i;
    }
    EXPECT_EQ(quill::host::AllocationsSinceArmed(), 5u);  // the failed one included
    quill::host::FailNthAllocation(1);  // arming again starts the count afresh
    EXPECT_EQ(quill::host::FailedAllocationTag(), "");
    EXPECT_EQ(KIVMallocWithTracking(8, "HostTest/again", __FILE__, __LINE__), nullptr);
    EXPECT_EQ(quill::host::FailedAllocationTag(), "HostTest/again");
  }
  void* after = KIVMallocWithTracking(8, "HostTest/nth", __FILE__, __LINE__);
  EXPECT_NE(after, nullptr);
  served.push_back(after);
  for (void* block : served) KIVFreeWithTracking(block);
}

TEST(HostTrackedHeapDeathTest, FreeingAnUntrackedBlockAborts) {
  // In this style the child process runs the test binary anew up to the death statement instead of
  // continuing from a plain fork, which matters when other threads may exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The address of a static variable is valid but never came from the tracked heap.
  static int notTracked;
  EXPECT_DEATH(KIVFreeWithTracking(&notTracked), "not a tracked block");
}

TEST(HostMutexRegistry, ListsOwnerMemberPairsOfLiveMutexes) {
  using Names = std::pair<std::string, std::string>;
  // Fetches the registry anew on each call, so the same check works for live mutexes and, after
  // their scope, for destroyed ones.
  auto has = [](const Names& names) {
    auto all = quill::host::RegisteredMutexes();
    return std::find(all.begin(), all.end(), names) != all.end();
  };
  {
    KivMutex a("HostTestOwner", "m_first");
    KivMutex b("HostTestOwner", "m_second", 100);
    EXPECT_TRUE(has({"HostTestOwner", "m_first"}));
    EXPECT_TRUE(has({"HostTestOwner", "m_second"}));
  }
  EXPECT_FALSE(has({"HostTestOwner", "m_first"}));
  EXPECT_FALSE(has({"HostTestOwner", "m_second"}));
}

TEST(HostStatistics, EntriesRegisterAndSumTheirRecords) {
  // Time moves only through Advance() here, which makes the stopwatch sums exact.
  vptest::ScopedManualClock clock(5000);
  {
    // Entries register when constructed and leave the registry when destroyed. The inner scope
    // ends their life before the last two checks.
    KivStaticStatisticsEntry counter("HostTest/counter", true, KivStatisticsType_Counter, "a counter");
    KivStaticStatisticsEntry timer("HostTest/timer", false, KivStatisticsType_Timer, "a timer");
    auto stats = quill::host::Statistics();
    // Asserted first because the operator[] calls below would create a missing entry.
    ASSERT_EQ(stats.count("HostTest/counter"), 1u);
    EXPECT_EQ(stats["HostTest/counter"].description, "a counter");
    EXPECT_EQ(stats["HostTest/counter"].type, 0);
    EXPECT_TRUE(stats["HostTest/counter"].flag);
    EXPECT_EQ(stats["HostTest/timer"].type, 3);
    EXPECT_FALSE(stats["HostTest/timer"].flag);
    EXPECT_EQ(stats["HostTest/counter"].samples, 0u);

    // A negative amount is a sample like any other: 250 - 50 gives a total of 200 from 2 samples.
    counter.Add(250);
    counter.Add(-50);
    {
      // The stopwatch records the elapsed time when its block ends, so the two blocks add 1234 + 6
      // = 1240 as two samples.
      KivStatisticsStopwatch watch(&timer);
      clock.Advance(1234);
    }
    {
      KivStatisticsStopwatch watch(&timer);
      clock.Advance(6);
    }
    stats = quill::host::Statistics();
    EXPECT_EQ(stats["HostTest/counter"].total, 200);
    EXPECT_EQ(stats["HostTest/counter"].samples, 2u);
    EXPECT_EQ(stats["HostTest/timer"].total, 1240);
    EXPECT_EQ(stats["HostTest/timer"].samples, 2u);

    // Clears totals and sample counts but keeps the entries themselves.
    quill::host::ResetStatisticsTotals();
    stats = quill::host::Statistics();
    EXPECT_EQ(stats["HostTest/counter"].total, 0);
    EXPECT_EQ(stats["HostTest/counter"].samples, 0u);
    EXPECT_EQ(stats["HostTest/counter"].description, "a counter");  // registration stays
  }
  EXPECT_EQ(quill::host::Statistics().count("HostTest/counter"), 0u);
  EXPECT_EQ(quill::host::Statistics().count("HostTest/timer"), 0u);
}

TEST(HostLog, CapturesFacilityChannelTypeAndText) {
  // The log may hold lines from earlier work, and the test expects exactly two.
  quill::host::ClearLog();
  KivLogLine("VideoController: a line");
  // Facility and channel of the second line come from this struct, while KivLogLine uses its own
  // fixed pair.
  KivLogChannel_t other{1, "otherFacility", "Side", 0, 0};
  KIV::LogFuncChannel(&other, KIV::LogType_Error, 0, "value %d", 42);

  auto lines = quill::host::LogLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].facility, "_videoplayer");
  EXPECT_EQ(lines[0].channel, "Main");
  EXPECT_EQ(lines[0].type, 0);
  EXPECT_EQ(lines[0].text, "VideoController: a line");
  EXPECT_EQ(lines[1].facility, "otherFacility");
  EXPECT_EQ(lines[1].channel, "Side");
  EXPECT_EQ(lines[1].type, 2);
  EXPECT_EQ(lines[1].text, "value 42");

  quill::host::ClearLog();
  EXPECT_TRUE(quill::host::LogLines().empty());
}

TEST(HostZones, CountsEveryEntry) {
  // Zone counts run on for the life of the process, so only the difference is checked.
  const uint64_t before = quill::host::ZoneEntries("HostTest::Zone");
  // Constructing the zone is what counts as an entry; the object is destroyed again in each round.
  for (int i = 0; i < 3; ++i) tmTaskletZone zone(2, "HostTest::Zone");
  EXPECT_EQ(quill::host::ZoneEntries("HostTest::Zone"), before + 3);
  EXPECT_EQ(quill::host::ZoneEntries("HostTest::NeverEntered"), 0u);
}

TEST(HostClock, ManualClockStepsExactlyAndRealClockComesBack) {
  // One tick is a nanosecond, so the 2 ms sleep below must span at least 2,000,000 ticks. There is
  // no upper bound because a sleep may overrun.
  EXPECT_EQ(KivGetTimestampFrequency(), 1000000000u);
  {
    vptest::ScopedManualClock clock(777);
    EXPECT_EQ(KivGetTimestamp(), 777u);
    EXPECT_EQ(KivGetTimestamp(), 777u);  // stands still
    clock.Advance(23);
    EXPECT_EQ(KivGetTimestamp(), 800u);
  }
  const uint64_t a = KivGetTimestamp();
  KivThreadSleep(2);
  const uint64_t b = KivGetTimestamp();
  EXPECT_GE(b - a, 2000000u);  // the sleep is real and the clock is monotonic
}

namespace {

// A per-frame receiver that logs its calls and may act on the list during its
// own call.
struct Receiver : IQuillEvents {
  std::string name;
  // Not owned. The fixture's receivers share one log, which is how the order between them becomes
  // visible.
  std::vector<std::string>* calls;
  std::function<void()> action;
  Receiver(std::string n, std::vector<std::string>* log) : name(std::move(n)), calls(log) {}
  void OnQuillEvent(int, void*) override {
    // The name is logged before the action runs, so a receiver that removes itself still shows up
    // for that call.
    calls->push_back(name);
    if (action) action();
  }
};

class HostEvents : public ::testing::Test {
 protected:
  // The receivers die with the fixture, so none may stay listed. Removing one that was never
  // added, or is already gone, has no effect.
  void TearDown() override {
    for (Receiver* r : {&a, &b, &c}) QuOS::RemoveEventReceiver(r, 0);
    EXPECT_EQ(quill::host::EventReceiverCount(), 0u);
  }
  // Declared before the receivers, which take its address when they are constructed.
  std::vector<std::string> calls;
  Receiver a{"a", &calls};
  Receiver b{"b", &calls};
  Receiver c{"c", &calls};
};

using Calls = std::vector<std::string>;

}  // namespace

TEST_F(HostEvents, EachReceiverOncePerTickInTheOrderAdded) {
  // b goes in first so that the expected order differs from both the names and the member order.
  QuOS::AddEventReceiver(&b, 0);
  QuOS::AddEventReceiver(&a, 0);
  QuOS::AddEventReceiver(&b, 0);  // no effect
  EXPECT_EQ(quill::host::EventReceiverCount(), 2u);
  quill::host::Tick();
  quill::host::Tick();
  EXPECT_EQ(calls, (Calls{"b", "a", "b", "a"}));
  QuOS::RemoveEventReceiver(&b, 0);
  quill::host::Tick();
  EXPECT_EQ(calls, (Calls{"b", "a", "b", "a", "a"}));
}

TEST_F(HostEvents, ReceiverRemovedEarlierInTheTickIsNotCalled) {
  // a runs before b, so b leaves the list in the middle of the walk. c must still be reached: the
  // removal may not make the walk skip a neighbour.
  a.action = [&] { QuOS::RemoveEventReceiver(&b, 0); };
  QuOS::AddEventReceiver(&a, 0);
  QuOS::AddEventReceiver(&b, 0);
  QuOS::AddEventReceiver(&c, 0);
  quill::host::Tick();
  EXPECT_EQ(calls, (Calls{"a", "c"}));
}

TEST_F(HostEvents, ReceiverRemovingItselfIsNotCalledAgain) {
  // The walk has to go on to b although the entry being called has just left the list.
  a.action = [&] { QuOS::RemoveEventReceiver(&a, 0); };
  QuOS::AddEventReceiver(&a, 0);
  QuOS::AddEventReceiver(&b, 0);
  quill::host::Tick();
  quill::host::Tick();
  EXPECT_EQ(calls, (Calls{"a", "b", "b"}));
}

TEST_F(HostEvents, ReceiverAddedDuringATickIsFirstCalledNextTick) {
  a.action = [&] {
    QuOS::AddEventReceiver(&c, 0);
    // Runs once only: the second tick must call a without adding c again.
    a.action = nullptr;
  };
  QuOS::AddEventReceiver(&a, 0);
  QuOS::AddEventReceiver(&b, 0);
  quill::host::Tick();
  EXPECT_EQ(calls, (Calls{"a", "b"}));
  quill::host::Tick();
  EXPECT_EQ(calls, (Calls{"a", "b", "a", "b", "c"}));
}

TEST_F(HostEvents, ReceiverRemovedAndAddedAgainDuringATickWaitsForTheNextTick) {
  // As seen from the list, b left and a new receiver came: the new one starts
  // next frame, even when it is the same object at the same address.
  a.action = [&] {
    QuOS::RemoveEventReceiver(&b, 0);
    QuOS::AddEventReceiver(&b, 0);
    a.action = nullptr;
  };
  QuOS::AddEventReceiver(&a, 0);
  QuOS::AddEventReceiver(&b, 0);
  QuOS::AddEventReceiver(&c, 0);
  quill::host::Tick();
  EXPECT_EQ(calls, (Calls{"a", "c"}));
  quill::host::Tick();
  EXPECT_EQ(calls, (Calls{"a", "c", "a", "c", "b"}));
}
