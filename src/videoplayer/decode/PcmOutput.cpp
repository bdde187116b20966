#include "decode/PcmOutput.h"

PcmOutput::PcmOutput(const char* owner, const char* poolTag)
    : m_poolMutex(owner, "m_poolMutex", 0), m_pool(m_poolMutex, poolTag, kMaxIdleFrames) {
  m_flushCount = m_queue.FlushCount();
}

void PcmOutput::Push(PcmFrame* frame) {
  if (m_startPending) {
    PcmFrame* marker = m_pool.Get({0, 0});
    // Without a marker the samples still go out; the sink then goes on
    // counting from where it was.
    if (marker) {
      marker->timestamp = frame->timestamp;
      m_queue.PushUnlessFlushedSince(marker, m_flushCount);
    }
    m_startPending = false;
  }
  m_queue.PushUnlessFlushedSince(frame, m_flushCount);
}

void PcmOutput::Restart() {
  m_flushCount = m_queue.Flush();
  m_startPending = true;
}
