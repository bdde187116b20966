/*
 * Exercises the bounded frame queues and the handles that carry frames out of them, both from one
 * thread and with a producer or consumer blocked on another. Encoded frames can count their own
 * deletion, and decoded ones are raw pointers that go back to an owner or are freed without one,
 * so a test can tell a stored frame from a discarded one. Tests of a blocked call start the
 * thread, see it stay blocked, make the one change that should free it, and read the results once
 * it has returned. Counters and owners are declared before their queues, because a queue gives up
 * its remaining frames when it is destroyed.
 */
#include "queue/FrameQueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

#include "queue/FramePoolTraits.h"
#include "HostScopes.h"
#include "TestThread.h"
#include "TestUtil.h"

namespace {

using std::chrono::milliseconds;
using vptest::TestThread;

// How long a test watches a thread to see that it stays blocked. A thread
// that should have returned normally does so in microseconds.
constexpr milliseconds kStaysBlocked(50);

// An encoded frame with a timestamp that notes its own deletion.
class StampedFrame : public IEncodedFrame {
 public:
  StampedFrame(int64_t timestamp, std::atomic<int>* deleted) : m_timestamp(timestamp), m_deleted(deleted) {}
  ~StampedFrame() override {
    // Null when a test does not count deletions. The counter is atomic because a discarded frame
    // can die on the producer's thread while the test's thread reads it.
    if (m_deleted) m_deleted->fetch_add(1);
  }
  int32_t GetFrameCount() override { return 1; }
  int64_t GetTimestamp() override { return m_timestamp; }
  bool IsFlushMarker() override { return false; }
  // The frame has no payload: these tests tell frames apart by timestamp alone.
  bool GetFrame(int32_t, const unsigned char**, uint32_t*) override { return false; }
  bool GetAdditionalData(const unsigned char**, uint32_t*) override { return false; }
  bool IsPreroll() override { return false; }

 private:
  int64_t m_timestamp;
  std::atomic<int>* m_deleted;
};

KivPtr<IEncodedFrame> Stamped(int64_t timestamp, std::atomic<int>* deleted = nullptr) {
  return KivPtr<IEncodedFrame>(KivNew(StampedFrame, "FrameQueueTest/frame", timestamp, deleted));
}

// A frame maker that takes its frames back and remembers which came back.
class FakeOwner : public FrameOwner<PcmFrame> {
 public:
  ~FakeOwner() {
    // Frames stay allocated until here, so no later Make can reuse the address of a returned one
    // and the pointer comparisons in the tests stay unambiguous. A frame that never came back is
    // not freed here.
    for (PcmFrame* frame : m_released) KIVFreeWithTracking(frame);
  }
  PcmFrame* Make(int64_t timestamp) {
    // An empty shape is enough, since only the pointer and the timestamp are looked at.
    PcmFrame* frame = PcmFramePoolTraits::Allocate({0, 0});
    frame->timestamp = timestamp;
    return frame;
  }
  void ReleaseFrame(PcmFrame* frame) override {
    // Frames come back on whichever thread drops them, for instance the consumer's when its handle
    // goes out of scope.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_released.push_back(frame);
  }
  std::vector<PcmFrame*> Released() {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Returns a copy made under the lock, so a test can compare it while other threads may still
    // be giving frames back.
    return m_released;
  }

 private:
  std::mutex m_mutex;
  std::vector<PcmFrame*> m_released;  // guarded by m_mutex; freed at the end
};

}  // namespace

TEST(FrameQueue, FinishedQueueDeliversWhatItHoldsInOrderThenEmpty) {
  EncodedVideoQueue queue(CountLimit{30});
  for (int64_t t : {10, 20, 30}) queue.Push(Stamped(t));
  // Without this the fourth Pop below would wait for another frame instead of reporting the end.
  queue.Finish();
  EXPECT_TRUE(queue.IsFinished());
  for (int64_t t : {10, 20, 30}) {
    KivPtr<IEncodedFrame> frame = queue.Pop();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->GetTimestamp(), t);
  }
  EXPECT_FALSE(queue.Pop());
  EXPECT_FALSE(queue.Pop());  // and again, at once
}

