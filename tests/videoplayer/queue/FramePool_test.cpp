/*
 * Checks how pools of PCM, RGBA-sized and planar YUV frames reuse memory. Get looks for an idle
 * frame whose key equals the request and otherwise allocates one; Put hands a frame back to the
 * idle list, which is capped. The tests recognise reuse by comparing pointers, and measure storage
 * through the host's tracked allocation tags, whose totals are compared exactly, so a frame leaked
 * by one test would upset the figures of another. Each frame taken from a pool is therefore put
 * back or freed, and the pool's destructor frees what is idle. The last test runs the full cycle
 * across two threads and a bounded queue.
 */
#include "queue/FramePool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "queue/FramePoolTraits.h"
#include "queue/FrameQueue.h"
#include "HostScopes.h"
#include "Printers.h"
#include "TestThread.h"
#include "TestUtil.h"

namespace {

// Larger than the number of frames the pointer-comparing tests keep idle, so no frame they expect
// to see again is dropped for lack of room.
constexpr size_t kMaxIdle = 8;

// A pool behind the decoder's pool mutex, as a decoder keeps it.
template <class Pool>
struct PoolUnderTest {
  // Must stay ahead of the pool: members are built in this order and destroyed in reverse, so the
  // mutex exists for the pool's whole life.
  KivMutex mutex{"FramePoolTest", "m_poolMutex"};
  Pool pool{mutex, "FramePoolTest::m_pool", kMaxIdle};
};

// Writes every byte a frame of its size owns; AddressSanitizer reports any
// byte beyond the block.
void Fill(PcmFrame* f) { std::memset(f->samples, 0x5a, sizeof(int16_t) * f->channels * f->sampleCount); }
// The cast comes first so that the whole product is computed as size_t. A 64x32 frame gets 64 * 32
// * 4 = 8192 bytes.
void Fill(VideoFrame* f) { std::memset(f->pixels, 0x5a, size_t(f->width) * f->height * 4); }
// Needs a frame that owns its picture planes, since y, u and v are null in a borrowed one. Alpha
// is optional and skipped when null.
void Fill(VpxYuvFrame* f) {
  std::memset(f->y, 1, size_t(f->width) * f->height);
  std::memset(f->u, 2, size_t(f->ChromaWidth()) * f->ChromaHeight());
  std::memset(f->v, 3, size_t(f->ChromaWidth()) * f->ChromaHeight());
  if (f->a) std::memset(f->a, 4, size_t(f->width) * f->height);
}

}  // namespace

TEST(PcmFramePool, RequestIsServedOnlyByAFrameOfItsExactShape) {
  PoolUnderTest<PcmFramePool> p;
  PcmFrame* short576 = p.pool.Get({2, 576});
  ASSERT_NE(short576, nullptr);
  EXPECT_EQ(short576->channels, 2u);
  EXPECT_EQ(short576->sampleCount, 576u);
  // Record and samples share one block, with the samples starting right behind the record.
  EXPECT_EQ(reinterpret_cast<unsigned char*>(short576->samples), reinterpret_cast<unsigned char*>(short576 + 1));
  p.pool.Put(short576);

  PcmFrame* long1024 = p.pool.Get({2, 1024});
  ASSERT_NE(long1024, nullptr);
  // The address comparison is meaningful because the short frame is still allocated while idle, so
  // the heap cannot hand out its address again.
  EXPECT_NE(long1024, short576);
  EXPECT_EQ(long1024->sampleCount, 1024u);
  Fill(long1024);
  EXPECT_EQ(p.pool.IdleCount(), 1u);  // the short frame still waits

  EXPECT_EQ(p.pool.Get({2, 576}), short576);
  p.pool.Put(short576);
  p.pool.Put(long1024);
}

// The idle list ends up as older, newer, other. A {2, 1024} request has to pass over the mono
// frame, though it was returned last, and take newer before older.
TEST(PcmFramePool, MostRecentlyReturnedMatchComesFirst) {
  PoolUnderTest<PcmFramePool> p;
  PcmFrame* older = p.pool.Get({2, 1024});
  PcmFrame* other = p.pool.Get({1, 1024});
  PcmFrame* newer = p.pool.Get({2, 1024});
  older->timestamp = 77;
  p.pool.Put(older);
  p.pool.Put(newer);
  p.pool.Put(other);
  EXPECT_EQ(p.pool.Get({2, 1024}), newer);
  PcmFrame* again = p.pool.Get({2, 1024});
  EXPECT_EQ(again, older);
  EXPECT_EQ(again->timestamp, 77);  // a reused frame keeps its values
  EXPECT_EQ(p.pool.Get({1, 1024}), other);
  EXPECT_EQ(p.pool.IdleCount(), 0u);
  // Handed-out frames are no longer in the idle list, so they go back for the pool's destructor to
  // free.
  for (PcmFrame* f : {older, newer, other}) p.pool.Put(f);
}

