// A thread a test starts and waits on, which never hangs the test.
//
// It names what it does, so that a failed wait says what was waited for.
// When it is destroyed while its body is still blocked (the test failed
// its wait), it calls `release` (finish the queue it waits on, open the gate
// it sits behind) and joins within a bound; a body that even then does not
// return ends the test program with a message, rather than blocking the
// teardown in a join that never returns.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "TestUtil.h"

namespace vptest {

class TestThread {
 public:
  // How long a body that should return is given. One that returns normally
  // does so in microseconds, also under the sanitizers.
  static constexpr std::chrono::milliseconds kReturnBound{5000};

  TestThread(std::string what, std::function<void()> body, std::function<void()> release = {})
      : m_what(std::move(what)), m_release(std::move(release)), m_thread([this, body = std::move(body)] {
          body();
          m_done.store(true);
        }) {}
  TestThread(const TestThread&) = delete;
  TestThread& operator=(const TestThread&) = delete;

  ~TestThread() {
    if (!Done()) {
      if (m_release) m_release();
      if (!WaitUntil([this] { return Done(); }, kReturnBound)) {
        ADD_FAILURE() << m_what << ": still blocked after its release; the test program ends here";
        std::fflush(stdout);
        std::fflush(stderr);
        std::_Exit(1);
      }
    }
    m_thread.join();
  }

  bool Done() const { return m_done.load(); }

  // The body returns within `timeout`.
  testing::AssertionResult ReturnsWithin(std::chrono::milliseconds timeout = kReturnBound) const {
    if (WaitUntil([this] { return Done(); }, timeout)) return testing::AssertionSuccess();
    return testing::AssertionFailure() << m_what << ": did not return within " << timeout.count() << " ms";
  }

  // The body is still blocked after `watch`.
  testing::AssertionResult StaysBlockedFor(std::chrono::milliseconds watch) const {
    if (!WaitUntil([this] { return Done(); }, watch)) return testing::AssertionSuccess();
    return testing::AssertionFailure() << m_what << ": returned although it should have stayed blocked";
  }

 private:
  const std::string m_what;
  const std::function<void()> m_release;
  std::atomic<bool> m_done{false};
  std::thread m_thread;  // last: it starts once the fields above are set
};

}  // namespace vptest
