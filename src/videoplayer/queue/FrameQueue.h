// FrameQueue: the bounded, blocking, thread-safe FIFO between two threads.
//
// Each queue has one producing and one consuming thread at a time; other
// threads use only the non-blocking operations. A queue is destroyed by its
// owner after every thread that uses it has been joined.
//
// Lock order: a queue's m_mutex may be held while a frame owner's
// m_poolMutex is taken (Flush and destruction release frames under the queue
// lock); never take a queue lock while holding a pool lock. Push and Pop
// release frames only after unlocking.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <new>
#include <type_traits>
#include <utility>

#include "media/IEncodedFrame.h"
#include "KIVMemory.h"
#include "KivMutex.h"
#include "media/Metadata.h"
#include "media/TextCue.h"
#include "queue/RingBuffer.h"

// The maker of decoded frames. ReleaseFrame takes a frame back into the
// maker's pool; it may be called from any thread and takes the pool lock.
template <class T>
class FrameOwner {
 public:
  virtual void ReleaseFrame(T* frame) = 0;

 protected:
  ~FrameOwner() = default;  // owners are never deleted through this face
};

// A decoded frame travelling with its maker. Move-only; releasing hands the
// frame to the owner's ReleaseFrame, or frees the block when there is no
// owner. A moved-from handle is empty.
template <class T>
class FrameHandle {
 public:
  FrameHandle() = default;
  FrameHandle(T* frame, FrameOwner<T>* owner) : m_frame(frame), m_owner(owner) {}
  ~FrameHandle() { Release(); }
  FrameHandle(FrameHandle&& other) noexcept
      : m_frame(std::exchange(other.m_frame, nullptr)), m_owner(other.m_owner) {}
  FrameHandle& operator=(FrameHandle&& other) noexcept {
    if (this != &other) {
      Release();
      m_frame = std::exchange(other.m_frame, nullptr);
      m_owner = other.m_owner;
    }
    return *this;
  }
  FrameHandle(const FrameHandle&) = delete;
  FrameHandle& operator=(const FrameHandle&) = delete;

  void Release() {
    T* frame = std::exchange(m_frame, nullptr);
    if (!frame) return;
    if (m_owner)
      m_owner->ReleaseFrame(frame);
    else
      KIVFreeWithTracking(frame);
  }

  T* get() const { return m_frame; }
  T* operator->() const { return m_frame; }
  explicit operator bool() const { return m_frame != nullptr; }
  FrameOwner<T>* Owner() const { return m_owner; }

 private:
  T* m_frame = nullptr;
  FrameOwner<T>* m_owner = nullptr;
};

// Limit kinds.
struct CountLimit {
  static constexpr uint32_t kUnlimited = 4294967295u;
  uint32_t count;
};
struct SpanLimit {
  int64_t spanNs;  // full when last - first timestamp reaches this
};

namespace frame_queue_detail {
template <class E>
struct ElementTraits;
// Encoded frames: the queue owns them; discarding deletes them.
template <>
struct ElementTraits<KivPtr<IEncodedFrame>> {
  using Frame = IEncodedFrame;
  using Owner = std::nullptr_t;
  static int64_t Timestamp(IEncodedFrame* frame) { return frame->GetTimestamp(); }
};
// Text cues: the queue owns them; discarding deletes them.
template <>
struct ElementTraits<KivPtr<TextCue>> {
  using Frame = TextCue;
  using Owner = std::nullptr_t;
  static int64_t Timestamp(TextCue* cue) { return cue->startNs; }
};
// Decoded frames: discarding hands them back to their maker.
template <class T>
struct ElementTraits<FrameHandle<T>> {
  using Frame = T;
  using Owner = FrameOwner<T>*;
  static int64_t Timestamp(T* frame) { return frame->timestamp; }
};
}  // namespace frame_queue_detail

template <class Element, class Limit>
class FrameQueue {
  using Traits = frame_queue_detail::ElementTraits<Element>;

 public:
  using Frame = typename Traits::Frame;
  using Owner = typename Traits::Owner;

  explicit FrameQueue(Limit limit, Owner owner = Owner())
      : m_elements("FrameQueue::m_elements"),
        m_mutex("FrameQueue", "m_mutex", 0),
        m_limit(limit),
        m_owner(owner) {}

  ~FrameQueue() {
    KivMutex::ScopedLock lock(m_mutex);
    DiscardAllLocked();
  }

  FrameQueue(const FrameQueue&) = delete;
  FrameQueue& operator=(const FrameQueue&) = delete;