// A {0, 0} key has no samples but is matched like any other shape, unlike the YUV flush marker,
// which is not kept.
TEST(PcmFramePool, StartMarkersArePooled) {
  PoolUnderTest<PcmFramePool> p;
  PcmFrame* marker = p.pool.Get({0, 0});
  ASSERT_NE(marker, nullptr);
  p.pool.Put(marker);
  EXPECT_EQ(p.pool.IdleCount(), 1u);
  EXPECT_EQ(p.pool.Get({0, 0}), marker);
  p.pool.Put(marker);
}

TEST(VideoFramePool, NeverHandsOutAFrameOfAnotherSize) {
  PoolUnderTest<VideoFramePool> p;
  VideoFrame* small = p.pool.Get({64, 32});
  ASSERT_NE(small, nullptr);
  EXPECT_EQ(vptest::LiveBytes("VideoFrame"), sizeof(VideoFrame) + 64 * 32 * 4);
  p.pool.Put(small);

  VideoFrame* large = p.pool.Get({128, 64});
  ASSERT_NE(large, nullptr);
  EXPECT_NE(large, small);
  EXPECT_EQ(large->width, 128u);
  EXPECT_EQ(large->height, 64u);
  EXPECT_EQ(large->pixels, reinterpret_cast<unsigned char*>(large + 1));
  Fill(large);
  p.pool.Put(large);

  // The small frame is requested first although the large one was returned last, so recency must
  // not override the size match.
  EXPECT_EQ(p.pool.Get({64, 32}), small);
  EXPECT_EQ(p.pool.Get({128, 64}), large);
  p.pool.Put(small);
  p.pool.Put(large);
}

