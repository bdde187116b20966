#include "audio/WaveOutAudioSink.h"

#include <algorithm>
#include <chrono>
#include <mutex>

#include "KivHost.h"

namespace {

constexpr int64_t kNsPerSecond = 1000000000;
constexpr int64_t kNsPerMs = 1000000;
// Silent frames are let go this far ahead of the clock, as a device holds
// some ahead.
constexpr int64_t kSilentLeadNs = 100 * kNsPerMs;

// Host timestamp ticks as nanoseconds, without the product that would wrap.
int64_t TicksToNs(uint64_t ticks) {
  const uint64_t frequency = KivGetTimestampFrequency();
  return static_cast<int64_t>((ticks / frequency) * kNsPerSecond + (ticks % frequency) * kNsPerSecond / frequency);
}

}  // namespace

WaveOutAudioSink::WaveOutAudioSink() = default;

WaveOutAudioSink::~WaveOutAudioSink() { Stop(); }

// The frames carry their own format: the metadata is not needed.
void WaveOutAudioSink::Start(const AudioMetadata* /*metadata*/, PcmFrameQueue* queue) {
  // A thread that ended by itself has nothing left to wait for: the join
  // returns at once.
  if (m_thread.Joinable() && m_threadEnded.load(std::memory_order_acquire)) m_thread.Join();
  {
    KivMutex::ScopedLock lock(m_waveOutMutex);
      m_queue = queue;
  }
  if (m_thread.Joinable()) return;
  {
    // A new thread: the clock stands at the end of the sound played before
    // until its start marker sets the new time.
    KivMutex::ScopedLock lock(m_waveOutMutex);
    if (!m_silent) m_hostClockSince = 0;
  }
  m_stopRequested.store(false, std::memory_order_release);
  m_finished.store(false, std::memory_order_release);
  m_threadEnded.store(false, std::memory_order_release);
  if (!m_thread.Start(&WaveOutAudioSink::FeedThread, this, "vp-sink")) {
    // No thread, no sound: the clock runs on so the pictures go on.
    KivMutex::ScopedLock lock(m_waveOutMutex);
    RunOnHostClockLocked();
    m_finished.store(true, std::memory_order_release);
  }
}

void WaveOutAudioSink::Stop() {
  if (m_thread.Joinable()) {
    {
      std::lock_guard<KivMutex> lock(m_doneMutex);
      m_stopRequested.store(true, std::memory_order_release);
    }
    m_doneCondition.notify_all();
    m_thread.Join();
  }
  // The next stream starts as on a new sink: its clock does not read this
  // one's end, its format gets a device tried afresh, and the pauses of the
  // controller that stops us go with it.
  KivMutex::ScopedLock lock(m_waveOutMutex);
  m_queue = nullptr;
  m_pauseCount = 0;
  m_positionAtClose = 0;
  m_baseTime = 0;
  m_silent = false;
  m_hostClockSince = m_hostClockPausedAt = 0;
  m_finished.store(false, std::memory_order_release);
  // The next stream's seeks count from 0 again.
  m_wantedGeneration = 0;
  m_startTime.reset();
}

void WaveOutAudioSink::Seek(uint64_t generation) {
  {
    KivMutex::ScopedLock lock(m_waveOutMutex);
    m_wantedGeneration = generation;
    m_startTime.reset();
  }
  // A thread draining at the end goes on to the reopened queue rather than
  // end; one waiting on a paused device lets what it wrote go unheard.
  m_finished.store(false, std::memory_order_release);
  {
    std::lock_guard<KivMutex> lock(m_doneMutex);
    m_seeks.fetch_add(1, std::memory_order_release);
  }
  m_doneCondition.notify_all();
}

std::optional<int64_t> WaveOutAudioSink::GetStartTime() {
  KivMutex::ScopedLock lock(m_waveOutMutex);
  return m_startTime;
}

bool WaveOutAudioSink::SetVolume(double volume) {
  if (!m_volume.SetVolume(volume)) return false;
  ApplyVolume();
  return true;
}

void WaveOutAudioSink::SetMuted(bool muted) {
  m_volume.SetMuted(muted);
  ApplyVolume();
}

