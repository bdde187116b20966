#include "audio/SonarSink.h"

#include <cstddef>
#include <cstring>
#include <mutex>

#include "KivHost.h"

namespace {

constexpr uint32_t kEmptyChannel = 0xFFFFFFFFu;

int64_t TicksToNs(uint64_t ticks) {
  const uint64_t frequency = KivGetTimestampFrequency();
  return static_cast<int64_t>((ticks / frequency) * 1000000000u + (ticks % frequency) * 1000000000u / frequency);
}

}  // namespace

SonarSink::SonarSink() { QuOS::AddEventReceiver(this, 0); }

SonarSink::~SonarSink() {
  QuOS::RemoveEventReceiver(this, 0);
  Stop();
}

void SonarSink::Init(uint64_t submitFunction, uint64_t positionFunction, int32_t channel) {
  // Whole addresses: on a 64-bit host a function does not fit in 32 bits.
  m_submit = reinterpret_cast<SonarSubmitFunction>(static_cast<uintptr_t>(submitFunction));
  m_position = reinterpret_cast<SonarPositionFunction>(static_cast<uintptr_t>(positionFunction));
  m_channel = channel;
}

// The host reads and writes the volume in place. The sink's IRoot face is
// its first base and so the object's start, and the class has no virtual
// bases, so the offset is fixed at compile time.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
uint32_t SonarSink::VolumePosition() { return offsetof(SonarSink, m_volume); }
#pragma GCC diagnostic pop

// The frames carry their own format: the metadata is not needed.
void SonarSink::Start(const AudioMetadata* /*metadata*/, PcmFrameQueue* queue) {
  if (m_thread.Joinable() && m_threadEnded.load(std::memory_order_acquire)) m_thread.Join();
  KivMutex::ScopedLock lock(m_handoffMutex);
  m_queue = queue;
  if (m_thread.Joinable()) return;
  m_frameFlushes = queue ? queue->FlushCount() : 0;
  m_waiting = kNoBuffer;
  m_fill[0] = m_fill[1] = 0;
  m_inputEnded = false;
  m_filling = 0;
  m_stopRequested.store(false, std::memory_order_release);
  m_threadEnded.store(false, std::memory_order_release);
  lock.Release();
  if (!m_thread.Start(&SonarSink::FeedThread, this)) {
    // No thread, no sound: the input counts as ended, so the clock runs on
    // the end stopwatch and playback goes on.
    KivMutex::ScopedLock again(m_handoffMutex);
    m_inputEnded = true;
  }
}

void SonarSink::Stop() {
  if (m_thread.Joinable()) {
    {
      KivMutex::ScopedLock lock(m_handoffMutex);
      m_stopRequested.store(true, std::memory_order_release);
    }
    m_handoffCondition.notify_all();
    m_thread.Join();
  }
  KivMutex::ScopedLock lock(m_handoffMutex);
  m_queue = nullptr;
  m_waiting = kNoBuffer;
  m_fill[0] = m_fill[1] = 0;
  m_inputEnded = false;
  m_emptyChannelPending = false;
  // A sink used again (another player, a replay) starts its clock afresh.
  RestartClockLocked(0);
  if (m_submit) m_submit(nullptr, kEmptyChannel, m_channel);
}

void SonarSink::Pause() {
  KivMutex::ScopedLock lock(m_handoffMutex);
  if (m_pauseCount++ == 0 && m_endStartedAt) {
    m_endElapsed += TicksToNs(KivGetTimestamp() - m_endStartedAt);
    m_endStartedAt = 0;
  }
}

void SonarSink::Resume() {
  KivMutex::ScopedLock lock(m_handoffMutex);
  if (--m_pauseCount == 0 && m_endReached) m_endStartedAt = KivGetTimestamp();
}

void SonarSink::RestartClockLocked(int64_t base) {
  m_baseTime = base;
  m_started = false;
  m_playedValues = 0;
  m_submittedValues = 0;
  m_endReached = false;
  m_endStartedAt = 0;
  m_endElapsed = 0;
}

void SonarSink::UpdateClockLocked() {
  if (m_started) {
    const uint32_t position = m_position(m_channel);
    // Modular: a wrap of the engine's 32-bit counter still counts forward.
    m_playedValues += static_cast<uint32_t>(position - m_lastPosition);
    m_lastPosition = position;
  }
  // The end: all input handed over and submitted, and the engine has played
  // it. Both counts are in values.
  if (m_inputEnded && m_waiting == kNoBuffer && !m_endReached && m_playedValues >= m_submittedValues) {
    m_endReached = true;
    m_endStartedAt = m_pauseCount ? 0 : KivGetTimestamp();
  }
}

int64_t SonarSink::GetPlaybackTime() {
  KivMutex::ScopedLock lock(m_handoffMutex);
  UpdateClockLocked();
  const uint64_t playedFrames = m_playedValues / 2;
  int64_t end = m_endElapsed;
  if (m_endStartedAt) end += TicksToNs(KivGetTimestamp() - m_endStartedAt);
  const int64_t played = static_cast<int64_t>(playedFrames * 1000000u / (kEngineRate / 1000));
  return AddMediaTime(AddMediaTime(m_baseTime, played), end);
}