  // Decoded queues: wraps the frame in a handle carrying the queue's owner.
  template <class E = Element, class = std::enable_if_t<!std::is_same_v<typename frame_queue_detail::ElementTraits<E>::Owner, std::nullptr_t>>>
  void Push(Frame* frame) {
    Push(Element(frame, m_owner));
  }
  template <class E = Element, class = std::enable_if_t<!std::is_same_v<typename frame_queue_detail::ElementTraits<E>::Owner, std::nullptr_t>>>
  bool PushUnlessFlushedSince(Frame* frame, uint64_t flushCount) {
    return PushUnlessFlushedSince(Element(frame, m_owner), flushCount);
  }

  // Blocks while full. Into a finished queue the element is discarded at
  // once (after unlocking) and the producer goes on.
  void Push(Element element) { PushImpl(std::move(element), nullptr, true); }

  // As Push, but the element is discarded instead when the queue has been
  // flushed since FlushCount() returned `flushCount` (also while waiting for
  // room): a producer's frame made from input older than that flush. True
  // when the element was queued.
  bool PushUnlessFlushedSince(Element element, uint64_t flushCount) {
    return PushImpl(std::move(element), &flushCount, true);
  }

  // Never blocks: a full (or finished) queue discards the element (after
  // unlocking) and answers false. For a producer that must not wait on a
  // consumer that paces itself by another queue.
  bool PushUnlessFull(Element element) { return PushImpl(std::move(element), nullptr, false); }

  // Blocks while empty and not finished. Frames still queued when the queue
  // is finished are delivered first; empty means finished and drained.
  Element Pop() {
    std::unique_lock<KivMutex> lock(m_mutex);
    if (m_popCount++ == 0 && m_firstPop.call) {
      lock.unlock();
      m_firstPop.call(m_firstPop.context);
      lock.lock();
    }
    for (;;) {
      if (!m_elements.empty()) {
        Element element = m_elements.take_front();
        lock.unlock();
        m_changed.notify_all();
        return element;
      }
      if (m_finished) return Element();
      m_changed.wait(lock);
    }
  }

  // The frame stays owned by the queue: valid until it leaves the queue, so
  // only the consuming side may hold on to it.
  Frame* Peek(uint32_t position) {
    KivMutex::ScopedLock lock(m_mutex);
    return position < m_elements.size() ? m_elements[position].get() : nullptr;
  }
  Frame* Front() { return Peek(0); }
  // `read(head)` under the lock (head null when empty): what any thread may
  // learn of the head while the consumer may take it at any moment.
  template <class Read>
  auto ReadFront(Read read) {
    KivMutex::ScopedLock lock(m_mutex);
    return read(m_elements.empty() ? nullptr : m_elements.front().get());
  }
  Frame* Back() {
    KivMutex::ScopedLock lock(m_mutex);
    return m_elements.empty() ? nullptr : m_elements.back().get();
  }

  uint32_t Size() {
    KivMutex::ScopedLock lock(m_mutex);
    return static_cast<uint32_t>(m_elements.size());
  }

  // A finished queue counts as full.
  bool IsFull() {
    KivMutex::ScopedLock lock(m_mutex);
    return m_finished || IsFullByLimitLocked();
  }

  void Finish() {
    {
      KivMutex::ScopedLock lock(m_mutex);
      m_finished = true;
    }
    m_changed.notify_all();
  }

  // As Finish, but only when the queue has not been flushed since
  // FlushCount() returned `flushCount`: a producer's end of an input that a
  // later flush has already replaced.
  void FinishUnlessFlushedSince(uint64_t flushCount) {
    {
      KivMutex::ScopedLock lock(m_mutex);
      if (m_flushCount != flushCount) return;
      m_finished = true;
    }
    m_changed.notify_all();
  }

  bool IsFinished() {
    KivMutex::ScopedLock lock(m_mutex);
    return m_finished;
  }

  // Discards every element (back to front) and reopens the queue. Returns
  // the flush count this flush made.
  uint64_t Flush() {
    uint64_t count;
    {
      KivMutex::ScopedLock lock(m_mutex);
      DiscardAllLocked();
      m_finished = false;
      count = ++m_flushCount;
    }
    m_changed.notify_all();
    return count;
  }

  // Number of Flush calls so far: lets a consumer that has drained a
  // finished queue see that it was reopened.
  uint64_t FlushCount() {
    KivMutex::ScopedLock lock(m_mutex);
    return m_flushCount;
  }

  // Pop calls so far, one still waiting included: whether a consumer drains
  // the queue at all (one waiting on an empty queue drains it as well as
  // one that has taken frames).
  uint64_t PopCount() {
    KivMutex::ScopedLock lock(m_mutex);
    return m_popCount;
  }