void WaveOutAudioSink::ApplyVolume() {
  KivMutex::ScopedLock lock(m_waveOutMutex);
  if (m_device) m_device->SetVolume(m_volume.Gain());
}

void WaveOutAudioSink::Pause() {
  KivMutex::ScopedLock lock(m_waveOutMutex);
  if (m_pauseCount == 0) {
    if (m_device) m_device->Pause();
    m_hostClockPausedAt = KivGetTimestamp();
  }
  ++m_pauseCount;
}

void WaveOutAudioSink::Resume() {
  KivMutex::ScopedLock lock(m_waveOutMutex);
  if (--m_pauseCount != 0) return;
  if (m_device) m_device->Restart();
  if (m_hostClockSince) m_hostClockSince += KivGetTimestamp() - m_hostClockPausedAt;
  // A feeding thread pacing silent frames waits for the clock to run again.
  {
    std::lock_guard<KivMutex> done(m_doneMutex);
    m_resumes.fetch_add(1, std::memory_order_release);
  }
  m_doneCondition.notify_all();
}

int64_t WaveOutAudioSink::GetPlaybackTime() {
  KivMutex::ScopedLock lock(m_waveOutMutex);
  int64_t heard = m_positionAtClose;
  if (m_device) {
    heard = DevicePositionNs();
  } else if (m_hostClockSince) {
    const uint64_t now = m_pauseCount ? m_hostClockPausedAt : KivGetTimestamp();
    heard += TicksToNs(now - m_hostClockSince);
  }
  return AddMediaTime(m_baseTime, heard);
}

int64_t WaveOutAudioSink::DevicePositionNs() const {
  // Whole microseconds first, as the clock has always been read.
  const uint64_t samples = m_device->GetPosition();
  return static_cast<int64_t>(samples * 1000000u / m_deviceRate * 1000u);
}

void WaveOutAudioSink::OnBufferDone() {
  // Taking the lock orders this wake-up after the waiter's test of the flag.
  { std::lock_guard<KivMutex> lock(m_doneMutex); }
  m_doneCondition.notify_all();
}

bool WaveOutAudioSink::Silent() {
  KivMutex::ScopedLock lock(m_waveOutMutex);
  return m_silent;
}

WaveOutAudioSink::Wait WaveOutAudioSink::WaitForClock(int64_t mediaNs) {
  for (;;) {
    // Read before the pause state: a Resume after this read is not missed.
    const uint64_t resumes = m_resumes.load(std::memory_order_acquire);
    bool paused;
    {
      KivMutex::ScopedLock lock(m_waveOutMutex);
      paused = m_pauseCount != 0;
    }
    const int64_t now = GetPlaybackTime();
    if (now >= mediaNs) return Interrupted();
    std::unique_lock<KivMutex> lock(m_doneMutex);
    if (const Wait early = Interrupted(); early != Wait::Done) return early;
    if (paused) {
      m_doneCondition.wait(lock, [&] {
        return Interrupted() != Wait::Done || m_resumes.load(std::memory_order_acquire) != resumes;
      });
    } else {
      // At least a millisecond: the host's clock may be one a test steps.
      const int64_t wait = std::max<int64_t>(mediaNs - now, kNsPerMs);
      m_doneCondition.wait_for(lock, std::chrono::nanoseconds(wait), [&] { return Interrupted() != Wait::Done; });
    }
  }
}

void WaveOutAudioSink::RunOnHostClockLocked() {
  if (m_hostClockSince) return;
  // Paused, it stands until the resume moves the start on.
  m_hostClockSince = m_hostClockPausedAt = KivGetTimestamp();
}

bool WaveOutAudioSink::OpenDevice(const PcmFrame& frame) {
  WaveFormat format;
  format.channels = static_cast<uint16_t>(frame.channels);
  format.sampleRate = frame.sampleRate;
  // Opening may take milliseconds (ALSA tried first): not under the lock
  // the host's clock reads take.
  KivPtr<IWaveDevice> device = OpenWaveDevice(format, [this] { OnBufferDone(); });
  KivMutex::ScopedLock lock(m_waveOutMutex);
  if (!device) {
    // No device can play this: the clock runs silently from here and the
    // frames are let go, so the decoder and the reader go on.
    m_silent = true;
    RunOnHostClockLocked();
    return false;
  }
  m_deviceRate = format.sampleRate;
  m_deviceChannels = format.channels;
  if (m_pauseCount != 0) device->Pause();
  // Read under the lock a change takes: a volume set while the device
  // opened is either seen here or applied to it by ApplyVolume.
  device->SetVolume(m_volume.Gain());
  m_device = std::move(device);
  return true;
}

