#include "audio/SonarSink.h"

#include <algorithm>
#include <cmath>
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

// The sink each engine channel is held for (IAudioSink's hold). Script
// thread only.
const SonarSink* g_channelHolders[SonarSink::kEngineChannels] = {};

}  // namespace

SonarSink::SonarSink() { QuOS::AddEventReceiver(this, 0); }

SonarSink::~SonarSink() {
  QuOS::RemoveEventReceiver(this, 0);
  Stop();
  for (const SonarSink*& holder : g_channelHolders)
    if (holder == this) holder = nullptr;
}

SonarSinkSetup SonarSink::Init(uint64_t submitFunction, uint64_t positionFunction, int32_t channel) {
  if (channel < 0 || channel >= kEngineChannels) return SonarSinkSetup::ChannelOutOfRange;
  if (!submitFunction || !positionFunction) return SonarSinkSetup::NullFunction;
  if (submitFunction == positionFunction) return SonarSinkSetup::SameFunction;
  if (!IsHeldBy(nullptr)) return SonarSinkSetup::Held;
  // Whole addresses: on a 64-bit host a function does not fit in 32 bits.
  m_config.submit = reinterpret_cast<SonarSubmitFunction>(static_cast<uintptr_t>(submitFunction));
  m_config.position = reinterpret_cast<SonarPositionFunction>(static_cast<uintptr_t>(positionFunction));
  m_config.channel = channel;
  return SonarSinkSetup::Accepted;
}

const char* SonarSink::RefusesHolder(const void* holder) const {
  if (const char* refusal = IAudioSink::RefusesHolder(holder)) return refusal;
  if (m_config.channel < 0) return "the SonarSink has no engine channel";
  const SonarSink* other = g_channelHolders[m_config.channel];
  if (other && other != this && !other->IsHeldBy(holder))
    return "another player plays to this SonarSink's engine channel: give the sink another channel, or destroy "
           "that player first";
  return nullptr;
}

void SonarSink::SetHolder(const void* holder) {
  IAudioSink::SetHolder(holder);
  if (m_config.channel < 0) return;
  const SonarSink*& slot = g_channelHolders[m_config.channel];
  if (holder)
    slot = this;
  else if (slot == this)
    slot = nullptr;
}

bool SonarSink::SharesOutputWith(const IAudioSink& other) const {
  const SonarSink* sink = dynamic_cast<const SonarSink*>(&other);
  if (!sink) return false;
  if (sink == this || sink->m_config.channel == m_config.channel) return true;
  // The other may still be playing on the channel it began on.
  KivMutex::ScopedLock lock(sink->m_handoffMutex);
  return sink->m_engine.channel == m_config.channel;
}

