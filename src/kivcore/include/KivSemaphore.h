// KivSemaphore: a wake-up signal with maximum count 1.
//
// A Signal given while the semaphore is already signalled is lost, so a
// wake-up is a reason to look at shared state again, never a count of events.
// Meant for one waiting thread at a time (a start-up handshake, a worker's
// wake-up); a producer and a consumer sharing state use a condition instead.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

class KivSemaphore {
 public:
  KivSemaphore() = default;
  KivSemaphore(const KivSemaphore&) = delete;
  KivSemaphore& operator=(const KivSemaphore&) = delete;

  // Blocks until signalled; consumes the signal. False once closed.
  bool Wait() {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_cond.wait(lock, [this] { return m_signalled || m_closed; });
    if (m_closed) return false;
    m_signalled = false;
    return true;
  }

  // As Wait, but gives up after `milliseconds`; false on time-out.
  bool WaitFor(uint32_t milliseconds) {
    std::unique_lock<std::mutex> lock(m_mutex);
    if (!m_cond.wait_for(lock, std::chrono::milliseconds(milliseconds),
                         [this] { return m_signalled || m_closed; }))
      return false;
    if (m_closed) return false;
    m_signalled = false;
    return true;
  }

  void Signal() {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_signalled = true;  // count stays at most 1
    }
    m_cond.notify_one();
  }

  // Releases every waiter; later waits fail at once.
  void Close() {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_closed = true;
    }
    m_cond.notify_all();
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_cond;
  bool m_signalled = false;  // guarded by m_mutex
  bool m_closed = false;     // guarded by m_mutex
};