void WaveOutAudioSink::CloseDevice(ClosedPosition position, int64_t newBase) {
  KivPtr<IWaveDevice> device;
  {
    KivMutex::ScopedLock lock(m_waveOutMutex);
    switch (position) {
      case ClosedPosition::Kept: m_positionAtClose = DevicePositionNs(); break;
      case ClosedPosition::IntoBase: m_baseTime = AddMediaTime(m_baseTime, DevicePositionNs()); m_positionAtClose = 0; break;
      case ClosedPosition::Restart: m_baseTime = newBase; m_positionAtClose = 0; break;
    }
    device = std::move(m_device);
  }
  // The clock reads the saved position from here on; the device goes
  // without the lock held.
  device->Reset();
  for (int i = 0; i < kBufferCount; ++i) {
    if (m_buffers[i].flags.load(std::memory_order_acquire) & kWaveBufferPrepared) device->Unprepare(&m_buffers[i]);
    m_buffers[i].samples = nullptr;
    m_buffers[i].frames = 0;
    m_buffers[i].flags.store(0, std::memory_order_release);
    m_held[i].Release();
  }
}

WaveOutAudioSink::Wait WaveOutAudioSink::Interrupted() const {
  if (StopRequested()) return Wait::Stopped;
  return m_seeks.load(std::memory_order_acquire) != m_seenSeeks ? Wait::Seeked : Wait::Done;
}

WaveOutAudioSink::Wait WaveOutAudioSink::ReclaimBuffer(int index) {
  WaveBuffer& buffer = m_buffers[index];
  if (!(buffer.flags.load(std::memory_order_acquire) & kWaveBufferPrepared)) return Interrupted();
  for (;;) {
    if (const Wait early = Interrupted(); early != Wait::Done) return early;
    if (m_device->Unprepare(&buffer) != WaveResult::StillPlaying) break;
    std::unique_lock<KivMutex> lock(m_doneMutex);
    m_doneCondition.wait(lock, [&] {
      return Interrupted() != Wait::Done || (buffer.flags.load(std::memory_order_acquire) & kWaveBufferDone);
    });
  }
  // Played: the frame goes back to its pool now rather than ten frames on.
  m_held[index].Release();
  return Wait::Done;
}

WaveOutAudioSink::Wait WaveOutAudioSink::WaitForDrain() {
  auto drained = [this] {
    for (const WaveBuffer& buffer : m_buffers) {
      const uint32_t flags = buffer.flags.load(std::memory_order_acquire);
      if ((flags & kWaveBufferQueued) && !(flags & kWaveBufferDone)) return false;
    }
    return true;
  };
  std::unique_lock<KivMutex> lock(m_doneMutex);
  m_doneCondition.wait(lock, [&] { return Interrupted() != Wait::Done || drained(); });
  return Interrupted();
}

bool WaveOutAudioSink::TakeStart(const PcmFrame& marker) {
  {
    KivMutex::ScopedLock lock(m_waveOutMutex);
    if (marker.seekGeneration < m_wantedGeneration) return false;
  }
  // The clock restarts at its time and the next frame opens a fresh device.
  // A silent run's clock is never read: the controller runs its own.
  const int64_t base = marker.timestamp == kSilentRunStartNs ? 0 : marker.timestamp;
  if (m_device) CloseDevice(ClosedPosition::Restart, base);
  KivMutex::ScopedLock lock(m_waveOutMutex);
  m_positionAtClose = 0;
  m_baseTime = base;
  if (m_hostClockSince) m_hostClockSince = m_hostClockPausedAt = KivGetTimestamp();
  m_startTime = marker.timestamp;
  return true;
}

