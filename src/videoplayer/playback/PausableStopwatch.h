// A stopwatch with a counted pause, on the host's timestamp clock. It runs
// while it is started and no pause is outstanding. Not thread-safe: each
// watch belongs to one controller on the script thread.
#pragma once

#include <cstdint>

class PausableStopwatch {
 public:
  // Restarts from 0; the pause count is kept, so a watch started while
  // paused stays paused.
  void Start();
  void Pause();
  // Takes back one Pause; a Resume without a pause outstanding is ignored,
  // so the count never goes negative.
  void Resume();
  // Running time in ns with microsecond resolution; 0 before Start.
  uint64_t ElapsedNs() const;

  bool IsStarted() const { return m_started; }
  int32_t PauseCount() const { return m_pauseCount; }

 private:
  uint64_t m_startTicks = 0;   // last Start, or the Resume that ended the last pause
  uint64_t m_frequency = 0;    // ticks per second, taken at Start
  uint64_t m_accumulatedTicks = 0;  // running time before the last pause
  bool m_started = false;
  int32_t m_pauseCount = 0;
};