// One dimension alike is not a match: a frame of the other height (or
// width) would be filled beyond its storage.
TEST(VideoFramePool, OnlyWidthOrOnlyHeightDifferingIsAnotherSize) {
  // Both requests need 12288 bytes of pixels (96 * 32 * 4 and 64 * 48 * 4), while the pooled 64x32
  // frame has 8192.
  const struct {
    const char* name;
    VideoFramePoolTraits::Key key;
  } cases[] = {{"only the width differs", {96, 32}}, {"only the height differs", {64, 48}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PoolUnderTest<VideoFramePool> p;
    VideoFrame* pooled = p.pool.Get({64, 32});
    ASSERT_NE(pooled, nullptr);
    p.pool.Put(pooled);
    VideoFrame* f = p.pool.Get(c.key);
    ASSERT_NE(f, nullptr);
    EXPECT_NE(f, pooled) << "the pooled 64x32 frame served a " << c.key.width << "x" << c.key.height << " request";
    EXPECT_EQ(f->width, c.key.width);
    EXPECT_EQ(f->height, c.key.height);
    // A failed EXPECT_NE does not end the test, so the guard keeps a wrongly served frame from
    // being overrun.
    if (f != pooled) Fill(f);  // AddressSanitizer: every byte of the new size is the frame's own
    p.pool.Put(f);
  }
}

// Owned planes are packed with a pitch of their width; borrowed ones take
// no storage and are left for the decoder to point at.
TEST(YuvFramePool, PlanesArePackedAndOddSizesKeepTheirLastChromaSample) {
  struct Case {
    uint32_t width, height, shiftX, shiftY;
    bool alpha;
    uint32_t chromaWidth, chromaHeight;
    bool ownsYuv = true, ownsAlpha = true;
  };
  // Chroma sizes round up: with a shift of 1, 17 becomes (17 + 1) >> 1 = 9 and 9 becomes 5, while
  // a shift of 0 leaves the size alone. Rows that omit the last two values own all their planes.
  const Case cases[] = {
      {16, 8, 1, 1, false, 8, 4},   // 4:2:0
      {17, 9, 1, 1, true, 9, 5},    // odd 4:2:0 with alpha
      {17, 9, 1, 0, false, 9, 9},   // 4:2:2
      {17, 9, 0, 0, true, 17, 9},   // 4:4:4
      {1, 1, 1, 1, false, 1, 1},
      {17, 9, 1, 1, true, 9, 5, false, true},    // borrowed picture, alpha filled in
      {17, 9, 1, 1, true, 9, 5, false, false},   // all borrowed
      {17, 9, 1, 1, false, 9, 5, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " shift " << c.shiftX << "," << c.shiftY
                                    << (c.alpha ? " alpha" : "") << (c.ownsYuv ? "" : " borrowed")
                                    << (c.ownsAlpha ? "" : " borrowed alpha"));
    PoolUnderTest<YuvFramePool> p;
    VpxYuvFrame* f = p.pool.Get({c.width, c.height, c.shiftX, c.shiftY, c.alpha, c.ownsYuv, c.ownsAlpha});
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->width, c.width);
    EXPECT_EQ(f->height, c.height);
    EXPECT_EQ(f->chromaShift, c.shiftX);
    EXPECT_EQ(f->chromaShiftY, c.shiftY);
    EXPECT_EQ(f->ChromaWidth(), c.chromaWidth);
    EXPECT_EQ(f->ChromaHeight(), c.chromaHeight);
    const size_t luma = size_t(c.width) * c.height;
    const size_t chroma = size_t(c.chromaWidth) * c.chromaHeight;
    // Marks where the next owned plane should begin. For 17x9 4:2:0 with alpha, luma is 153 bytes
    // and each chroma plane 45, so u is at 153, v at 198, alpha at 243, and the planes end at 396.
    // With a borrowed picture it stays put and owned alpha starts at 0.
    unsigned char* storage = reinterpret_cast<unsigned char*>(f + 1);
    EXPECT_EQ(f->held[0], nullptr);
    EXPECT_EQ(f->held[1], nullptr);
    if (c.ownsYuv) {
      EXPECT_EQ(f->y, storage);
      EXPECT_EQ(f->u, f->y + luma);
      EXPECT_EQ(f->v, f->u + chroma);
      EXPECT_EQ(f->yPitch, c.width);
      EXPECT_EQ(f->uPitch, c.chromaWidth);
      EXPECT_EQ(f->vPitch, c.chromaWidth);
      storage = f->v + chroma;
    } else {
      EXPECT_EQ(f->y, nullptr);
    }
    const bool ownsAlpha = c.alpha && c.ownsAlpha;
    if (ownsAlpha) {
      EXPECT_EQ(f->a, storage);
      EXPECT_EQ(f->aPitch, c.width);
    } else {
      EXPECT_EQ(f->a, nullptr);
    }
    EXPECT_EQ(vptest::LiveBytes("VpxDecoder::YuvFrame"),
              sizeof(VpxYuvFrame) + (c.ownsYuv ? luma + 2 * chroma : 0) + (ownsAlpha ? luma : 0));
    if (c.ownsYuv) Fill(f);
    // Fill would write through the null picture planes here, so the alpha plane is written alone.
    if (ownsAlpha && !c.ownsYuv) std::memset(f->a, 4, luma);
    // The block ends at this address, so it is not written through. The Get below must still find
    // the frame, which means a match cannot rely on the alpha pointer being null.
    if (c.alpha && !ownsAlpha) f->a = storage;  // as the decoder points it at a borrowed plane
    p.pool.Put(f);
    // Served again for its own key.
    EXPECT_EQ(p.pool.Get({c.width, c.height, c.shiftX, c.shiftY, c.alpha, c.ownsYuv, c.ownsAlpha}), f);
    p.pool.Put(f);
  }
  EXPECT_EQ(vptest::LiveBlocks("VpxDecoder::YuvFrame"), 0u);
}

TEST(YuvFramePool, ServesOnlyTheSameSizeShiftAndAlpha) {
  PoolUnderTest<YuvFramePool> p;
  const YuvFramePoolTraits::Key base{32, 16, 1, 1, false};
  VpxYuvFrame* pooled = p.pool.Get(base);
  p.pool.Put(pooled);
  // Each key departs from the base in a single field: width, height, horizontal shift, vertical
  // shift, alpha, then picture ownership. Ignoring one of them in the match would return the
  // pooled frame.
  const YuvFramePoolTraits::Key others[] = {
      {34, 16, 1, 1, false}, {32, 18, 1, 1, false}, {32, 16, 0, 1, false},
      {32, 16, 1, 0, false}, {32, 16, 1, 1, true}, {32, 16, 1, 1, false, false},
  };
  for (const auto& key : others) {
    VpxYuvFrame* f = p.pool.Get(key);
    ASSERT_NE(f, nullptr);
    EXPECT_NE(f, pooled) << "the pooled frame of " << testing::PrintToString(base) << " served "
                         << testing::PrintToString(key);
    if (f->ownsYuv) Fill(f);
    // Freed directly instead of put back, so the base frame remains the sole idle candidate for
    // the next key.
    KIVFreeWithTracking(f);
  }
  EXPECT_EQ(p.pool.Get(base), pooled);
  p.pool.Put(pooled);
}

