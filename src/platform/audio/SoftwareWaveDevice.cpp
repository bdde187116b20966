// The software device consumes its buffers in real time at the stream's rate
// by the host clock. Nothing is heard; what it plays can be captured, at
// its volume.
//
// Its position is computed from the clock whenever it is asked, and every
// call of the device first brings the buffers up to that position (marking
// done what has been heard), so under the host's manual clock a test drives
// it step by step. Its thread only keeps the done flags and callbacks
// coming without calls: it sleeps until the oldest buffer's last sample is
// due under the real clock, and under the manual clock until the clock is
// advanced; writes, pause, restart, reset and close wake it.
#include "platform/audio/SoftwareWaveDevice.h"

#include <chrono>
#include <condition_variable>

#include "KivHost.h"
#include "KivMutex.h"
#include "KivThread.h"
#include "platform/audio/WaveBufferFifo.h"
#include "platform/audio/WaveCapture.h"
#include "quill/HostTestFace.h"

namespace wave {
namespace {

class SoftwareWaveDevice final : public IWaveDevice {
 public:
  SoftwareWaveDevice(const WaveFormat& format, std::function<void()> onBufferDone);
  ~SoftwareWaveDevice() override;

  bool StartThread();

  WaveResult Prepare(WaveBuffer* buffer) override;
  WaveResult Unprepare(WaveBuffer* buffer) override;
  WaveResult Write(WaveBuffer* buffer) override;
  void Pause() override;
  void Restart() override;
  void Reset() override;
  void SetVolume(float gain) override;
  uint64_t GetPosition() override;
  const char* GetName() const override { return "software"; }

 private:
  void Run();
  // Brings the buffers up to the host time `now`. m_mutex held.
  void Advance(uint64_t now);
  // Starts consuming from `now` when there is something to play. m_mutex held.
  void StartRunning(uint64_t now);
  void Wake();

  const WaveFormat m_format;
  const std::function<void()> m_onBufferDone;
  KivMutex m_mutex{"SoftwareWaveDevice", "m_mutex"};
  std::condition_variable_any m_wake;
  // Guarded by m_mutex:
  WaveBufferFifo m_fifo;
  bool m_paused = false;
  // While running, frames are consumed from m_clock.frame on at the rate,
  // starting at host time m_clock.ticks; stopped while paused or dry.
  bool m_running = false;
  HeardClock m_clock;
  uint32_t m_doneToReport = 0;  // buffers turned done whose callback is due
  uint64_t m_wakeups = 0;       // counts the reasons to look again
  bool m_closing = false;
  WaveCaptureSource m_capture;

