#include "decode/PcmOutput.h"

#include <algorithm>
#include <cstring>

PcmOutput::PcmOutput(const char* owner, const char* poolTag)
    : m_poolMutex(owner, "m_poolMutex", 0), m_pool(m_poolMutex, poolTag, kMaxIdleFrames) {
  m_flushCount = m_queue.FlushCount();
}

PcmFrame* PcmOutput::Get(uint32_t channels, uint32_t sampleRate, uint32_t sampleCount) {
  PcmFrame* frame = m_pool.Get({channels, sampleCount});
  if (frame) frame->sampleRate = sampleRate;
  return frame;
}

namespace {

int64_t DurationNs(uint64_t samples, uint32_t rate) {
  if (!rate) return 0;
  const unsigned __int128 ns = static_cast<unsigned __int128>(samples) * 1000000000u / rate;
  return ns > INT64_MAX ? INT64_MAX : static_cast<int64_t>(ns);
}

}  // namespace

bool PcmOutput::Push(PcmFrame* frame) {
  const bool sameFormat = frame->channels == m_runChannels && frame->sampleRate == m_runRate;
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
    StartRunAt(*frame);
  } else if (!sameFormat) {
    StartRunAt(*frame);  // the sinks reopen for it; its samples are counted afresh
  } else {
    const __int128 gap = static_cast<__int128>(frame->timestamp) - RunEnd();
    if (gap > kGapNs && gap <= kMaxGapNs) FillGap(frame->timestamp);
  }
  m_runSamples += frame->sampleCount;
  m_queue.PushUnlessFlushedSince(frame, m_flushCount);
  return true;
}

void PcmOutput::StartRunAt(const PcmFrame& frame) {
  m_runChannels = frame.channels;
  m_runRate = frame.sampleRate;
  m_runStart = frame.timestamp;
  m_runSamples = 0;
}

int64_t PcmOutput::RunEnd() const { return AddMediaTime(m_runStart, DurationNs(m_runSamples, m_runRate)); }

bool PcmOutput::Stale() { return m_queue.IsFinished() || m_queue.FlushCount() != m_flushCount; }

void PcmOutput::FillGap(int64_t until) {
  const uint64_t total =
      static_cast<uint64_t>(static_cast<unsigned __int128>(until - RunEnd()) * m_runRate / 1000000000u);
  if (total > kMaxGapSamples) return;  // as damaged a time as one beyond kMaxGapNs
  for (uint64_t done = 0; done < total && !Stale();) {
    const uint32_t count = static_cast<uint32_t>(std::min<uint64_t>(total - done, kSilenceFrameSamples));
    PcmFrame* silence = Get(m_runChannels, m_runRate, count);
    if (!silence) return;  // the sound then comes early rather than not at all
    std::memset(silence->samples, 0, size_t(count) * m_runChannels * sizeof(int16_t));
    silence->timestamp = RunEnd();
    m_runSamples += count;
    m_queue.PushUnlessFlushedSince(silence, m_flushCount);
    done += count;
  }
}

void PcmOutput::Restart() {
  m_flushCount = m_queue.Flush();
  m_startPending = true;
}