TEST(FrameQueue, PushIntoFinishedQueueDiscardsAtOnce) {
  std::atomic<int> deleted{0};
  EncodedVideoQueue encoded(CountLimit{1});
  encoded.Push(Stamped(1, &deleted));  // full now
  encoded.Finish();
  encoded.Push(Stamped(2, &deleted));  // must not block although full
  // Only frame 2 is gone. Frame 1, stored before Finish, still waits to be popped.
  EXPECT_EQ(deleted.load(), 1);
  EXPECT_EQ(encoded.Size(), 1u);

  FakeOwner owner;
  PcmFrameQueue decoded(CountLimit{1}, &owner);
  decoded.Finish();
  PcmFrame* frame = owner.Make(5);
  decoded.Push(frame);
  // A decoded frame that is refused goes back to the owner within the Push call, so the caller
  // must not use the pointer afterwards.
  EXPECT_EQ(owner.Released(), std::vector<PcmFrame*>{frame});
  EXPECT_EQ(decoded.Size(), 0u);
}

TEST(FrameQueue, BlockedProducerResumesAfterOnePop) {
  EncodedVideoQueue queue(CountLimit{2});
  queue.Push(Stamped(1));
  queue.Push(Stamped(2));
  EXPECT_TRUE(queue.IsFull());
  // The second lambda is a way out of the wait: a Push blocked on a full queue returns once the
  // queue is finished.
  TestThread producer("a producer blocked in Push on a full queue", [&] { queue.Push(Stamped(3)); },
                      [&] { queue.Finish(); });
  // Shows that Push really waits. Otherwise the check after the Pop would also pass for a Push
  // that ignores the limit.
  EXPECT_TRUE(producer.StaysBlockedFor(kStaysBlocked));

  EXPECT_EQ(queue.Pop()->GetTimestamp(), 1);
  ASSERT_TRUE(producer.ReturnsWithin()) << "a Pop made room but did not wake the producer";
  // Two held, one popped, one appended by the producer: 2 - 1 + 1 = 2, with frame 3 at the back.
  EXPECT_EQ(queue.Size(), 2u);
  EXPECT_EQ(queue.Back()->GetTimestamp(), 3);
}

TEST(FrameQueue, BlockedProducerReturnsWithoutAppendingAfterFinish) {
  std::atomic<int> deleted{0};
  EncodedVideoQueue queue(CountLimit{1});
  queue.Push(Stamped(1, &deleted));
  TestThread producer("a producer blocked in Push on a full queue", [&] { queue.Push(Stamped(2, &deleted)); },
                      [&] { queue.Finish(); });
  EXPECT_TRUE(producer.StaysBlockedFor(kStaysBlocked));

  queue.Finish();
  ASSERT_TRUE(producer.ReturnsWithin()) << "Finish did not wake the producer";
  // The waiting frame 2 was deleted rather than squeezed in, and frame 1 is untouched.
  EXPECT_EQ(deleted.load(), 1);
  EXPECT_EQ(queue.Size(), 1u);
  EXPECT_EQ(queue.Front()->GetTimestamp(), 1);
}

TEST(FrameQueue, BlockedConsumerWakesForAFrameOrForFinish) {
  EncodedVideoQueue queue(CountLimit{30});
  // -1 means the consumer never got as far as storing a result, -2 that Pop returned empty. It is
  // read only after the consumer has returned.
  int64_t got = -1;
  {
    TestThread consumer("a consumer blocked in Pop on an empty queue", [&] {
      KivPtr<IEncodedFrame> frame = queue.Pop();
      got = frame ? frame->GetTimestamp() : -2;
    }, [&] { queue.Finish(); });
    EXPECT_TRUE(consumer.StaysBlockedFor(kStaysBlocked));
    queue.Push(Stamped(7));
    ASSERT_TRUE(consumer.ReturnsWithin()) << "a Push did not wake the consumer";
  }
  EXPECT_EQ(got, 7);

  bool empty = false;
  {
    // The queue is empty again because the first consumer took frame 7. Only a Pop that returns
    // without a frame turns the flag true.
    TestThread consumer("a consumer blocked in Pop on an empty queue", [&] { empty = !queue.Pop(); },
                        [&] { queue.Finish(); });
    EXPECT_TRUE(consumer.StaysBlockedFor(kStaysBlocked));
    queue.Finish();
    ASSERT_TRUE(consumer.ReturnsWithin()) << "Finish did not wake the consumer";
  }
  EXPECT_TRUE(empty);
}

