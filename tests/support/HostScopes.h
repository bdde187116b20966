// Scoped steering of the host stand-in for tests: each scope undoes its
// setting on exit, so a failing assertion never leaks it into later tests.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include "quill/HostTestFace.h"

namespace vptest {

// The host clock stands still at `startTicks` until Advance; the real clock
// comes back at scope exit.
class ScopedManualClock {
 public:
  explicit ScopedManualClock(uint64_t startTicks = 1000) { quill::host::UseManualClock(startTicks); }
  ~ScopedManualClock() { quill::host::UseRealClock(); }
  ScopedManualClock(const ScopedManualClock&) = delete;
  ScopedManualClock& operator=(const ScopedManualClock&) = delete;
  void Advance(uint64_t ticks) { quill::host::AdvanceManualClock(ticks); }
};

// The Nth tracked allocation asked for from now on (1: the next one).
struct NthAllocation {
  uint64_t n;
};

// Tracked allocations fail while the scope lives: those tagged `tag`, those
// the predicate picks, or the Nth one alone.
class ScopedAllocationFailure {
 public:
  explicit ScopedAllocationFailure(NthAllocation nth) { quill::host::FailNthAllocation(nth.n); }
  explicit ScopedAllocationFailure(const std::string& tag) { quill::host::FailAllocationsTagged(tag); }
  explicit ScopedAllocationFailure(std::function<bool(const char*, size_t)> predicate) {
    quill::host::SetAllocationFailure(std::move(predicate));
  }
  ~ScopedAllocationFailure() { quill::host::ClearAllocationFailure(); }
  ScopedAllocationFailure(const ScopedAllocationFailure&) = delete;
  ScopedAllocationFailure& operator=(const ScopedAllocationFailure&) = delete;
};

// Live tracked blocks under `tag` (0 when none).
inline uint64_t LiveBlocks(const std::string& tag) {
  auto blocks = quill::host::TrackedBlocks();
  auto it = blocks.find(tag);
  return it == blocks.end() ? 0 : it->second.count;
}

inline uint64_t LiveBytes(const std::string& tag) {
  auto blocks = quill::host::TrackedBlocks();
  auto it = blocks.find(tag);
  return it == blocks.end() ? 0 : it->second.bytes;
}

}  // namespace vptest