// The marker's planes point just past its record, where no storage exists, so they must not be
// written. Put frees it at once, and the pointer is dead afterwards.
TEST(YuvFramePool, FlushMarkerIsFreedNeverPooled) {
  PoolUnderTest<YuvFramePool> p;
  VpxYuvFrame* marker = p.pool.Get({0, 0, 0, 0, false});
  ASSERT_NE(marker, nullptr);
  EXPECT_TRUE(marker->IsFlushMarker());
  EXPECT_EQ(marker->height, 0u);
  EXPECT_EQ(marker->a, nullptr);
  unsigned char* pastRecord = reinterpret_cast<unsigned char*>(marker + 1);
  EXPECT_EQ(marker->y, pastRecord);
  EXPECT_EQ(marker->u, pastRecord);
  EXPECT_EQ(marker->v, pastRecord);
  EXPECT_EQ(vptest::LiveBytes("VpxDecoder::YuvFrame"), sizeof(VpxYuvFrame));  // no planes

  p.pool.Put(marker);
  EXPECT_EQ(p.pool.IdleCount(), 0u);
  EXPECT_EQ(vptest::LiveBlocks("VpxDecoder::YuvFrame"), 0u);
}

TEST(FramePool, IdleFramesBeyondTheLimitAreFreedOldestFirst) {
  KivMutex mutex("FramePoolTest", "m_poolMutex");
  {
    // With a limit of 2, the third Put pushes out the 1x1 frame, so oldest must not be used after
    // that. The inner scope ends the pool before the final counts, while the mutex lives on.
    VideoFramePool pool(mutex, "FramePoolTest::m_pool", 2);
    VideoFrame* oldest = pool.Get({1, 1});
    VideoFrame* middle = pool.Get({2, 2});
    VideoFrame* newest = pool.Get({3, 3});
    pool.Put(oldest);
    pool.Put(middle);
    pool.Put(newest);
    EXPECT_EQ(pool.IdleCount(), 2u);
    EXPECT_EQ(vptest::LiveBlocks("VideoFrame"), 2u);
    EXPECT_EQ(pool.Get({2, 2}), middle);
    EXPECT_EQ(pool.Get({3, 3}), newest);
    pool.Put(middle);
    pool.Put(newest);
    // The idle list itself is tracked under the pool's tag.
    EXPECT_EQ(vptest::LiveBlocks("FramePoolTest::m_pool"), 1u);
  }
  // Destruction frees the idle frames and the list.
  EXPECT_EQ(vptest::LiveBlocks("VideoFrame"), 0u);
  EXPECT_EQ(vptest::LiveBlocks("FramePoolTest::m_pool"), 0u);
}

TEST(FramePool, AllocationFailureGivesNoFrame) {
  PoolUnderTest<PcmFramePool> pcm;
  PoolUnderTest<VideoFramePool> video;
  PoolUnderTest<YuvFramePool> yuv;
  // Fails the frame tags alone, leaving the pools' own storage unaffected. Even the zero-sized
  // marker gives null, because its record needs a block too.
  vptest::ScopedAllocationFailure failure([](const char* tag, size_t) {
    return std::strcmp(tag, "PcmFrame") == 0 || std::strcmp(tag, "VideoFrame") == 0 ||
           std::strcmp(tag, "VpxDecoder::YuvFrame") == 0;
  });
  EXPECT_EQ(pcm.pool.Get({2, 1024}), nullptr);
  EXPECT_EQ(video.pool.Get({64, 64}), nullptr);
  EXPECT_EQ(yuv.pool.Get({64, 64, 1, 1, true}), nullptr);
  EXPECT_EQ(yuv.pool.Get({0, 0, 0, 0, false}), nullptr);
}