TEST(FrameQueue, FlushOnFinishedQueueLeavesItEmptyAndOpen) {
  std::atomic<int> deleted{0};
  EncodedVideoQueue queue(CountLimit{30});
  for (int64_t t : {1, 2, 3}) queue.Push(Stamped(t, &deleted));
  queue.Finish();
  // Compared relative to this value, so the test does not depend on where the count starts.
  const uint64_t flushes = queue.FlushCount();
  queue.Flush();
  EXPECT_EQ(deleted.load(), 3);
  EXPECT_EQ(queue.Size(), 0u);
  EXPECT_FALSE(queue.IsFinished());
  // A finished queue reports itself full, so this also shows that Flush took back the Finish.
  EXPECT_FALSE(queue.IsFull());
  EXPECT_EQ(queue.FlushCount(), flushes + 1);

  // A Pop now waits for frames instead of reporting the end.
  int64_t got = -1;
  {
    // If the finished state had survived the flush, Pop would return empty at once, and the thread
    // would not stay blocked.
    TestThread consumer("a consumer blocked in Pop on a flushed queue", [&] {
      KivPtr<IEncodedFrame> frame = queue.Pop();
      got = frame ? frame->GetTimestamp() : -2;
    }, [&] { queue.Finish(); });
    EXPECT_TRUE(consumer.StaysBlockedFor(kStaysBlocked));
    queue.Push(Stamped(4, &deleted));
    ASSERT_TRUE(consumer.ReturnsWithin()) << "a Push did not wake the consumer";
  }
  EXPECT_EQ(got, 4);
}

