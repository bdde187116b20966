// The ALSA device. Its thread writes the queued buffers into the PCM's ring
// as room appears, without copying them first; a buffer turns done once the
// PCM has played it to its end, that is once what has been written minus the
// PCM's delay has passed the buffer's last frame. Until then its samples may
// still be written again: a pause drops the ring and sets the write cursor
// back to the frame being heard, so a restart plays on from exactly there.
// At a volume below 1 each write goes through a scaled copy of a period.
//
// Every ALSA call on the PCM is made with m_mutex held, in non-blocking
// mode, so no call waits on the device while holding the lock: the thread
// sleeps on its condition, for about a period while it has more to write,
// or until the oldest buffer's end is due while the ring drains.
#include "platform/audio/AlsaWaveDevice.h"

#include <alsa/asoundlib.h>

#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "KivHost.h"
#include "KivMutex.h"
#include "KivThread.h"
#include "TrackableContainer.h"
#include "platform/audio/WaveBufferFifo.h"
#include "platform/audio/WaveCapture.h"
#include "platform/audio/WaveGain.h"

namespace wave {
namespace {

// A short ring keeps the latency of a pause, a restart and the clock low;
// four periods keep it fed across a late wake-up of the thread.
constexpr unsigned kRingMicroseconds = 100000;
constexpr unsigned kPeriodMicroseconds = 25000;

struct PcmCloser {
  void operator()(snd_pcm_t* pcm) const { snd_pcm_close(pcm); }
};
using PcmHandle = std::unique_ptr<snd_pcm_t, PcmCloser>;

// alsa-lib prints its own errors on stderr (a missing card gives a screen of
// them); the reason of a failure reaches our log through snd_strerror.
void QuietAlsaErrors(const char*, int, const char*, int, const char*, ...) {}

class AlsaWaveDevice final : public IWaveDevice {
 public:
  AlsaWaveDevice(PcmHandle pcm, const WaveFormat& format, unsigned periodFrames, std::function<void()> onBufferDone);
  ~AlsaWaveDevice() override;

  bool StartThread() { return m_thread.Start(&AlsaWaveDevice::Run, this, "vp-wave-alsa"); }

  WaveResult Prepare(WaveBuffer* buffer) override;
  WaveResult Unprepare(WaveBuffer* buffer) override;
  WaveResult Write(WaveBuffer* buffer) override;
  void Pause() override;
  void Restart() override;
  void Reset() override;
  void SetVolume(float gain) override;
  uint64_t GetPosition() override;
  const char* GetName() const override { return "alsa"; }

 private:
  void Run();
  // The rest, m_mutex held:
  void Pump();          // writes what the ring has room for
  void UpdateHeard();   // brings the buffers up to what the PCM has played
  void Report(uint32_t done);

  const WaveFormat m_format;
  const unsigned m_periodFrames;
  const std::function<void()> m_onBufferDone;
  KivMutex m_mutex{"AlsaWaveDevice", "m_mutex"};
  std::condition_variable_any m_wake;
  // Guarded by m_mutex:
  PcmHandle m_pcm;
  WaveBufferFifo m_fifo;
  uint64_t m_cursor = 0;  // stream frame written next
  bool m_paused = false;
  bool m_closing = false;
  uint32_t m_doneToReport = 0;
  uint64_t m_wakeups = 0;
  // The volume: at 1 the buffers are written as they are, else scaled
  // through m_scaled, a period at a time.
  float m_gain = 1.0f;
  std::vector<int16_t, TrackableContainer<int16_t>> m_scaled{TrackableContainer<int16_t>("AlsaWaveDevice::m_scaled")};
  WaveCaptureSource m_capture;

