/*
 * Checks a semaphore that holds at most one pending signal, which a successful wait uses up, and
 * that closing it ends waits with false.
 */
#include "KivSemaphore.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "TestUtil.h"

TEST(KivSemaphore, SignalsDoNotCount) {
  KivSemaphore semaphore;
  EXPECT_FALSE(semaphore.WaitFor(20));  // created unsignalled
  semaphore.Signal();
  semaphore.Signal();
  EXPECT_TRUE(semaphore.WaitFor(0));
  EXPECT_FALSE(semaphore.WaitFor(50));  // the second signal was lost
}

TEST(KivSemaphore, SignalFromAnotherThreadWakesAWaiter) {
  KivSemaphore semaphore;
  std::atomic<bool> woke{false};
  std::thread waiter([&] {
    woke.store(semaphore.Wait());
  });
  // This may run before the waiter reaches Wait; the signal stays pending, so either order wakes
  // it.
  semaphore.Signal();
  EXPECT_TRUE(vptest::WaitUntil([&] { return woke.load(); }));
  waiter.join();
}

TEST(KivSemaphore, CloseReleasesWaitersAndFailsLaterWaits) {
  KivSemaphore semaphore;
  // -1 means Wait has not returned yet, 0 that it failed, 1 that it was signalled.
  std::atomic<int> result{-1};
  std::thread waiter([&] { result.store(semaphore.Wait() ? 1 : 0); });
  semaphore.Close();
  EXPECT_TRUE(vptest::WaitUntil([&] { return result.load() != -1; }));
  waiter.join();
  EXPECT_EQ(result.load(), 0);
  semaphore.Signal();
  EXPECT_FALSE(semaphore.Wait());
  EXPECT_FALSE(semaphore.WaitFor(1000));
}