// The frames carry their own format: the metadata is not needed.
void SonarSink::Start(const AudioMetadata* /*metadata*/, PcmFrameQueue* queue) {
  if (m_thread.Joinable() && m_threadEnded.load(std::memory_order_acquire)) m_thread.Join();
  KivMutex::ScopedLock lock(m_handoffMutex);
  m_queue = queue;
  if (m_thread.Joinable()) return;
  m_engine = m_config;
  m_frameFlushes = queue ? queue->FlushCount() : 0;
  m_written = m_submitted = m_heard;
  m_inputEnded = false;
  m_stopRequested.store(false, std::memory_order_release);
  m_threadEnded.store(false, std::memory_order_release);
  lock.Release();
  if (!m_thread.Start(&SonarSink::FeedThread, this, "vp-sink")) {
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
  if (m_engine.submit) m_engine.submit(nullptr, kEmptyChannel, m_engine.channel);
  m_engine = Engine();
  m_queue = nullptr;
  m_inputEnded = false;
  m_emptyChannelPending = false;
  // A sink used again (another player, a replay) starts as a new one: its
  // clock afresh, without the pauses of the controller that stops it, and
  // the next stream's seeks count from 0 again.
  RestartClockLocked(0);
  m_pauseCount = 0;
  m_wantedGeneration = 0;
  m_startTime.reset();
}

void SonarSink::Pause() {
  KivMutex::ScopedLock lock(m_handoffMutex);
  if (m_pauseCount++ != 0) return;
  if (m_endStartedAt) {
    m_endElapsed += TicksToNs(KivGetTimestamp() - m_endStartedAt);
    m_endStartedAt = 0;
  }
  TakeBackLocked();
}

void SonarSink::Resume() {
  KivMutex::ScopedLock lock(m_handoffMutex);
  if (--m_pauseCount == 0 && m_endReached) m_endStartedAt = KivGetTimestamp();
}

void SonarSink::Seek(uint64_t generation) {
  {
    KivMutex::ScopedLock lock(m_handoffMutex);
    m_wantedGeneration = generation;
    m_startTime.reset();
    // What the engine holds is from before the seek: it goes at the next
    // host frame, not once the new start marker comes.
    m_emptyChannelPending = true;
    m_inputEnded = false;
    RestartClockLocked(0);
  }
  m_handoffCondition.notify_all();
}

std::optional<int64_t> SonarSink::GetStartTime() {
  KivMutex::ScopedLock lock(m_handoffMutex);
  return m_startTime;
}

bool SonarSink::SoundBegun() {
  KivMutex::ScopedLock lock(m_handoffMutex);
  if (!m_startTime) return false;
  if (*m_startTime == kSilentRunStartNs) return true;
  if (m_engine.position) UpdateClockLocked();
  // m_heard counts from 0 in each stretch.
  return m_heard > 0 || m_endReached;
}

void SonarSink::RestartClockLocked(int64_t base) {
  m_baseTime = base;
  m_started = false;
  m_dry = false;
  m_heard = m_submitted = m_written = 0;
  m_endReached = false;
  m_endStartedAt = 0;
  m_endElapsed = 0;
}

void SonarSink::UpdateClockLocked() {
  if (m_started) {
    const uint32_t position = m_engine.position(m_engine.channel);
    // Modular: a wrap of the engine's 32-bit counter still counts forward.
    // The engine never reports more than it was given; a position that
    // says so (another sink on the channel) is held to that.
    m_heard = std::min(m_heard + static_cast<uint32_t>(position - m_lastPosition), m_submitted);
    m_lastPosition = position;
  }
  // The end: everything converted went to the engine, and it played it.
  if (m_inputEnded && m_submitted == m_written && !m_endReached && m_heard >= m_submitted) {
    m_endReached = true;
    m_endStartedAt = m_pauseCount ? 0 : KivGetTimestamp();
  }
}

void SonarSink::TakeBackLocked() {
  if (!m_started || !m_engine.submit) return;
  UpdateClockLocked();
  m_engine.submit(nullptr, kEmptyChannel, m_engine.channel);
  // The position now counts what the engine had mixed for its device as
  // played; whether the device plays that out or stops at once is the
  // engine's (this mixer closes its device when nothing else plays). The
  // clock stands where the pause found it, and the resume submits again
  // from there: nothing is lost, and the pictures go on from where they
  // stood. At worst the engine's mix lead (100 ms) is heard twice.
  m_lastPosition = m_engine.position(m_engine.channel);
  m_submitted = m_heard;
}

void SonarSink::SubmitLocked() {
  const uint64_t ahead = m_submitted - m_heard;
  if (ahead >= kEngineLeadValues) return;
  const uint64_t waiting = std::min<uint64_t>(m_written - m_submitted, kEngineLeadValues - ahead);
  if (waiting == 0) return;
  const uint32_t room = m_engine.submit(nullptr, 0, m_engine.channel);
  uint32_t count = static_cast<uint32_t>(std::min<uint64_t>(waiting, room)) & ~1u;  // whole frames
  if (count == 0) return;
  if (!m_started) {
    m_started = true;
    m_lastPosition = m_engine.position(m_engine.channel);
    m_heard = m_submitted;
  }
  // At most two calls: the waiting values may wrap round the ring's end.
  while (count > 0) {
    const uint32_t at = static_cast<uint32_t>(m_submitted % kRingValues);
    const uint32_t piece = std::min(count, kRingValues - at);
    const uint32_t taken = std::min(m_engine.submit(AtVolume(m_ring + at, piece), piece, m_engine.channel), piece);
    m_submitted += taken;
    count -= taken;
    if (taken < piece) break;
  }
}

const float* SonarSink::AtVolume(const float* values, uint32_t count) {
  const float gain = m_volume.Gain();
  if (gain == 1.0f) return values;
  // Exactly 0 (either sign): zeros, whatever the values.
  if (gain == 0.0f) {
    std::fill(m_scaled, m_scaled + count, 0.0f);
  } else {
    for (uint32_t i = 0; i < count; ++i) m_scaled[i] = values[i] * gain;
  }
  return m_scaled;
}

int64_t SonarSink::GetPlaybackTime() {
  KivMutex::ScopedLock lock(m_handoffMutex);
  if (m_engine.position) UpdateClockLocked();
  const uint64_t playedFrames = m_heard / 2;
  int64_t end = m_endElapsed;
  if (m_endStartedAt) end += TicksToNs(KivGetTimestamp() - m_endStartedAt);
  const int64_t played = static_cast<int64_t>(playedFrames * 1000000u / (kEngineRate / 1000));
  return AddMediaTime(AddMediaTime(m_baseTime, played), end);
}

bool SonarSink::IsFinished() {
  KivMutex::ScopedLock lock(m_handoffMutex);
  if (m_engine.position) UpdateClockLocked();
  return m_endReached;
}

void SonarSink::OnQuillEvent(int /*eventId*/, void* /*eventData*/) {
  {
    KivMutex::ScopedLock lock(m_handoffMutex);
    if (!m_engine.submit) return;
    if (StaleLocked()) {
      // A seek flushed the queue: what waits in the ring is from before it.
      // The feeding thread, perhaps waiting for room, lets go of its frame.
      m_written = m_submitted;
      lock.Release();
      m_handoffCondition.notify_all();
      return;
    }
    if (m_emptyChannelPending) {
      // What the engine still holds is audio from before the start marker.
      m_engine.submit(nullptr, kEmptyChannel, m_engine.channel);
      m_emptyChannelPending = false;
    }
    UpdateClockLocked();
    if (m_pauseCount == 0) {
      SubmitLocked();
      // The engine has played all it was given and nothing waits: a gap
      // is heard. Counted once a gap, not while the stream has ended.
      const bool dry = m_started && !m_inputEnded && m_heard == m_written;
      if (dry && !m_dry) m_counters.RanDry();
      m_dry = dry;
    }
  }
  // The engine played some: the ring has room again.
  m_handoffCondition.notify_all();
}

SonarSink::Feed SonarSink::Append(const float* values, uint32_t count) {
  while (count > 0) {
    uint64_t at;
    uint32_t piece;
    {
      std::unique_lock<KivMutex> lock(m_handoffMutex);
      m_handoffCondition.wait(
          lock, [this] { return StopRequested() || StaleLocked() || m_written - m_heard < kRingValues; });
      if (StopRequested()) return Feed::Stopped;
      if (StaleLocked()) return Feed::Stale;
      at = m_written;
      const uint32_t free = static_cast<uint32_t>(kRingValues - (m_written - m_heard));
      piece = std::min({count, free, kRingValues - static_cast<uint32_t>(at % kRingValues)});
    }
    // The slots beyond m_written are this thread's: copied without the lock.
    std::memcpy(m_ring + at % kRingValues, values, piece * sizeof(float));
    KivMutex::ScopedLock lock(m_handoffMutex);
    // A stale ring was cut back to what the engine has; these values are
    // from before the seek.
    if (StaleLocked() || m_written != at) return Feed::Stale;
    m_written += piece;
    values += piece;
    count -= piece;
  }
  return Feed::Done;
}

void SonarSink::FeedThread() {
  while (!StopRequested()) {
    PcmFrameQueue* queue;
    {
      KivMutex::ScopedLock lock(m_handoffMutex);
      queue = m_queue;
    }
    // Read before the Pop, so a flush after it marks the frame stale.
    const uint64_t flushes = queue->FlushCount();
    FrameHandle<PcmFrame> frame = queue->Pop();
    {
      KivMutex::ScopedLock lock(m_handoffMutex);
      m_frameFlushes = flushes;
    }
    if (!frame) {
      // The end: what the resampler still holds goes into the ring last.
      m_resampler.Drain();
      const Feed fed = Append(m_resampler.Output(), m_resampler.OutputCount());
      if (fed == Feed::Stopped) break;
      if (fed == Feed::Stale) continue;  // a seek reopened the queue meanwhile
      KivMutex::ScopedLock lock(m_handoffMutex);
      if (StaleLocked()) continue;
      m_inputEnded = true;
      break;
    }
    if (frame->sampleCount == 0) {
      // A new stretch of audio (the start, or a seek): what the ring holds
      // is from before it, and goes.
      KivMutex::ScopedLock lock(m_handoffMutex);
      if (frame->seekGeneration < m_wantedGeneration) continue;  // an older seek's
      m_resampler.Reset();
      m_frameFlushes = queue->FlushCount();  // the flush this marker answers is dealt with
      m_inputEnded = false;
      m_emptyChannelPending = true;
      // A silent run's clock is never read: the controller runs its own.
      RestartClockLocked(frame->timestamp == kSilentRunStartNs ? 0 : frame->timestamp);
      m_startTime = frame->timestamp;
      lock.Release();
      m_handoffCondition.notify_all();
      continue;
    }
    {
      KivMutex::ScopedLock lock(m_handoffMutex);
      if (!m_startTime) continue;  // from before the seek's start marker
    }
    if (!m_resampler.Configure(frame->sampleRate)) continue;  // a rate nothing can play: the frame is let go
    // Long frames go in pieces; every sample is read once.
    Feed fed = Feed::Done;
    for (uint32_t done = 0; done < frame->sampleCount && fed == Feed::Done;) {
      done += m_resampler.Convert(frame->samples + size_t(done) * frame->channels, frame->sampleCount - done,
                                  frame->channels);
      fed = Append(m_resampler.Output(), m_resampler.OutputCount());
    }
    if (fed == Feed::Stopped) break;
    if (fed == Feed::Done) m_counters.Played(frame->sampleCount);
  }
  m_threadEnded.store(true, std::memory_order_release);
}
