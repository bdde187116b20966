// A video decoder that decodes nothing: the test pushes pictures into its
// real output queue, made by a real pool, and reads back which pictures came
// home (ReleaseFrame) and which late-frame thresholds it was given.
// Destruction goes to the CallLog as "~VideoDecoder".
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "FakeCallLog.h"
#include "queue/FramePoolTraits.h"
#include "decode/IVideoDecoder.h"
#include "KivMutex.h"
#include "QueueRoom.h"

namespace vptest {

class FakeVideoDecoder : public IVideoDecoder, public FrameOwner<VideoFrame> {
 public:
  FakeVideoDecoder(const VideoMetadata& metadata, EncodedVideoQueue* encoded)
      : m_metadata(metadata), m_encoded(encoded) {}
  ~FakeVideoDecoder() override { CallLog::Add("~VideoDecoder"); }

  VideoFrameQueue* GetFrameQueue() override { return &m_queue; }
  void SetLateFrameThreshold(int64_t thresholdNs) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_thresholds.push_back(thresholdNs);
  }
  int32_t GetError() override { return m_error; }
  VideoDecoderCounts GetCounts() const override { return m_counts; }
  void SetCounts(const VideoDecoderCounts& counts) { m_counts = counts; }

  void ReleaseFrame(VideoFrame* frame) override {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_released.push_back(frame->timestamp);
    }
    m_pool.Put(frame);
  }

  // Queues a 2 x 2 picture due at `timestampNs`. The real converter blocks
  // while the queue is full; the test's thread must not, so a queue that
  // stays full fails the test instead (QueueRoom.h).
  void PushFrame(int64_t timestampNs) {
    if (!HasRoom(m_queue, "the decoded picture queue")) return;
    VideoFrame* frame = m_pool.Get({2, 2});
    frame->timestamp = timestampNs;
    m_queue.Push(frame);
  }
  // Takes every picture out, as if the decoder had fallen behind; they come
  // home like any other.
  void Drain() {
    while (m_queue.Size() > 0) m_queue.Pop();
  }
  // The decoder has reached the end of its input.
  void Finish() { m_queue.Finish(); }
  void SetError(int32_t error) { m_error = error; }

  // Timestamps of the pictures handed back, in order.
  std::vector<int64_t> Released() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_released;
  }
  std::vector<int64_t> Thresholds() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_thresholds;
  }
  const VideoMetadata& Metadata() const { return m_metadata; }
  EncodedVideoQueue* Encoded() const { return m_encoded; }

 private:
  const VideoMetadata m_metadata;
  EncodedVideoQueue* const m_encoded;
  int32_t m_error = 0;
  VideoDecoderCounts m_counts;  // the test's thread only
  std::mutex m_mutex;
  std::vector<int64_t> m_released;    // guarded by m_mutex
  std::vector<int64_t> m_thresholds;  // guarded by m_mutex
  // The queue is declared last so that it goes first: the frames it still
  // holds come home into the pool above it.
  KivMutex m_poolMutex{"FakeVideoDecoder", "m_poolMutex"};
  VideoFramePool m_pool{m_poolMutex, "FakeVideoDecoder::m_pool", 16};
  VideoFrameQueue m_queue{CountLimit{5}, this};
};

}  // namespace vptest