// The product of the two sizes, 2^64 - 2^33 + 1, still fits in 64 bits; multiplying by the 2 bytes
// of a sample or the 4 of a pixel, or adding an alpha plane of equal size, wraps it. The traits
// are called directly, without a pool.
TEST(FramePool, SizesBeyondTheAddressSpaceGiveNoFrame) {
  constexpr uint32_t kMax = 0xffffffffu;
  const uint64_t before = quill::host::AllocationCount();
  EXPECT_EQ(PcmFramePoolTraits::Allocate({kMax, kMax}), nullptr);
  EXPECT_EQ(VideoFramePoolTraits::Allocate({kMax, kMax}), nullptr);
  EXPECT_EQ(YuvFramePoolTraits::Allocate({kMax, kMax, 0, 0, true}), nullptr);
  EXPECT_EQ(YuvFramePoolTraits::Allocate({kMax, kMax, 1, 1, false}), nullptr);
  EXPECT_EQ(quill::host::AllocationCount(), before);  // refused before asking the heap
}

TEST(FramePool, PutWhileAllocationsFailStillKeepsTheFrame) {
  // Put is called from release paths and must neither throw nor lose the
  // frame when the heap is exhausted.
  PoolUnderTest<VideoFramePool> p;
  std::vector<VideoFrame*> frames;
  // One frame more than the limit, all made before allocations start to fail. Eight of the nine
  // must then be kept without new list memory, and the surplus one freed.
  for (size_t i = 0; i < kMaxIdle + 1; ++i) frames.push_back(p.pool.Get({4, 4}));
  {
    vptest::ScopedAllocationFailure failure("FramePoolTest::m_pool");
    for (VideoFrame* frame : frames) p.pool.Put(frame);
  }
  EXPECT_EQ(p.pool.IdleCount(), kMaxIdle);
  EXPECT_EQ(vptest::LiveBlocks("VideoFrame"), kMaxIdle);
}

// Get and Put run on different threads here, so the pool's mutex is what keeps the idle list
// consistent.
TEST(FramePool, FramesCirculateThroughAQueueBetweenThreads) {
  // A decoder's cycle: Get and Push on one thread, Pop and release (Put
  // through ReleaseFrame) on another.
  struct Owner : FrameOwner<PcmFrame> {
    KivMutex mutex{"FramePoolTest", "m_poolMutex"};
    PcmFramePool pool{mutex, "FramePoolTest::m_pool", kMaxIdle};
    void ReleaseFrame(PcmFrame* frame) override { pool.Put(frame); }
  } owner;
  constexpr int kFrames = 2000;
  const uint64_t allocationsBefore = quill::host::AllocationCount();
  {
    // Declared after the owner so it is destroyed first, while the pool can still take back
    // frames. The inner scope also ends both threads before the allocations are counted.
    PcmFrameQueue queue(CountLimit{3}, &owner);
    std::atomic<int> received{0};
    std::atomic<bool> inOrder{true};
    vptest::TestThread producer("the producer of pooled frames", [&] {
      for (int i = 0; i < kFrames; ++i) {
        PcmFrame* f = owner.pool.Get({2, 64});
        if (!f) break;
        f->timestamp = i;
        Fill(f);
        queue.Push(f);
      }
      // Ends the consumer's loop, also when Get failed and the producer stopped early. Frames
      // still queued must come out first, or the received count would fall short.
      queue.Finish();
    }, [&] { queue.Finish(); });
    vptest::TestThread consumer("the consumer of pooled frames", [&] {
      // The handle dies at the end of each pass, which returns its frame to the pool through the
      // owner.
      while (FrameHandle<PcmFrame> handle = queue.Pop()) {
        // The count received so far doubles as the next expected timestamp, as the producer
        // numbers frames from 0.
        if (handle->timestamp != received.load()) inOrder.store(false);
        received.fetch_add(1);
      }
    }, [&] { queue.Finish(); });
    ASSERT_TRUE(producer.ReturnsWithin()) << "after " << received.load() << " frames";
    ASSERT_TRUE(consumer.ReturnsWithin()) << "after " << received.load() << " frames";
    EXPECT_EQ(received.load(), kFrames);
    EXPECT_TRUE(inOrder.load());
  }
  // Only the frames in flight were ever made: the queue's 3, one being
  // filled, one being read, plus the queue's and pool's own storage.
  EXPECT_LE(quill::host::AllocationCount() - allocationsBefore, 10u);
  EXPECT_LE(owner.pool.IdleCount(), kMaxIdle);
}