  uint64_t m_clockListener = 0;
  KivThread m_thread;  // runs Run; joined by the destructor
};

SoftwareWaveDevice::SoftwareWaveDevice(const WaveFormat& format, std::function<void()> onBufferDone)
    : m_format(format),
      m_onBufferDone(std::move(onBufferDone)),
      m_fifo(format.channels, "SoftwareWaveDevice::m_fifo"),
      m_clock{0, 0, format.sampleRate},
      // Host times are turned into frames with rounding; two frames of slack
      // keep consecutive buffers joined in the capture.
      m_capture(format, 2) {}

bool SoftwareWaveDevice::StartThread() {
  m_clockListener = quill::host::AddClockListener([this] { Wake(); });
  return m_thread.Start(&SoftwareWaveDevice::Run, this, "vp-wave-soft");
}

SoftwareWaveDevice::~SoftwareWaveDevice() {
  // The listener goes first: once removed, no clock change calls into this
  // device any more.
  if (m_clockListener) quill::host::RemoveClockListener(m_clockListener);
  {
    KivMutex::ScopedLock lock(m_mutex);
    Advance(KivGetTimestamp());
    m_doneToReport += m_fifo.Clear();
    m_running = false;
    m_closing = true;
  }
  m_wake.notify_all();
  m_thread.Join();
}

void SoftwareWaveDevice::Wake() {
  {
    KivMutex::ScopedLock lock(m_mutex);
    ++m_wakeups;
  }
  m_wake.notify_all();
}

void SoftwareWaveDevice::Advance(uint64_t now) {
  if (!m_running) return;
  const unsigned __int128 elapsed = now > m_clock.ticks ? now - m_clock.ticks : 0;
  const uint64_t frames = static_cast<uint64_t>(elapsed * m_format.sampleRate / KivGetTimestampFrequency());
  const uint64_t heard = m_clock.frame + frames;
  const uint32_t done = m_fifo.Advance(heard, m_clock, &m_capture);
  if (heard >= m_fifo.End()) m_running = false;  // dry: the next write starts afresh from its own time
  if (done) {
    m_doneToReport += done;
    ++m_wakeups;
    m_wake.notify_all();
  }
}

void SoftwareWaveDevice::StartRunning(uint64_t now) {
  if (m_paused || m_running || m_fifo.Heard() >= m_fifo.End()) return;
  m_running = true;
  m_clock.frame = m_fifo.Heard();
  m_clock.ticks = now;
  ++m_wakeups;
  m_wake.notify_all();
}

WaveResult SoftwareWaveDevice::Prepare(WaveBuffer* buffer) {
  KivMutex::ScopedLock lock(m_mutex);
  return WaveBufferFifo::Prepare(buffer);
}

WaveResult SoftwareWaveDevice::Unprepare(WaveBuffer* buffer) {
  KivMutex::ScopedLock lock(m_mutex);
  Advance(KivGetTimestamp());
  return WaveBufferFifo::Unprepare(buffer);
}

WaveResult SoftwareWaveDevice::Write(WaveBuffer* buffer) {
  KivMutex::ScopedLock lock(m_mutex);
  const uint64_t now = KivGetTimestamp();
  Advance(now);
  const WaveResult result = m_fifo.Append(buffer);
  if (result != WaveResult::Ok) return result;
  StartRunning(now);
  // A buffer of no frames is heard at once.
  Advance(now);
  return result;
}

void SoftwareWaveDevice::Pause() {
  KivMutex::ScopedLock lock(m_mutex);
  Advance(KivGetTimestamp());
  m_paused = true;
  m_running = false;
}

void SoftwareWaveDevice::Restart() {
  KivMutex::ScopedLock lock(m_mutex);
  m_paused = false;
  StartRunning(KivGetTimestamp());
}

void SoftwareWaveDevice::Reset() {
  KivMutex::ScopedLock lock(m_mutex);
  Advance(KivGetTimestamp());
  const uint32_t done = m_fifo.Clear();
  m_running = false;
  if (done) {
    m_doneToReport += done;
    ++m_wakeups;
    m_wake.notify_all();
  }
}

void SoftwareWaveDevice::SetVolume(float gain) {
  KivMutex::ScopedLock lock(m_mutex);
  // What was heard until now was heard at the old gain.
  Advance(KivGetTimestamp());
  m_capture.SetGain(gain);
}

uint64_t SoftwareWaveDevice::GetPosition() {
  KivMutex::ScopedLock lock(m_mutex);
  Advance(KivGetTimestamp());
  return m_fifo.Heard();
}

void SoftwareWaveDevice::Run() {
  std::unique_lock<KivMutex> lock(m_mutex);
  for (;;) {
    Advance(KivGetTimestamp());
    for (; m_doneToReport; --m_doneToReport)
      if (m_onBufferDone) m_onBufferDone();
    if (m_closing) return;
    const uint64_t seen = m_wakeups;
    const auto changed = [&] { return m_wakeups != seen || m_closing; };
    if (!m_running || quill::host::ManualClockInUse()) {
      m_wake.wait(lock, changed);
      continue;
    }
    // Real clock: sleep until the oldest buffer has been heard to its end.
    // Rounded up: at that tick Advance counts the last frame as heard, so
    // the thread never wakes a tick too early and spins.
    const uint64_t frequency = KivGetTimestampFrequency();
    const unsigned __int128 span = static_cast<unsigned __int128>(m_fifo.NextBufferEnd() - m_clock.frame) * frequency;
    const uint64_t due = m_clock.ticks + static_cast<uint64_t>((span + m_format.sampleRate - 1) / m_format.sampleRate);
    const uint64_t now = KivGetTimestamp();
    if (due <= now) continue;
    const uint64_t ns = static_cast<uint64_t>(static_cast<unsigned __int128>(due - now) * 1000000000u / frequency);
    m_wake.wait_for(lock, std::chrono::nanoseconds(ns + 1), changed);
  }
}

}  // namespace

bool SoftwareDevicePlays(const WaveFormat& format) {
  return format.channels >= 1 && format.channels <= 8 && format.sampleRate >= 1 && format.sampleRate <= 768000;
}

KivPtr<IWaveDevice> OpenSoftwareWaveDevice(const WaveFormat& format, std::function<void()> onBufferDone) {
  if (!SoftwareDevicePlays(format)) return nullptr;
  KivPtr<SoftwareWaveDevice> device(KivNew(SoftwareWaveDevice, "OpenWaveDevice/SoftwareWaveDevice", format,
                                           std::move(onBufferDone)));
  if (!device || !device->StartThread()) return nullptr;
  return KivPtr<IWaveDevice>(device.release());
}

}  // namespace wave