void WaveOutAudioSink::FeedThread() {
  int index = 0;
  bool drained = false;
  // Nothing is played before a start marker the latest seek allows.
  bool awaitingStart = true;
  m_seenSeeks = m_seeks.load(std::memory_order_acquire);
  // Without a device the frames take their time all the same: where the
  // silent run's samples so far end, from the last start marker.
  int64_t silentEnd = 0;
  while (!StopRequested()) {
    if (const uint64_t seeks = m_seeks.load(std::memory_order_acquire); seeks != m_seenSeeks) {
      m_seenSeeks = seeks;
      // Seek clears the start before it counts itself, so a start held now
      // is the seek's own, taken before this thread looked (a thread
      // started just before the seek, say): what it plays stays. Otherwise
      // what was written is from before the seek: unheard, and the frames go.
      bool started;
      {
        KivMutex::ScopedLock lock(m_waveOutMutex);
        started = m_startTime.has_value();
      }
      if (!started) {
        if (m_device) CloseDevice(ClosedPosition::Kept, 0);
        index = 0;
        awaitingStart = true;
      }
    }
    PcmFrameQueue* queue;
    bool paused;
    {
      KivMutex::ScopedLock lock(m_waveOutMutex);
      queue = m_queue;
      paused = m_pauseCount != 0;
    }
    // Only once a device plays: before the first frame there is nothing to run dry.
    m_counters.BeforePop(*queue, paused || !m_device);
    FrameHandle<PcmFrame> frame = queue->Pop();
    if (!frame) {
      const Wait wait = m_device ? WaitForDrain() : Silent() ? WaitForClock(silentEnd) : Interrupted();
      if (wait == Wait::Seeked) continue;  // the seek reopened the queue: play on
      drained = wait == Wait::Done;
      break;
    }
    if (frame->sampleCount == 0) {
      if (TakeStart(*frame.get())) {
        awaitingStart = false;
        index = 0;
        silentEnd = frame->timestamp == kSilentRunStartNs ? 0 : frame->timestamp;
      }
      continue;
    }
    if (awaitingStart) continue;  // from before the seek's start marker
    // The frames say what is played: a device is opened for, and a change
    // of format reopens it at, the frame's own channels and rate.
    if (m_device && (m_deviceChannels != frame->channels || m_deviceRate != frame->sampleRate)) {
      CloseDevice(ClosedPosition::IntoBase, 0);
      index = 0;
    }
    if (!m_device && (Silent() || !OpenDevice(*frame.get()))) {
      // Let go once the clock nears its time, so that the stream lasts as
      // long as it would have sounded.
      if (const Wait wait = WaitForClock(silentEnd - kSilentLeadNs); wait != Wait::Done) {
        if (wait == Wait::Stopped) break;
        continue;  // the seek is dealt with at the top
      }
      if (frame->sampleRate)
        silentEnd += static_cast<int64_t>(uint64_t(frame->sampleCount) * kNsPerSecond / frame->sampleRate);
      continue;
    }
    // Only this thread changes m_device, so it reads it without the lock.
    if (const Wait wait = ReclaimBuffer(index); wait != Wait::Done) {
      if (wait == Wait::Stopped) break;
      continue;  // the seek is dealt with at the top
    }
    WaveBuffer& buffer = m_buffers[index];
    buffer.samples = frame->samples;
    buffer.frames = frame->sampleCount;
    buffer.flags.store(0, std::memory_order_release);
    if (m_device->Prepare(&buffer) != WaveResult::Ok) continue;  // dropped; the buffer is used again
    const uint32_t samples = frame->sampleCount;
    m_held[index] = std::move(frame);
    m_device->Write(&buffer);
    // Counted once written: a count that includes a frame means the device has it.
    m_counters.Played(samples);
    index = (index + 1) % kBufferCount;
  }
  if (m_device) CloseDevice(ClosedPosition::Kept, 0);
  if (drained) {
    // The clock is at the end of the sound when the end is reported, and
    // runs on from there: pictures after the end of the audio still come
    // due, and the playback reaches its end.
    {
      KivMutex::ScopedLock lock(m_waveOutMutex);
      RunOnHostClockLocked();
    }
    m_finished.store(true, std::memory_order_release);
  }
  m_threadEnded.store(true, std::memory_order_release);
}
