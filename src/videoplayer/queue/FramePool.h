// FramePool: the idle frames of one decoder, reused by exact size.
//
// A pooled frame is handed out only for a request of the very size it was
// made for, so no frame is ever filled beyond its storage, even when a
// stream changes its picture size. Frames of a size no longer asked for
// stay idle until the pool holds more than its idle limit; then the oldest
// idle frames are freed.
//
// Thread rule: Get runs on the decoder's threads, Put (through the decoder's
// ReleaseFrame) on any thread; both take the pool mutex the decoder gives,
// which may be shared by several pools. The pool mutex is taken after a
// queue lock, never before one.
#pragma once

#include <cstddef>
#include <vector>

#include "KIVMemory.h"
#include "KivMutex.h"
#include "TrackableContainer.h"

// Traits: `Key`; `static Key KeyOf(const T&)`; `static T* Allocate(const Key&)`
// (a tracked block, or nullptr); `static bool Poolable(const T&)`.
template <class T, class Traits>
class FramePool {
 public:
  using Key = typename Traits::Key;

  FramePool(KivMutex& poolMutex, const char* tag, size_t maxIdle)
      : m_mutex(poolMutex), m_idle(TrackableContainer<T*>(tag)), m_maxIdle(maxIdle) {
    // Put runs on release paths, which must not fail: the idle list never
    // grows past its limit plus the one frame being taken back.
    m_idle.reserve(maxIdle + 1);
  }
  ~FramePool() {
    for (T* frame : m_idle) KIVFreeWithTracking(frame);
  }
  FramePool(const FramePool&) = delete;
  FramePool& operator=(const FramePool&) = delete;

  // The most recently returned idle frame of this key, else a new one;
  // nullptr when a new block cannot be had. A reused frame keeps the values
  // it had; the caller fills in what it needs.
  T* Get(const Key& key) {
    {
      KivMutex::ScopedLock lock(m_mutex);
      for (size_t i = m_idle.size(); i-- > 0;) {
        if (Traits::KeyOf(*m_idle[i]) == key) {
          T* frame = m_idle[i];
          m_idle.erase(m_idle.begin() + static_cast<std::ptrdiff_t>(i));
          return frame;
        }
      }
    }
    return Traits::Allocate(key);
  }

  // Takes a frame back; frames that are not poolable (flush markers) and the
  // oldest idle frames beyond the idle limit are freed.
  void Put(T* frame) {
    if (!Traits::Poolable(*frame)) {
      KIVFreeWithTracking(frame);
      return;
    }
    T* evicted = nullptr;
    {
      KivMutex::ScopedLock lock(m_mutex);
      m_idle.push_back(frame);
      if (m_idle.size() > m_maxIdle) {
        evicted = m_idle.front();
        m_idle.erase(m_idle.begin());
      }
    }
    KIVFreeWithTracking(evicted);
  }

  size_t IdleCount() {
    KivMutex::ScopedLock lock(m_mutex);
    return m_idle.size();
  }

 private:
  KivMutex& m_mutex;
  std::vector<T*, TrackableContainer<T*>> m_idle;  // guarded by m_mutex; oldest first
  const size_t m_maxIdle;
};
