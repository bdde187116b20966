#include "decode/PcmOutput.h"

PcmOutput::PcmOutput(const char* owner, const char* poolTag)
    : m_poolMutex(owner, "m_poolMutex", 0), m_pool(m_poolMutex, poolTag, kMaxIdleFrames) {
  m_flushCount = m_queue.FlushCount();
}

PcmFrame* PcmOutput::Get(uint32_t channels, uint32_t sampleRate, uint32_t sampleCount) {
  PcmFrame* frame = m_pool.Get({channels, sampleCount});
  if (frame) frame->sampleRate = sampleRate;
  return frame;
}

bool PcmOutput::Push(PcmFrame* frame) {
  if (m_startPending) {
    PcmFrame* marker = m_pool.Get({0, 0});
    if (!marker) {
      m_pool.Put(frame);
      return false;
    }
    marker->timestamp = frame->timestamp;
    marker->sampleRate = frame->sampleRate;
    m_queue.PushUnlessFlushedSince(marker, m_flushCount);
    m_startPending = false;
  }
  m_queue.PushUnlessFlushedSince(frame, m_flushCount);
  return true;
}

void PcmOutput::Restart() {
  m_flushCount = m_queue.Flush();
  m_startPending = true;
}
