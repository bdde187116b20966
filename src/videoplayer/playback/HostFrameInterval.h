// HostFrameInterval: the host's frame interval, measured from its ticks.
//
// The controller shows each picture for the host frames it will be on screen
// in, which needs the length of a host frame. It is the median of the last
// kWindow intervals between ticks: a median ignores the odd stall (a loading
// hitch, a breakpoint) and the odd short frame, where a mean would be pulled
// by every one of them. Intervals above kStallNs are never a frame rate and
// are not counted at all, nor are ticks within kMinimumNs of the last one (a
// host frame run from inside a callback of the same frame). There is no
// estimate until kMinimumSamples intervals have been counted.
//
// Not thread-safe: one per controller, on the host's script thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

class HostFrameInterval {
 public:
  static constexpr uint32_t kWindow = 15;
  static constexpr uint32_t kMinimumSamples = 3;
  static constexpr uint64_t kStallNs = 250000000;  // 4 frames a second
  static constexpr uint64_t kMinimumNs = 1000000;  // 1000 frames a second

  // One host tick at `nowNs` on a monotonic clock.
  void Tick(uint64_t nowNs);
  // The estimate in ns, or none yet.
  std::optional<uint64_t> Estimate() const;

 private:
  std::optional<uint64_t> m_lastTick;
  std::array<uint64_t, kWindow> m_intervals{};  // a ring, oldest overwritten
  uint32_t m_count = 0;                          // intervals held, up to kWindow
  uint32_t m_next = 0;                           // where the next one goes
  std::optional<uint64_t> m_estimate;
};
