#include "playback/PausableStopwatch.h"

#include "KivHost.h"

void PausableStopwatch::Start() {
  m_started = true;
  m_startTicks = KivGetTimestamp();
  m_frequency = KivGetTimestampFrequency();
  m_accumulatedTicks = 0;
}

void PausableStopwatch::Pause() {
  if (m_pauseCount == 0) m_accumulatedTicks += KivGetTimestamp() - m_startTicks;
  ++m_pauseCount;
}

void PausableStopwatch::Resume() {
  if (m_pauseCount == 0) return;
  if (--m_pauseCount == 0) m_startTicks = KivGetTimestamp();
}

uint64_t PausableStopwatch::ElapsedNs() const {
  if (!m_started || m_frequency == 0) return 0;
  uint64_t ticks = m_accumulatedTicks;
  if (m_pauseCount == 0) ticks += KivGetTimestamp() - m_startTicks;
  // Microseconds first, truncated, so the resolution is one microsecond.
  // 128-bit intermediate: ticks * 1e6 overflows 64 bits after ~5 hours of
  // nanosecond ticks.
  return static_cast<uint64_t>(static_cast<unsigned __int128>(ticks) * 1000000u / m_frequency) * 1000u;
}
