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

// Samples at `rate` in `ns` (not negative), to the nearest.
uint64_t SamplesIn(__int128 ns, uint32_t rate) {
  return static_cast<uint64_t>((ns * rate + 500000000) / 1000000000);
}

}  // namespace

bool PcmOutput::Push(PcmFrame* frame) {
  const bool sameFormat = frame->channels == m_runChannels && frame->sampleRate == m_runRate;
  if (m_startPending) {
    if (!PushStartMarker(frame->timestamp, frame->sampleRate)) {
      m_pool.Put(frame);
      return false;
    }
    StartRunAt(*frame);
  } else if (!sameFormat) {
    StartRunAt(*frame);  // the sinks reopen for it; its samples are counted afresh
  } else if (m_anchorPending) {
    Reanchor(frame->timestamp);
  } else {
    const __int128 gap = static_cast<__int128>(frame->timestamp) - RunEnd();
    if (gap > kGapNs && gap <= kMaxGapNs) FillGap(frame->timestamp);
  }
  m_anchorPending = false;
  Trim(frame);
  if (frame->sampleCount == 0) {
    m_pool.Put(frame);  // all of it beyond the pass, or taken back: nothing lost
    return true;
  }
  m_runSamples += frame->sampleCount;
  m_queue.PushUnlessFlushedSince(frame, m_flushCount);
  return true;
}

bool PcmOutput::PushStartMarker(int64_t timeNs, uint32_t sampleRate) {
  PcmFrame* marker = m_pool.Get({0, 0});
  if (!marker) return false;
  marker->timestamp = timeNs;
  marker->sampleRate = sampleRate;
  marker->seekGeneration = m_generation;
  // A marker the queue had no room for is tried again with the next frame:
  // a sink plays nothing of a run before its marker.
  // (One a flush discarded is no failure: the run is stale anyway.)
  if (!m_queue.PushUnlessFlushedSince(marker, m_flushCount) && !Stale()) return false;
  m_startPending = false;
  return true;
}

void PcmOutput::EndOfInput() {
  // No sample to take the rate or the time from: the marker says the run is
  // silent, and the clock runs on without sound from the seek's target.
  if (m_startPending && !Stale()) PushStartMarker(kSilentRunStartNs, 0);
  // The end of this run only: after a seek's flush the queue belongs to the
  // seek's run, whose flush marker is on its way. Finished now, it would
  // tell a sink that takes it at that moment that the seek's sound ended.
  m_queue.FinishUnlessFlushedSince(m_flushCount);
}

void PcmOutput::StartRunAt(const PcmFrame& frame) {
  m_runChannels = frame.channels;
  m_runRate = frame.sampleRate;
  m_runStart = frame.timestamp;
  m_runSamples = 0;
  m_takeBack = 0;
}

void PcmOutput::Reanchor(int64_t timeNs) {
  const __int128 gap = static_cast<__int128>(timeNs) - RunEnd();
  if (gap > 0 && gap <= kMaxGapNs) FillGap(timeNs);
  m_takeBack = gap < 0 ? SamplesIn(-gap, m_runRate) : 0;
}

void PcmOutput::Trim(PcmFrame* frame) {
  const size_t channels = frame->channels;
  const uint32_t front = static_cast<uint32_t>(std::min<uint64_t>(m_takeBack, frame->sampleCount));
  if (front > 0) {
    m_takeBack -= front;
    frame->sampleCount -= front;
    std::memmove(frame->samples, frame->samples + front * channels, frame->sampleCount * channels * sizeof(int16_t));
    frame->timestamp += DurationNs(front, frame->sampleRate);
  }
  if (m_passEnd == INT64_MAX) return;
  const __int128 room = static_cast<__int128>(m_passEnd) - RunEnd();
  const uint64_t fits = room > 0 ? SamplesIn(room, m_runRate) : 0;
  if (fits < frame->sampleCount) frame->sampleCount = static_cast<uint32_t>(fits);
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

void PcmOutput::Restart(uint64_t generation) {
  m_flushCount = m_queue.Flush();
  m_startPending = true;
  m_generation = generation;
}