  // Called once, from the first Pop and with no lock held: a producer of
  // another queue whose pace depends on this one having a consumer learns
  // that it has one. Set before the queue is handed to its consumer.
  void SetFirstPopHook(void (*call)(void*), void* context) { m_firstPop = FirstPopHook{call, context}; }

  // Count-limited queues: a new limit, effective at once; a producer
  // waiting for room looks again.
  template <class L = Limit, class = std::enable_if_t<std::is_same_v<L, CountLimit>>>
  void SetLimit(CountLimit limit) {
    {
      KivMutex::ScopedLock lock(m_mutex);
      if (m_limit.count == limit.count) return;
      m_limit = limit;
    }
    m_changed.notify_all();
  }

  // Blocks until a Flush after `seenFlushCount` has happened or `stop` is
  // true. Whoever sets `stop` calls Wake() afterwards.
  void WaitForFlush(uint64_t seenFlushCount, const std::atomic<bool>& stop) {
    std::unique_lock<KivMutex> lock(m_mutex);
    m_changed.wait(lock, [&] { return m_flushCount != seenFlushCount || stop.load(); });
  }

  // Wakes every waiter so it looks at its own stop condition again.
  void Wake() {
    { KivMutex::ScopedLock lock(m_mutex); }
    m_changed.notify_all();
  }

 private:
  bool PushImpl(Element element, const uint64_t* unlessFlushedSince, bool waitForRoom) {
    std::unique_lock<KivMutex> lock(m_mutex);
    for (;;) {
      if (m_finished || (unlessFlushedSince && m_flushCount != *unlessFlushedSince) ||
          (!waitForRoom && IsFullByLimitLocked())) {
        lock.unlock();
        element = Element();  // discard outside the lock
        m_changed.notify_all();
        return false;
      }
      if (!IsFullByLimitLocked()) {
        try {
          m_elements.push_back(std::move(element));
        } catch (const std::bad_alloc&) {
          // No room could be made: the frame goes back to its maker (after
          // unlocking), as into a finished queue; the producer goes on.
          lock.unlock();
          element = Element();
          return false;
        }
        lock.unlock();
        m_changed.notify_all();
        return true;
      }
      m_changed.wait(lock);
    }
  }

  bool IsFullByLimitLocked() const {
    if constexpr (std::is_same_v<Limit, CountLimit>) {
      return m_elements.size() >= m_limit.count;
    } else {
      if (m_elements.empty()) return false;
      const int64_t first = Traits::Timestamp(m_elements.front().get());
      const int64_t last = Traits::Timestamp(m_elements.back().get());
      if (last < first) return false;
      // The difference of two int64 values may not fit int64; as unsigned
      // it is exact once last >= first.
      return static_cast<uint64_t>(last) - static_cast<uint64_t>(first) >= static_cast<uint64_t>(m_limit.spanNs);
    }
  }

  void DiscardAllLocked() {
    while (!m_elements.empty()) m_elements.take_back();  // each element releases itself
  }

  RingBuffer<Element> m_elements;  // guarded by m_mutex
  KivMutex m_mutex;
  // Wakes both a producer waiting for room and a consumer waiting for frames.
  // A condition, not a wake-up semaphore: with one pending signal shared by
  // two waiters a producer could sleep through the pops that made room.
  std::condition_variable_any m_changed;
  bool m_finished = false;  // guarded by m_mutex
  uint64_t m_flushCount = 0;  // guarded by m_mutex
  uint64_t m_popCount = 0;    // guarded by m_mutex; Pop calls
  struct FirstPopHook {
    void (*call)(void*) = nullptr;
    void* context = nullptr;
  };
  FirstPopHook m_firstPop;  // set before any Pop, then only read
  Limit m_limit;              // guarded by m_mutex
  const Owner m_owner;  // carried by every decoded handle the queue stores
};

using EncodedVideoQueue = FrameQueue<KivPtr<IEncodedFrame>, CountLimit>;
using EncodedAudioQueue = FrameQueue<KivPtr<IEncodedFrame>, SpanLimit>;
using VideoFrameQueue = FrameQueue<FrameHandle<VideoFrame>, CountLimit>;
using PcmFrameQueue = FrameQueue<FrameHandle<PcmFrame>, CountLimit>;
using YuvFrameQueue = FrameQueue<FrameHandle<VpxYuvFrame>, CountLimit>;
using TextCueQueue = FrameQueue<KivPtr<TextCue>, CountLimit>;
