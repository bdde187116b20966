// An audio decoder that decodes nothing: the test pushes PCM frames, made by
// a real pool, into its real output queue. Destruction goes to the CallLog
// as "~AudioDecoder".
#pragma once

#include <cstdint>

#include "FakeCallLog.h"
#include "queue/FramePoolTraits.h"
#include "decode/IAudioDecoder.h"
#include "KivMutex.h"
#include "QueueRoom.h"

namespace vptest {

class FakeAudioDecoder : public IAudioDecoder, public FrameOwner<PcmFrame> {
 public:
  static constexpr uint32_t kQueueLimit = 30;

  FakeAudioDecoder(const AudioMetadata& metadata, EncodedAudioQueue* encoded) : m_encoded(encoded) {
    m_metadata = metadata;  // AudioMetadata copies by assignment
  }
  ~FakeAudioDecoder() override { CallLog::Add("~AudioDecoder"); }

  PcmFrameQueue* GetFrameQueue() override { return &m_queue; }
  int32_t GetError() override { return m_error; }
  void ReleaseFrame(PcmFrame* frame) override { m_pool.Put(frame); }

  // Queues `count` stereo frames of 16 samples. A queue that stays full
  // fails the test instead of blocking it (QueueRoom.h).
  void PushFrames(uint32_t count, int64_t timestampNs = 0) {
    for (uint32_t i = 0; i < count; ++i) {
      if (!HasRoom(m_queue, "the decoded audio queue")) return;
      PcmFrame* frame = m_pool.Get({2, 16});
      frame->timestamp = timestampNs;
      m_queue.Push(frame);
    }
  }
  // Fills the queue up to its limit.
  void Fill() { PushFrames(kQueueLimit - m_queue.Size()); }
  // Takes `count` frames out, as a sink would.
  void Drain(uint32_t count) {
    for (uint32_t i = 0; i < count && m_queue.Size() > 0; ++i) m_queue.Pop();
  }
  void Finish() { m_queue.Finish(); }
  void SetError(int32_t error) { m_error = error; }

  const AudioMetadata& Metadata() const { return m_metadata; }
  EncodedAudioQueue* Encoded() const { return m_encoded; }

 private:
  AudioMetadata m_metadata;
  EncodedAudioQueue* const m_encoded;
  int32_t m_error = 0;
  // The queue is declared last so that it goes first: the frames it still
  // holds come home into the pool above it.
  KivMutex m_poolMutex{"FakeAudioDecoder", "m_poolMutex"};
  PcmFramePool m_pool{m_poolMutex, "FakeAudioDecoder::m_pool", 64};
  PcmFrameQueue m_queue{CountLimit{kQueueLimit}, this};
};

}  // namespace vptest