TEST(FrameQueue, SpanLimitReachedWhenLastMinusFirstReachesTheSpan) {
  constexpr int64_t kSpan = 30000000000;  // 30 s
  // The extremes make a difference that does not fit in int64_t: kMax - (kMin + 1) is 2^64 - 2,
  // which would wrap to -2 and read as not full.
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  struct Case {
    const char* name;
    std::vector<int64_t> timestamps;
    bool full;
  };
  // The pushes run on the test's own thread, so no case may reach the span before its last
  // timestamp, or the next Push would block for good. In "beyond the span" the difference is kSpan
  // + 2000 - 1000 = kSpan + 1000, hence full. In "only first and last count" it is 5 - 0 = 5,
  // whatever the middle frame says.
  const Case cases[] = {
      {"empty", {}, false},
      {"one frame spans nothing", {kSpan * 5}, false},
      {"just short", {0, 10000000000, kSpan - 1}, false},
      {"reaches the span", {0, 10000000000, kSpan}, true},
      {"beyond the span", {1000, kSpan + 2000}, true},
      {"only first and last count", {0, -kSpan * 2, 5}, false},
      {"negative times", {-kSpan, 0}, true},
      {"last before first", {kSpan, 0}, false},
      // Differences beyond 64 bits: exact, not wrapped around.
      {"huge positive difference", {kMin + 1, kMax}, true},
      {"huge negative difference", {kMax, kMin + 1}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EncodedAudioQueue queue(SpanLimit{kSpan});
    for (int64_t t : c.timestamps) queue.Push(Stamped(t));
    EXPECT_EQ(queue.IsFull(), c.full);
  }
}

TEST(FrameQueue, SpanLimitedProducerBlocksUntilTheSpanShrinks) {
  EncodedAudioQueue queue(SpanLimit{100});
  queue.Push(Stamped(0));
  // 100 - 0 reaches the limit of 100, so the queue is full with just two frames.
  queue.Push(Stamped(100));
  TestThread producer("a producer blocked in Push on a full span", [&] { queue.Push(Stamped(150)); },
                      [&] { queue.Finish(); });
  EXPECT_TRUE(producer.StaysBlockedFor(kStaysBlocked));
  // Only the frame at 100 is left. The producer's 150 then fits, and the new span is 150 - 100 =
  // 50.
  queue.Pop();  // span now 0
  ASSERT_TRUE(producer.ReturnsWithin()) << "a Pop shrank the span but did not wake the producer";
  EXPECT_EQ(queue.Size(), 2u);
}

TEST(FrameQueue, UnlimitedCountQueueNeverBlocks) {
  EncodedVideoQueue queue(CountLimit{CountLimit::kUnlimited});
  constexpr int kFrames = 5000;
  {
    // Nobody pops here. The pushes run on their own thread so that one that blocks fails the wait
    // below instead of hanging the test.
    TestThread producer("a producer pushing into a queue without limit", [&] {
      for (int i = 0; i < kFrames; ++i) queue.Push(Stamped(i));
    }, [&] { queue.Finish(); });
    ASSERT_TRUE(producer.ReturnsWithin());
  }
  EXPECT_EQ(queue.Size(), static_cast<uint32_t>(kFrames));
  EXPECT_FALSE(queue.IsFull());
}

TEST(FrameQueue, FinishedQueueCountsAsFullEvenWhenEmpty) {
  EncodedVideoQueue counted(CountLimit{30});
  EncodedAudioQueue spanned(SpanLimit{1000});
  EXPECT_FALSE(counted.IsFull());
  EXPECT_FALSE(spanned.IsFull());
  counted.Finish();
  spanned.Finish();
  // IsFull is true for either of two reasons, a reached limit or a finished queue, and the second
  // holds for both kinds of limit.
  EXPECT_TRUE(counted.IsFull());
  EXPECT_TRUE(spanned.IsFull());
}

TEST(FrameQueue, PeekFrontBackReadWithoutTaking) {
  EncodedVideoQueue queue(CountLimit{30});
  // On an empty queue these return null at once, where Pop would wait.
  EXPECT_EQ(queue.Front(), nullptr);
  EXPECT_EQ(queue.Back(), nullptr);
  EXPECT_EQ(queue.Peek(0), nullptr);
  for (int64_t t : {1, 2, 3}) queue.Push(Stamped(t));
  EXPECT_EQ(queue.Front()->GetTimestamp(), 1);
  EXPECT_EQ(queue.Peek(1)->GetTimestamp(), 2);
  EXPECT_EQ(queue.Back()->GetTimestamp(), 3);
  // With three frames the last valid index is 2, so an index equal to Size() is already outside.
  EXPECT_EQ(queue.Peek(3), nullptr);
  // The largest index would wrap to a small one if anything were added to it before the range
  // check.
  EXPECT_EQ(queue.Peek(std::numeric_limits<uint32_t>::max()), nullptr);
  EXPECT_EQ(queue.Size(), 3u);
}

// Covers three ways out of the queue: a popped handle going out of scope, a flush, and the queue's
// destruction. Comparing the whole list each time also shows that no frame comes back twice.
TEST(FrameQueue, DecodedFramesGoBackToTheirOwner) {
  FakeOwner owner;
  PcmFrame* popped = owner.Make(1);
  PcmFrame* flushed = owner.Make(2);
  PcmFrame* left = owner.Make(3);
  {
    PcmFrameQueue queue(CountLimit{5}, &owner);
    queue.Push(popped);
    {
      FrameHandle<PcmFrame> handle = queue.Pop();
      ASSERT_EQ(handle.get(), popped);
      EXPECT_EQ(handle.Owner(), &owner);  // every stored handle carries the queue's owner
      // While the handle lives the frame belongs to the consumer, and Pop alone returns nothing to
      // the owner.
      EXPECT_TRUE(owner.Released().empty());
    }  // the consumer's release
    EXPECT_EQ(owner.Released(), (std::vector<PcmFrame*>{popped}));

    queue.Push(flushed);
    queue.Flush();
    EXPECT_EQ(owner.Released(), (std::vector<PcmFrame*>{popped, flushed}));

    queue.Push(left);
  }  // destruction
  EXPECT_EQ(owner.Released(), (std::vector<PcmFrame*>{popped, flushed, left}));
}

TEST(FrameQueue, OwnerlessDecodedFramesAreFreed) {
  {
    PcmFrameQueue queue(CountLimit{5});
    for (int i = 0; i < 3; ++i) queue.Push(PcmFramePoolTraits::Allocate({2, 16}));
    // The five frames leave in four ways: the unused handle frees one here, Flush two, the Push
    // after Finish one, and the queue's destructor the last.
    queue.Pop();
    queue.Flush();
    queue.Push(PcmFramePoolTraits::Allocate({2, 16}));
    queue.Finish();
    queue.Push(PcmFramePoolTraits::Allocate({2, 16}));
  }
  EXPECT_EQ(vptest::LiveBlocks("PcmFrame"), 0u);
}

TEST(FrameHandle, MoveLeavesTheSourceEmpty) {
  FakeOwner owner;
  PcmFrame* first = owner.Make(1);
  PcmFrame* second = owner.Make(2);
  FrameHandle<PcmFrame> a(first, &owner);
  FrameHandle<PcmFrame> b(std::move(a));
  // Reading the moved-from handle is intended: it must be empty, or two handles would each give
  // the same frame back.
  EXPECT_FALSE(a);
  EXPECT_EQ(b.get(), first);
  a.Release();  // empty: nothing happens
  EXPECT_TRUE(owner.Released().empty());

  FrameHandle<PcmFrame> c(second, &owner);
  c = std::move(b);  // c's own frame goes back first
  EXPECT_EQ(owner.Released(), std::vector<PcmFrame*>{second});
  EXPECT_EQ(c.get(), first);
  // Gives the frame back now and empties the handle, so nothing is left for its destructor to
  // release.
  c.Release();
  EXPECT_FALSE(c);
  EXPECT_EQ(owner.Released(), (std::vector<PcmFrame*>{second, first}));
}

TEST(FrameQueue, PushThatCannotStoreHandsTheFrameBack) {
  FakeOwner owner;
  // Without a count limit no Push can wait for room, so failing storage is the only thing that
  // turns frames away.
  PcmFrameQueue queue(CountLimit{CountLimit::kUnlimited}, &owner);
  std::vector<PcmFrame*> frames;
  // Made before the failure is switched on, and enough of them that the queue has to ask for more
  // storage along the way.
  for (int i = 0; i < 200; ++i) frames.push_back(owner.Make(i));
  {
    vptest::ScopedAllocationFailure failure("FrameQueue::m_elements");
    for (PcmFrame* frame : frames) queue.Push(frame);  // must neither throw nor leak
  }
  EXPECT_FALSE(owner.Released().empty());  // storage ran out on the way
  // Each frame is either stored or returned: none is lost, and none is counted twice.
  EXPECT_EQ(queue.Size() + owner.Released().size(), frames.size());
  // What was stored is an unbroken run from the first frame on, so no later frame slipped in after
  // one was refused.
  for (uint32_t i = 0; i < queue.Size(); ++i) EXPECT_EQ(queue.Peek(i), frames[i]);
}

TEST(FrameQueue, WaitForFlushReturnsOnFlushOrOnStop) {
  EncodedVideoQueue queue(CountLimit{30});
  std::atomic<bool> stop{false};
  {
    // Taken before the thread starts, so that a flush at any later moment differs from it and
    // cannot be missed.
    const uint64_t seen = queue.FlushCount();
    TestThread waiter("a thread in WaitForFlush", [&] { queue.WaitForFlush(seen, stop); }, [&] {
      // The flag must be set before Wake. The other way round, the waiter could wake, still see
      // false and go back to sleep.
      stop.store(true);
      queue.Wake();
    });
    EXPECT_TRUE(waiter.StaysBlockedFor(kStaysBlocked));
    queue.Flush();
    ASSERT_TRUE(waiter.ReturnsWithin()) << "a Flush did not wake the waiter";
  }
  {
    // Read afresh: with the earlier value the first block's flush would count as news and the
    // waiter would return at once.
    const uint64_t seen = queue.FlushCount();
    TestThread waiter("a thread in WaitForFlush", [&] { queue.WaitForFlush(seen, stop); }, [&] {
      stop.store(true);
      queue.Wake();
    });
    EXPECT_TRUE(waiter.StaysBlockedFor(kStaysBlocked));
    stop.store(true);
    queue.Wake();
    ASSERT_TRUE(waiter.ReturnsWithin()) << "Wake after the stop did not wake the waiter";
  }
  // A flush already seen as past does not make the caller wait.
  stop.store(false);
  // The count is at least 1 after the flush above, so the subtraction cannot wrap. With stop
  // cleared, only the older count can make this call return.
  queue.WaitForFlush(queue.FlushCount() - 1, stop);
}

TEST(FrameQueue, ProducerAndConsumerNeverLoseAWakeUp) {
  // A tiny queue keeps both sides waiting for each other all the time.
  FakeOwner owner;
  PcmFrameQueue queue(CountLimit{1}, &owner);
  constexpr int kFrames = 3000;
  std::vector<PcmFrame*> frames;
  for (int i = 0; i < kFrames; ++i) frames.push_back(owner.Make(i));
  std::atomic<int> received{0};
  std::atomic<bool> inOrder{true};
  {
    TestThread producer("the producer of 3000 frames through a queue of one", [&] {
      for (PcmFrame* frame : frames) queue.Push(frame);
      // Lets the consumer take what is still queued and then receive an empty handle, which ends
      // its loop.
      queue.Finish();
    }, [&] { queue.Finish(); });
    TestThread consumer("the consumer of 3000 frames through a queue of one", [&] {
      for (int expected = 0;; ++expected) {
        FrameHandle<PcmFrame> handle = queue.Pop();
        if (!handle) break;
        if (handle->timestamp != expected) inOrder.store(false);
        // Atomic because the failure messages below read it while the consumer may still be
        // running.
        received.fetch_add(1);
      }
    }, [&] { queue.Finish(); });
    // The producer is waited for first and gets the longer bound, as nearly all the traffic
    // happens before it returns. The consumer then has at most one queued frame left to take.
    ASSERT_TRUE(producer.ReturnsWithin(std::chrono::seconds(10))) << "after " << received.load() << " frames";
    ASSERT_TRUE(consumer.ReturnsWithin()) << "after " << received.load() << " frames";
  }
  EXPECT_EQ(received.load(), kFrames);
  EXPECT_TRUE(inOrder.load());
  // Each handle dies at the end of its loop pass, so the owner has every frame back once the
  // consumer is done.
  EXPECT_EQ(owner.Released().size(), static_cast<size_t>(kFrames));
}

namespace {

TEST(FrameQueue, PushUnlessFlushedSinceDiscardsAfterAFlushAlsoWhileBlocked) {
  FakeOwner owner;
  PcmFrameQueue queue(CountLimit{1}, &owner);
  const uint64_t seen = queue.FlushCount();
  PcmFrame* kept = owner.Make(0);
  queue.PushUnlessFlushedSince(kept, seen);  // no flush since: queued
  EXPECT_EQ(queue.Peek(0), kept);
  PcmFrame* blocked = owner.Make(1);
  {
    TestThread producer("a producer blocked in PushUnlessFlushedSince on a full queue",
                        [&] { queue.PushUnlessFlushedSince(blocked, seen); }, [&] { queue.Finish(); });
    EXPECT_TRUE(producer.StaysBlockedFor(kStaysBlocked));  // full: waits for room
    // Flush returns the new count, which a caller can pass on as the mark for frames made after
    // it.
    EXPECT_EQ(queue.Flush(), seen + 1);
    ASSERT_TRUE(producer.ReturnsWithin()) << "a Flush did not wake the producer";
  }
  // The flush made room, but the waiting frame is from before it.
  EXPECT_EQ(queue.Size(), 0u);
  // The flush released the stored frame first. The producer then woke, found the count changed and
  // gave its own frame back.
  EXPECT_EQ(owner.Released(), (std::vector<PcmFrame*>{kept, blocked}));
  PcmFrame* late = owner.Make(2);
  // The queue is open and has room, so the outdated count alone is why this frame is refused.
  queue.PushUnlessFlushedSince(late, seen);
  EXPECT_EQ(queue.Size(), 0u);
  queue.PushUnlessFlushedSince(owner.Make(3), seen + 1);
  EXPECT_EQ(queue.Size(), 1u);
}

}  // namespace

namespace {

// A raised limit lets a producer waiting on the old one go on at once; a
// lowered one holds the next push. Pops are counted whoever makes them.
TEST(FrameQueue, SetLimitTakesEffectAtOnceAlsoForABlockedProducer) {
  EncodedVideoQueue queue(CountLimit{1});
  queue.Push(Stamped(1));
  TestThread producer("a producer blocked in Push on a full queue", [&] { queue.Push(Stamped(2)); },
                      [&] { queue.Finish(); });
  EXPECT_TRUE(producer.StaysBlockedFor(kStaysBlocked));
  // One frame is held and the limit is now 3, so the waiting Push has room without any Pop.
  queue.SetLimit(CountLimit{3});
  ASSERT_TRUE(producer.ReturnsWithin()) << "a raised limit did not wake the producer";
  EXPECT_EQ(queue.Size(), 2u);
  queue.SetLimit(CountLimit{1});
  // Lowering the limit below the current size drops nothing: both frames stay, and the queue is
  // simply full.
  EXPECT_TRUE(queue.IsFull());
  // Neither pushes nor limit changes count as pops.
  EXPECT_EQ(queue.PopCount(), 0u);
  queue.Pop();
  queue.Pop();
  EXPECT_EQ(queue.PopCount(), 2u);
}

// The end of an input that a flush has replaced finishes nothing.
TEST(FrameQueue, FinishUnlessFlushedSinceOnlyForTheCurrentFlush) {
  EncodedVideoQueue queue(CountLimit{4});
  const uint64_t before = queue.FlushCount();
  const uint64_t flushed = queue.Flush();
  // The count has moved on since this mark was taken, so the call has no effect and the queue
  // stays open for new input.
  queue.FinishUnlessFlushedSince(before);
  EXPECT_FALSE(queue.IsFinished());
  queue.FinishUnlessFlushedSince(flushed);
  EXPECT_TRUE(queue.IsFinished());
}

}  // namespace
