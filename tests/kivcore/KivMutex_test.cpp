#include "KivMutex.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "TestUtil.h"
#include "quill/HostTestFace.h"

namespace {

size_t CountRegistered(const std::string& owner, const std::string& member) {
  auto all = quill::host::RegisteredMutexes();
  return static_cast<size_t>(std::count(all.begin(), all.end(), std::make_pair(owner, member)));
}

}  // namespace

TEST(KivMutex, KnownToTheHostByOwnerAndMemberWhileItLives) {
  {
    KivMutex a("KivMutexTest", "m_a", 100);
    EXPECT_STREQ(a.GetOwnerName(), "KivMutexTest");
    EXPECT_STREQ(a.GetMemberName(), "m_a");
    EXPECT_EQ(a.GetSpinCount(), 100u);
    {
      KivMutex twin("KivMutexTest", "m_a");
      EXPECT_EQ(CountRegistered("KivMutexTest", "m_a"), 2u);
    }
    // Unregistering one leaves the other of the same names.
    EXPECT_EQ(CountRegistered("KivMutexTest", "m_a"), 1u);
  }
  EXPECT_EQ(CountRegistered("KivMutexTest", "m_a"), 0u);
}

TEST(KivMutex, ScopedLockExcludesOthersUntilReleasedEarly) {
  KivMutex mutex("KivMutexTest", "m_scoped");
  std::atomic<bool> gotIt{false};
  std::thread other;
  {
    KivMutex::ScopedLock lock(mutex);
    other = std::thread([&] {
      KivMutex::ScopedLock inner(mutex);
      gotIt.store(true);
    });
    EXPECT_FALSE(vptest::WaitUntil([&] { return gotIt.load(); }, std::chrono::milliseconds(50)));
    lock.Release();
    EXPECT_TRUE(vptest::WaitUntil([&] { return gotIt.load(); }));
    lock.Release();  // a second release does nothing
  }  // a released lock does not unlock again at scope exit
  other.join();
  // The mutex is free and usable again.
  KivMutex::ScopedLock again(mutex);
}
