/*
 * Turns host tick times into a median frame interval, kept in a small ring.
 */
#include "playback/HostFrameInterval.h"

#include <algorithm>
#include <utility>

void HostFrameInterval::Tick(uint64_t nowNs) {
  // m_lastTick stays put here, so the next interval still counts from the frame's first tick.
  if (m_lastTick && nowNs >= *m_lastTick && nowNs - *m_lastTick < kMinimumNs) return;  // the same host frame
  const std::optional<uint64_t> last = std::exchange(m_lastTick, nowNs);
  if (!last || nowNs < *last) return;
  const uint64_t interval = nowNs - *last;
  if (interval > kStallNs) return;
  m_intervals[m_next] = interval;
  m_next = (m_next + 1) % kWindow;
  if (m_count < kWindow) ++m_count;
  if (m_count < kMinimumSamples) return;
  // Sorted in a copy, since nth_element would scramble the ring's age order.
  std::array<uint64_t, kWindow> sorted = m_intervals;
  uint64_t* const middle = sorted.begin() + m_count / 2;
  std::nth_element(sorted.begin(), middle, sorted.begin() + m_count);
  m_estimate = *middle;
}

std::optional<uint64_t> HostFrameInterval::Estimate() const { return m_estimate; }