bool SonarSink::IsFinished() {
  KivMutex::ScopedLock lock(m_handoffMutex);
  UpdateClockLocked();
  return m_endReached;
}

void SonarSink::OnQuillEvent(int /*eventId*/, void* /*eventData*/) {
  // The feeding thread never reads the script member itself.
  m_feedVolume.store(m_volume, std::memory_order_relaxed);
  if (!m_submit || !m_position) return;
  {
    KivMutex::ScopedLock lock(m_handoffMutex);
    if (StaleLocked()) {
      // A seek flushed the queue: the buffer waiting is from before it, and
      // the feeding thread, perhaps waiting to hand over another, lets go.
      m_waiting = kNoBuffer;
      lock.Release();
      m_handoffCondition.notify_all();
      return;
    }
    if (m_emptyChannelPending) {
      // What the engine still holds is audio from before the start marker.
      m_submit(nullptr, kEmptyChannel, m_channel);
      m_emptyChannelPending = false;
    }
    if (m_waiting == kNoBuffer || m_pauseCount != 0) return;
    const uint32_t fill = m_fill[m_waiting];
    if (m_submit(nullptr, 0, m_channel) < fill) return;
    if (!m_started) {
      m_started = true;
      m_lastPosition = m_position(m_channel);
      m_playedValues = 0;
    }
    m_submittedValues += fill;
    if (fill) m_submit(m_buffers[m_waiting], fill, m_channel);
    m_waiting = kNoBuffer;
  }
  m_handoffCondition.notify_all();
}

SonarSink::Feed SonarSink::HandOver() {
  std::unique_lock<KivMutex> lock(m_handoffMutex);
  m_handoffCondition.wait(lock, [this] { return StopRequested() || StaleLocked() || m_waiting == kNoBuffer; });
  if (StopRequested()) return Feed::Stopped;
  if (StaleLocked()) {
    m_fillingCount = 0;
    return Feed::Stale;
  }
  m_fill[m_filling] = m_fillingCount;
  m_waiting = m_filling;
  m_filling = 1 - m_filling;
  m_fillingCount = 0;
  return Feed::Done;
}

SonarSink::Feed SonarSink::Append(const float* values, uint32_t count) {
  while (count > 0) {
    if (m_fillingCount == kBufferValues) {
      const Feed handed = HandOver();
      if (handed != Feed::Done) return handed;
      continue;
    }
    const uint32_t chunk = count < kBufferValues - m_fillingCount ? count : kBufferValues - m_fillingCount;
    std::memcpy(m_buffers[m_filling] + m_fillingCount, values, chunk * sizeof(float));
    m_fillingCount += chunk;
    values += chunk;
    count -= chunk;
  }
  return Feed::Done;
}

void SonarSink::FeedThread() {
  while (!StopRequested()) {
    PcmFrameQueue* queue;
    bool paused;
    {
      KivMutex::ScopedLock lock(m_handoffMutex);
      queue = m_queue;
      paused = m_pauseCount != 0 || !m_started;
    }
    m_counters.BeforePop(*queue, paused);
    // Read before the Pop, so a flush after it marks the frame stale.
    const uint64_t flushes = queue->FlushCount();
    FrameHandle<PcmFrame> frame = queue->Pop();
    {
      KivMutex::ScopedLock lock(m_handoffMutex);
      m_frameFlushes = flushes;
    }
    if (!frame) {
      // The end: what the resampler still holds, then the last buffer, full
      // or not.
      m_resampler.Drain();
      Feed fed = Append(m_resampler.Output(), m_resampler.OutputCount());
      if (fed == Feed::Done) fed = HandOver();
      if (fed == Feed::Stopped) break;
      if (fed == Feed::Stale) continue;  // a seek reopened the queue meanwhile
      KivMutex::ScopedLock lock(m_handoffMutex);
      m_inputEnded = true;
      break;
    }
    if (frame->sampleCount == 0) {
      // A new stretch of audio (the start, or a seek): what was converted
      // or handed over and not yet submitted is from before it, and goes.
      m_resampler.Reset();
      KivMutex::ScopedLock lock(m_handoffMutex);
      m_frameFlushes = queue->FlushCount();  // the flush this marker answers is dealt with
      m_waiting = kNoBuffer;
      m_fill[0] = m_fill[1] = 0;
      m_fillingCount = 0;
      m_inputEnded = false;
      m_emptyChannelPending = true;
      RestartClockLocked(frame->timestamp);
      continue;
    }
    if (!m_resampler.Configure(frame->sampleRate)) continue;  // a rate nothing can play: the frame is let go
    const float volume = m_feedVolume.load(std::memory_order_relaxed);
    // Long frames go in pieces; every sample is read once.
    Feed fed = Feed::Done;
    for (uint32_t done = 0; done < frame->sampleCount && fed == Feed::Done;) {
      done += m_resampler.Convert(frame->samples + size_t(done) * frame->channels, frame->sampleCount - done,
                                  frame->channels, volume);
      fed = Append(m_resampler.Output(), m_resampler.OutputCount());
    }
    if (fed == Feed::Stopped) break;
    if (fed == Feed::Done) m_counters.Played(frame->sampleCount);
  }
  m_threadEnded.store(true, std::memory_order_release);
}
