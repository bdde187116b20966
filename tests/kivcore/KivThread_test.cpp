/*
 * Covers the life of a KivThread: starting it with a member or plain function, joining it, moving
 * it and misusing it. An object owns at most one thread, and Join or a move away empties it so
 * that it can be started again. The workers record their runs in atomics, which the tests read
 * after Join, when the thread's work is done.
 */
#include "KivThread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "HostScopes.h"
#include "TestUtil.h"

namespace {

struct Worker {
  std::atomic<int> runs{0};
  std::atomic<std::thread::id> ranOn{};
  void Run() {
    ranOn.store(std::this_thread::get_id());
    runs.fetch_add(1);
  }
};

void CountUp(void* argument) { static_cast<std::atomic<int>*>(argument)->fetch_add(1); }

}  // namespace

TEST(KivThread, MemberEntryRunsOnItsOwnThreadAndJoinEmptiesIt) {
  Worker worker;
  KivThread thread;
  ASSERT_TRUE(thread.Start(&Worker::Run, &worker));
  EXPECT_TRUE(thread.Joinable());
  EXPECT_NE(thread.GetId(), 0u);

  // Join answers non-zero when it waited for a thread and zero when the object owned none.
  EXPECT_NE(thread.Join(), 0);
  EXPECT_EQ(worker.runs.load(), 1);
  EXPECT_NE(worker.ranOn.load(), std::this_thread::get_id());
  EXPECT_FALSE(thread.Joinable());
  // The new thread gives its start record back.
  EXPECT_EQ(vptest::LiveBlocks("KivThread::params"), 0u);

  // A second Join finds nothing to wait for.
  EXPECT_EQ(thread.Join(), 0);
}

TEST(KivThread, PlainEntryGetsItsArgumentAndTheObjectCanStartAgain) {
  std::atomic<int> count{0};
  KivThread thread;
  ASSERT_TRUE(thread.Start(&CountUp, &count));
  thread.Join();
  ASSERT_TRUE(thread.Start(&CountUp, &count));
  thread.Join();
  EXPECT_EQ(count.load(), 2);
  EXPECT_EQ(vptest::LiveBlocks("KivThread::params"), 0u);
}

TEST(KivThread, JoinOnNeverStartedThreadReturnsZero) {
  KivThread thread;
  EXPECT_EQ(thread.Join(), 0);
  EXPECT_FALSE(thread.Joinable());
}

// Both forms of Start need the record, so without it neither entry may run and the object must
// stay as if never started.
TEST(KivThread, StartRecordAllocationFailureLeavesThreadEmpty) {
  Worker worker;
  std::atomic<int> count{0};
  KivThread thread;
  {
    vptest::ScopedAllocationFailure failure("KivThread::params");
    EXPECT_FALSE(thread.Start(&Worker::Run, &worker));
    EXPECT_FALSE(thread.Start(&CountUp, &count));
  }
  EXPECT_FALSE(thread.Joinable());
  EXPECT_EQ(thread.Join(), 0);
  EXPECT_EQ(worker.runs.load(), 0);
  EXPECT_EQ(count.load(), 0);
}

TEST(KivThread, MoveHandsTheThreadOver) {
  Worker worker;
  KivThread first;
  ASSERT_TRUE(first.Start(&Worker::Run, &worker));
  // Read before the move, because the emptied source reports 0 afterwards.
  const uint32_t id = first.GetId();

  KivThread second(std::move(first));
  EXPECT_FALSE(first.Joinable());
  EXPECT_EQ(first.GetId(), 0u);
  EXPECT_TRUE(second.Joinable());
  EXPECT_EQ(second.GetId(), id);

  KivThread third;
  // The target owns nothing here; assigning over an owned thread terminates the process, as the
  // death test below shows.
  third = std::move(second);  // into an empty object: allowed
  EXPECT_FALSE(second.Joinable());
  EXPECT_NE(third.Join(), 0);
  EXPECT_EQ(worker.runs.load(), 1);
}

TEST(KivThreadDeathTest, DestroyingOrOverwritingAnOwningThreadTerminates) {
  // Forks of a multi-threaded process are unsafe (and TSan refuses them):
  // re-run the binary for each death instead.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The thread is never joined, so the destructor at the end of the block meets an object that
  // still owns it, even if CountUp has already returned.
  EXPECT_DEATH(
      {
        std::atomic<int> count{0};
        KivThread thread;
        thread.Start(&CountUp, &count);
      },
      "");
  // Both objects own a thread, so the assignment would lose the one held by the target.
  EXPECT_DEATH(
      {
        std::atomic<int> count{0};
        KivThread running;
        running.Start(&CountUp, &count);
        KivThread other;
        other.Start(&CountUp, &count);
        running = std::move(other);
      },
      "");
  EXPECT_DEATH(
      {
        std::atomic<int> count{0};
        KivThread running;
        running.Start(&CountUp, &count);
        running.Start(&CountUp, &count);  // starting over an owned thread
      },
      "");
}
