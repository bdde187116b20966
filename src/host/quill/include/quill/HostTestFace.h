// What the host stand-in lets a test (or the host's script face) see and
// steer. Not part of the host interface the module calls.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace quill {

struct TrackedUsage {
  uint64_t count = 0;  // live blocks
  uint64_t bytes = 0;  // live bytes
};

struct StatisticRecord {
  std::string description;
  int32_t type = 0;
  bool flag = false;
  int64_t total = 0;    // sum of Add values, or of recorded ticks for timers
  uint64_t samples = 0; // number of Add / stopwatch records
};

struct LogLine {
  std::string facility;
  std::string channel;
  int32_t type = 0;
  std::string text;
};

namespace host {

// --- tracked memory ---
std::map<std::string, TrackedUsage> TrackedBlocks();  // live blocks by tag
TrackedUsage TrackedTotal();                          // all live blocks
uint64_t AllocationCount();                           // every allocation ever made
// The most bytes live at once since the start or the last reset (which
// starts it again from the bytes live now).
uint64_t TrackedPeakBytes();
void ResetTrackedPeak();
// Makes allocations fail while `predicate(tag, size)` answers true; an empty
// function turns failure injection off.
void SetAllocationFailure(std::function<bool(const char* tag, size_t size)> predicate);
// Fails every allocation whose tag equals `tag` exactly.
void FailAllocationsTagged(const std::string& tag);
void ClearAllocationFailure();
// Fails the `n`th tracked allocation asked for from now on (1: the next
// one), once; those before and after it are served. Replaces any predicate;
// ClearAllocationFailure (or SetAllocationFailure) ends it.
void FailNthAllocation(uint64_t n);
// Tracked allocations asked for since the last FailNthAllocation, the failed
// one included, and the tag of the one that failed (empty while none has).
uint64_t AllocationsSinceArmed();
std::string FailedAllocationTag();

// --- mutexes ---
std::vector<std::pair<std::string, std::string>> RegisteredMutexes();  // (owner, member)

// --- statistics ---
std::map<std::string, StatisticRecord> Statistics();
void ResetStatisticsTotals();

// --- log ---
std::vector<LogLine> LogLines();
void ClearLog();
void SetLogEcho(bool toStderr);

// --- profiling zones ---
uint64_t ZoneEntries(const std::string& name);

// --- clock ---
// A manual clock lets tests step time exactly; the real one is monotonic
// nanoseconds. KivThreadSleep always sleeps for real.
void UseManualClock(uint64_t startTicks);
void AdvanceManualClock(uint64_t ticks);
void UseRealClock();
bool ManualClockInUse();
// Someone who waits for a host time (the software audio device) cannot
// sleep until it under the manual clock: it asks to be called when the clock
// changes instead. `listener` runs on the thread that advances or switches
// the clock, after the change, and must not change the clock itself.
// RemoveClockListener returns once no call of that listener runs any more.
uint64_t AddClockListener(std::function<void()> listener);
void RemoveClockListener(uint64_t id);

// --- frames ---
// One host frame: every per-frame receiver once, on the calling thread.
void Tick();
size_t EventReceiverCount();

}  // namespace host
}  // namespace quill