  KivThread m_thread;  // runs Run; joined by the destructor
};

AlsaWaveDevice::AlsaWaveDevice(PcmHandle pcm, const WaveFormat& format, unsigned periodFrames,
                               std::function<void()> onBufferDone)
    : m_format(format),
      m_periodFrames(periodFrames),
      m_onBufferDone(std::move(onBufferDone)),
      m_pcm(std::move(pcm)),
      m_fifo(format.channels, "AlsaWaveDevice::m_fifo"),
      // The delay a sound server reports moves in steps of its own quantum.
      m_capture(format, format.sampleRate / 50) {}

AlsaWaveDevice::~AlsaWaveDevice() {
  {
    KivMutex::ScopedLock lock(m_mutex);
    UpdateHeard();
    snd_pcm_drop(m_pcm.get());
    m_doneToReport += m_fifo.Clear();
    m_closing = true;
  }
  m_wake.notify_all();
  m_thread.Join();
}

void AlsaWaveDevice::Report(uint32_t done) {
  if (!done) return;
  m_doneToReport += done;
  ++m_wakeups;
  m_wake.notify_all();
}

void AlsaWaveDevice::UpdateHeard() {
  snd_pcm_t* pcm = m_pcm.get();
  uint64_t pending = 0;  // frames written and not yet heard
  const snd_pcm_state_t state = snd_pcm_state(pcm);
  if (state == SND_PCM_STATE_RUNNING || state == SND_PCM_STATE_DRAINING) {
    snd_pcm_sframes_t delay = 0;
    if (snd_pcm_delay(pcm, &delay) == 0 && delay > 0) pending = static_cast<uint64_t>(delay);
  } else if (state == SND_PCM_STATE_XRUN) {
    // Ran dry: everything written has been played.
    snd_pcm_prepare(pcm);
  }
  // Anything else (prepared, or dropped by a pause) holds nothing unplayed.
  const uint64_t heard = m_cursor - std::min(pending, m_cursor);
  if (heard <= m_fifo.Heard()) return;
  Report(m_fifo.Advance(heard, HeardClock{heard, KivGetTimestamp(), m_format.sampleRate}, &m_capture));
}

void AlsaWaveDevice::Pump() {
  snd_pcm_t* pcm = m_pcm.get();
  while (!m_paused && m_cursor < m_fifo.End()) {
    const snd_pcm_sframes_t avail = snd_pcm_avail_update(pcm);
    if (avail < 0) {
      UpdateHeard();  // an underrun: what was written has been heard
      if (snd_pcm_recover(pcm, static_cast<int>(avail), 1) < 0) return;
      continue;
    }
    if (avail == 0) return;
    uint32_t frames = 0;
    const int16_t* samples = m_fifo.SamplesAt(m_cursor, &frames);
    if (!samples) return;
    if (m_gain != 1.0f) {
      // No copy can be had: what is left is written at the gain it has.
      if (m_scaled.empty()) {
        try {
          m_scaled.resize(static_cast<size_t>(m_periodFrames) * m_format.channels);
        } catch (const std::bad_alloc&) {
        }
      }
      const uint32_t room = static_cast<uint32_t>(m_scaled.size() / m_format.channels);
      if (room) {
        frames = std::min(frames, room);
        ScaleSamples(samples, static_cast<size_t>(frames) * m_format.channels, m_gain, m_scaled.data());
        samples = m_scaled.data();
      }
    }
    const snd_pcm_sframes_t written =
        snd_pcm_writei(pcm, samples, std::min<snd_pcm_uframes_t>(frames, static_cast<snd_pcm_uframes_t>(avail)));
    if (written == -EAGAIN) return;
    if (written < 0) {
      UpdateHeard();
      if (snd_pcm_recover(pcm, static_cast<int>(written), 1) < 0) return;
      continue;
    }
    m_cursor += static_cast<uint64_t>(written);
  }
}

WaveResult AlsaWaveDevice::Prepare(WaveBuffer* buffer) {
  KivMutex::ScopedLock lock(m_mutex);
  return WaveBufferFifo::Prepare(buffer);
}

WaveResult AlsaWaveDevice::Unprepare(WaveBuffer* buffer) {
  KivMutex::ScopedLock lock(m_mutex);
  UpdateHeard();
  return WaveBufferFifo::Unprepare(buffer);
}

WaveResult AlsaWaveDevice::Write(WaveBuffer* buffer) {
  KivMutex::ScopedLock lock(m_mutex);
  UpdateHeard();
  const WaveResult result = m_fifo.Append(buffer);
  if (result != WaveResult::Ok) return result;
  // A buffer of no frames is heard at once.
  Report(m_fifo.Advance(m_fifo.Heard(), HeardClock{m_fifo.Heard(), KivGetTimestamp(), m_format.sampleRate}, nullptr));
  ++m_wakeups;
  m_wake.notify_all();
  return result;
}

void AlsaWaveDevice::Pause() {
  KivMutex::ScopedLock lock(m_mutex);
  if (m_paused) return;
  UpdateHeard();
  snd_pcm_drop(m_pcm.get());
  m_cursor = m_fifo.Heard();
  m_paused = true;
}

void AlsaWaveDevice::Restart() {
  KivMutex::ScopedLock lock(m_mutex);
  if (!m_paused) return;
  snd_pcm_prepare(m_pcm.get());
  m_paused = false;
  ++m_wakeups;
  m_wake.notify_all();
}

void AlsaWaveDevice::Reset() {
  KivMutex::ScopedLock lock(m_mutex);
  UpdateHeard();
  snd_pcm_drop(m_pcm.get());
  snd_pcm_prepare(m_pcm.get());
  m_cursor = 0;
  Report(m_fifo.Clear());
}

void AlsaWaveDevice::SetVolume(float gain) {
  KivMutex::ScopedLock lock(m_mutex);
  UpdateHeard();
  m_gain = gain;
  m_capture.SetGain(gain);
}

uint64_t AlsaWaveDevice::GetPosition() {
  KivMutex::ScopedLock lock(m_mutex);
  UpdateHeard();
  return m_fifo.Heard();
}

void AlsaWaveDevice::Run() {
  std::unique_lock<KivMutex> lock(m_mutex);
  for (;;) {
    Pump();
    UpdateHeard();
    for (; m_doneToReport; --m_doneToReport)
      if (m_onBufferDone) m_onBufferDone();
    if (m_closing) return;
    const uint64_t seen = m_wakeups;
    const auto changed = [&] { return m_wakeups != seen || m_closing; };
    const uint64_t heard = m_fifo.Heard();
    if (m_paused || heard >= m_fifo.End()) {
      m_wake.wait(lock, changed);
      continue;
    }
    // More to write: look again after about a period. All written: the ring
    // drains, look again when the oldest buffer's end is due.
    uint64_t frames = m_fifo.NextBufferEnd() - heard;
    if (m_cursor < m_fifo.End()) frames = std::min<uint64_t>(frames, m_periodFrames);
    const uint64_t us = frames * 1000000u / m_format.sampleRate + 1000;
    m_wake.wait_for(lock, std::chrono::microseconds(us), changed);
  }
}

}  // namespace

KivPtr<IWaveDevice> OpenAlsaWaveDevice(const WaveFormat& format, std::function<void()> onBufferDone, const char* name,
                                       AlsaOpenFailure* failure, std::string* reason) {
  static std::once_flag quiet;
  std::call_once(quiet, [] { snd_lib_error_set_handler(&QuietAlsaErrors); });

  const auto fail = [&](AlsaOpenFailure kind, const char* step, int error) {
    *failure = kind;
    *reason = std::string(step) + ": " + snd_strerror(error);
    return nullptr;
  };
  snd_pcm_t* raw = nullptr;
  int error = snd_pcm_open(&raw, name, SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK);
  if (error < 0) return fail(AlsaOpenFailure::NoDevice, "open", error);
  PcmHandle pcm(raw);

  snd_pcm_hw_params_t* hw = nullptr;
  snd_pcm_hw_params_alloca(&hw);
  snd_pcm_hw_params_any(raw, hw);
  unsigned ringUs = kRingMicroseconds;
  unsigned periodUs = kPeriodMicroseconds;
  int dir = 0;
  if ((error = snd_pcm_hw_params_set_access(raw, hw, SND_PCM_ACCESS_RW_INTERLEAVED)) < 0 ||
      (error = snd_pcm_hw_params_set_format(raw, hw, SND_PCM_FORMAT_S16)) < 0 ||
      (error = snd_pcm_hw_params_set_channels(raw, hw, format.channels)) < 0 ||
      // The exact rate or none: the position counts frames at this rate.
      (error = snd_pcm_hw_params_set_rate(raw, hw, format.sampleRate, 0)) < 0)
    return fail(AlsaOpenFailure::BadFormat, "format", error);
  snd_pcm_hw_params_set_buffer_time_near(raw, hw, &ringUs, &dir);
  snd_pcm_hw_params_set_period_time_near(raw, hw, &periodUs, &dir);
  if ((error = snd_pcm_hw_params(raw, hw)) < 0) return fail(AlsaOpenFailure::BadFormat, "hardware parameters", error);
  snd_pcm_uframes_t period = 0;
  snd_pcm_hw_params_get_period_size(hw, &period, &dir);

  snd_pcm_sw_params_t* sw = nullptr;
  snd_pcm_sw_params_alloca(&sw);
  snd_pcm_sw_params_current(raw, sw);
  // Plays as soon as anything is written: a last short buffer must not wait
  // for a threshold it never reaches.
  snd_pcm_sw_params_set_start_threshold(raw, sw, 1);
  snd_pcm_sw_params_set_avail_min(raw, sw, period ? period : 1);
  if ((error = snd_pcm_sw_params(raw, sw)) < 0) return fail(AlsaOpenFailure::BadFormat, "software parameters", error);
  if ((error = snd_pcm_prepare(raw)) < 0) return fail(AlsaOpenFailure::BadFormat, "prepare", error);

  const unsigned periodFrames = period ? static_cast<unsigned>(period) : format.sampleRate / 40;
  KivPtr<AlsaWaveDevice> device(KivNew(AlsaWaveDevice, "OpenWaveDevice/AlsaWaveDevice", std::move(pcm), format,
                                       periodFrames, std::move(onBufferDone)));
  if (!device || !device->StartThread()) {
    *failure = AlsaOpenFailure::NoDevice;
    *reason = "no memory or thread for the device";
    return nullptr;
  }
  *failure = AlsaOpenFailure::None;
  reason->clear();
  return KivPtr<IWaveDevice>(device.release());
}

}  // namespace wave
