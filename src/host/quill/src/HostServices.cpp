// The host stand-in: tracked heap, mutex registry, statistics, log capture,
// clock, profiling zones and per-frame events, all behind one lock each.
//
// The state is created on first use and never destroyed, so the module's
// static objects may register and unregister in any order around it.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "KivHost.h"
#include "KivMutex.h"
#include "KivStatistics.h"
#include "KivLog.h"
#include "quill/HostTestFace.h"
#include "quill/QuOS.h"

namespace {

struct TrackedHeap {
  struct Block {
    size_t size;
    const std::string* tag;  // points into `usage`, whose nodes never move
  };
  std::mutex mutex;
  std::unordered_map<void*, Block> blocks;           // guarded by mutex
  std::map<std::string, quill::TrackedUsage> usage;  // guarded by mutex
  uint64_t allocations = 0;                          // guarded by mutex
  uint64_t liveBytes = 0;                            // guarded by mutex
  uint64_t peakBytes = 0;                            // guarded by mutex
  std::function<bool(const char*, size_t)> failure;  // guarded by mutex
  // The Nth-allocation failure: requests counted since it was armed, the one
  // to fail (0: none), and the tag of the one failed.
  uint64_t requestsSinceArmed = 0;  // guarded by mutex
  uint64_t failAt = 0;              // guarded by mutex
  std::string failedTag;            // guarded by mutex
};

struct MutexRegistry {
  std::mutex mutex;
  std::vector<std::pair<KivMutex*, std::pair<std::string, std::string>>> entries;  // guarded by mutex
};

struct StatisticsTable {
  std::mutex mutex;
  std::map<std::string, quill::StatisticRecord> records;  // guarded by mutex
};

struct LogCapture {
  std::mutex mutex;
  std::vector<quill::LogLine> lines;  // guarded by mutex
  bool echo = false;                  // guarded by mutex
};

struct Zones {
  std::mutex mutex;
  std::map<std::string, uint64_t> entries;  // guarded by mutex
};

struct Clock {
  std::atomic<bool> manual{false};
  std::atomic<uint64_t> manualTicks{0};
  // Called with `listenerMutex` held, so that removal waits for a running call.
  std::mutex listenerMutex;
  std::vector<std::pair<uint64_t, std::function<void()>>> listeners;  // guarded by listenerMutex
  uint64_t nextListener = 1;                                          // guarded by listenerMutex

  void Changed() {
    std::lock_guard<std::mutex> lock(listenerMutex);
    for (const auto& entry : listeners) entry.second();
  }
};

// Receivers are added, removed and called on the script thread, but a lock
// keeps a stray call from another thread from corrupting the list.
// Each registration has a serial of its own, so that a receiver removed and
// added again during a tick counts as a new one and waits for the next tick.
struct Events {
  struct Registration {
    IQuillEvents* receiver;
    uint64_t serial;
  };
  std::mutex mutex;
  std::vector<Registration> receivers;  // guarded by mutex
  uint64_t nextSerial = 0;              // guarded by mutex

  bool Holds(const Registration& registration) const {
    return std::any_of(receivers.begin(), receivers.end(),
                       [&](const Registration& r) { return r.serial == registration.serial; });
  }
};

template <class T>
T& Get() {
  static T* instance = new T();  // never destroyed: see the file comment
  return *instance;
}

}  // namespace

// ---------------------------------------------------------------- tracked heap

void* KIVMallocWithTracking(size_t size, const char* tag, const char* /*file*/, int /*line*/) {
  TrackedHeap& heap = Get<TrackedHeap>();
  const char* name = tag ? tag : "";
  {
    std::lock_guard<std::mutex> lock(heap.mutex);
    if (heap.failure && heap.failure(name, size)) return nullptr;
    if (heap.failAt && ++heap.requestsSinceArmed == heap.failAt) {
      heap.failedTag = name;
      return nullptr;
    }
  }
  // No object may be larger than the address difference type; refusing such
  // sizes here answers as the C library would, also under sanitizers, which
  // otherwise abort on them.
  if (size > static_cast<size_t>(PTRDIFF_MAX)) return nullptr;
  void* block = std::malloc(size ? size : 1);
  if (!block) return nullptr;
  std::lock_guard<std::mutex> lock(heap.mutex);
  auto it = heap.usage.emplace(name, quill::TrackedUsage{}).first;
  it->second.count += 1;
  it->second.bytes += size;
  heap.allocations += 1;
  heap.liveBytes += size;
  heap.peakBytes = std::max(heap.peakBytes, heap.liveBytes);
  heap.blocks.emplace(block, TrackedHeap::Block{size, &it->first});
  return block;
}

void KIVFreeWithTracking(void* block) {
  if (!block) return;
  TrackedHeap& heap = Get<TrackedHeap>();
  {
    std::lock_guard<std::mutex> lock(heap.mutex);
    auto it = heap.blocks.find(block);
    if (it == heap.blocks.end()) {
      std::fprintf(stderr, "KIVFreeWithTracking: %p is not a tracked block\n", block);
      std::abort();
    }
    quill::TrackedUsage& usage = heap.usage[*it->second.tag];
    usage.count -= 1;
    usage.bytes -= it->second.size;
    heap.liveBytes -= it->second.size;
    heap.blocks.erase(it);
  }
  std::free(block);
}

// ---------------------------------------------------------------- mutexes

void KivRegisterMutex(KivMutex* mutex, const char* owner, const char* member) {
  MutexRegistry& registry = Get<MutexRegistry>();
  std::lock_guard<std::mutex> lock(registry.mutex);
  registry.entries.push_back({mutex, {owner ? owner : "", member ? member : ""}});
}

void KivUnregisterMutex(KivMutex* mutex) {
  MutexRegistry& registry = Get<MutexRegistry>();
  std::lock_guard<std::mutex> lock(registry.mutex);
  auto& e = registry.entries;
  e.erase(std::remove_if(e.begin(), e.end(), [mutex](const auto& entry) { return entry.first == mutex; }), e.end());
}

// ---------------------------------------------------------------- clock

uint64_t KivGetTimestamp() {
  Clock& clock = Get<Clock>();
  if (clock.manual.load()) return clock.manualTicks.load();
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

uint64_t KivGetTimestampFrequency() { return 1000000000ull; }

void KivThreadSleep(uint32_t milliseconds) {
  if (milliseconds == 0)
    std::this_thread::yield();
  else
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

// ---------------------------------------------------------------- statistics

void KivStatisticsRegister(KivStaticStatisticsEntry* entry) {
  StatisticsTable& table = Get<StatisticsTable>();
  std::lock_guard<std::mutex> lock(table.mutex);
  quill::StatisticRecord& record = table.records[entry->GetName()];
  record.description = entry->GetDescription() ? entry->GetDescription() : "";
  record.type = entry->GetType();
  record.flag = entry->GetFlag();
}

void KivStatisticsUnregister(KivStaticStatisticsEntry* entry) {
  StatisticsTable& table = Get<StatisticsTable>();
  std::lock_guard<std::mutex> lock(table.mutex);
  table.records.erase(entry->GetName());
}

void KivStatisticsAdd(KivStaticStatisticsEntry* entry, int32_t value) {
  StatisticsTable& table = Get<StatisticsTable>();
  std::lock_guard<std::mutex> lock(table.mutex);
  quill::StatisticRecord& record = table.records[entry->GetName()];
  record.total += value;
  record.samples += 1;
}

void KivStatisticsRecordTicks(KivStaticStatisticsEntry* entry, uint64_t ticks) {
  StatisticsTable& table = Get<StatisticsTable>();
  std::lock_guard<std::mutex> lock(table.mutex);
  quill::StatisticRecord& record = table.records[entry->GetName()];
  record.total += static_cast<int64_t>(ticks);
  record.samples += 1;
}

// ---------------------------------------------------------------- log

void KIV::LogFuncChannel(KivLogChannel_t* channel, LogType type, unsigned long /*flags*/, const char* format, ...) {
  char text[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  LogCapture& log = Get<LogCapture>();
  std::lock_guard<std::mutex> lock(log.mutex);
  quill::LogLine line{channel && channel->facility ? channel->facility : "",
                      channel && channel->channel ? channel->channel : "", type, text};
  if (log.echo) std::fprintf(stderr, "[%s/%s] %s\n", line.facility.c_str(), line.channel.c_str(), text);
  log.lines.push_back(std::move(line));
}

// ---------------------------------------------------------------- zones

tmTaskletZone::tmTaskletZone(int /*level*/, const char* name) : m_name(name) {
  Zones& zones = Get<Zones>();
  std::lock_guard<std::mutex> lock(zones.mutex);
  zones.entries[name ? name : ""] += 1;
}

tmTaskletZone::~tmTaskletZone() = default;

// ---------------------------------------------------------------- events

void QuOS::AddEventReceiver(IQuillEvents* receiver, int /*flags*/) {
  Events& events = Get<Events>();
  std::lock_guard<std::mutex> lock(events.mutex);
  auto& r = events.receivers;
  if (std::none_of(r.begin(), r.end(), [&](const Events::Registration& e) { return e.receiver == receiver; }))
    r.push_back({receiver, events.nextSerial++});
}

void QuOS::RemoveEventReceiver(IQuillEvents* receiver, int /*flags*/) {
  Events& events = Get<Events>();
  std::lock_guard<std::mutex> lock(events.mutex);
  auto& r = events.receivers;
  r.erase(std::remove_if(r.begin(), r.end(), [&](const Events::Registration& e) { return e.receiver == receiver; }),
          r.end());
}

// ---------------------------------------------------------------- test face

namespace quill {
namespace host {

std::map<std::string, TrackedUsage> TrackedBlocks() {
  TrackedHeap& heap = Get<TrackedHeap>();
  std::lock_guard<std::mutex> lock(heap.mutex);
  std::map<std::string, TrackedUsage> live;
  for (const auto& entry : heap.usage)
    if (entry.second.count) live.insert(entry);
  return live;
}

TrackedUsage TrackedTotal() {
  TrackedHeap& heap = Get<TrackedHeap>();
  std::lock_guard<std::mutex> lock(heap.mutex);
  TrackedUsage total;
  for (const auto& entry : heap.usage) {
    total.count += entry.second.count;
    total.bytes += entry.second.bytes;
  }
  return total;
}

uint64_t TrackedPeakBytes() {
  TrackedHeap& heap = Get<TrackedHeap>();
  std::lock_guard<std::mutex> lock(heap.mutex);
  return heap.peakBytes;
}

void ResetTrackedPeak() {
  TrackedHeap& heap = Get<TrackedHeap>();
  std::lock_guard<std::mutex> lock(heap.mutex);
  heap.peakBytes = heap.liveBytes;
}

uint64_t AllocationCount() {
  TrackedHeap& heap = Get<TrackedHeap>();
  std::lock_guard<std::mutex> lock(heap.mutex);
  return heap.allocations;
}

void SetAllocationFailure(std::function<bool(const char*, size_t)> predicate) {
  TrackedHeap& heap = Get<TrackedHeap>();
  std::lock_guard<std::mutex> lock(heap.mutex);
  heap.failure = std::move(predicate);
  heap.failAt = 0;
}

void FailAllocationsTagged(const std::string& tag) {
  SetAllocationFailure([tag](const char* t, size_t) { return tag == t; });
}

void ClearAllocationFailure() { SetAllocationFailure(nullptr); }

void FailNthAllocation(uint64_t n) {
  TrackedHeap& heap = Get<TrackedHeap>();
  std::lock_guard<std::mutex> lock(heap.mutex);
  heap.failure = nullptr;
  heap.failAt = n;
  heap.requestsSinceArmed = 0;
  heap.failedTag.clear();
}

uint64_t AllocationsSinceArmed() {
  TrackedHeap& heap = Get<TrackedHeap>();
  std::lock_guard<std::mutex> lock(heap.mutex);
  return heap.requestsSinceArmed;
}

std::string FailedAllocationTag() {
  TrackedHeap& heap = Get<TrackedHeap>();
  std::lock_guard<std::mutex> lock(heap.mutex);
  return heap.failedTag;
}

std::vector<std::pair<std::string, std::string>> RegisteredMutexes() {
  MutexRegistry& registry = Get<MutexRegistry>();
  std::lock_guard<std::mutex> lock(registry.mutex);
  std::vector<std::pair<std::string, std::string>> names;
  for (const auto& entry : registry.entries) names.push_back(entry.second);
  return names;
}

std::map<std::string, StatisticRecord> Statistics() {
  StatisticsTable& table = Get<StatisticsTable>();
  std::lock_guard<std::mutex> lock(table.mutex);
  return table.records;
}

void ResetStatisticsTotals() {
  StatisticsTable& table = Get<StatisticsTable>();
  std::lock_guard<std::mutex> lock(table.mutex);
  for (auto& entry : table.records) {
    entry.second.total = 0;
    entry.second.samples = 0;
  }
}

std::vector<LogLine> LogLines() {
  LogCapture& log = Get<LogCapture>();
  std::lock_guard<std::mutex> lock(log.mutex);
  return log.lines;
}

void ClearLog() {
  LogCapture& log = Get<LogCapture>();
  std::lock_guard<std::mutex> lock(log.mutex);
  log.lines.clear();
}

void SetLogEcho(bool toStderr) {
  LogCapture& log = Get<LogCapture>();
  std::lock_guard<std::mutex> lock(log.mutex);
  log.echo = toStderr;
}

uint64_t ZoneEntries(const std::string& name) {
  Zones& zones = Get<Zones>();
  std::lock_guard<std::mutex> lock(zones.mutex);
  auto it = zones.entries.find(name);
  return it == zones.entries.end() ? 0 : it->second;
}

void UseManualClock(uint64_t startTicks) {
  Clock& clock = Get<Clock>();
  clock.manualTicks.store(startTicks);
  clock.manual.store(true);
  clock.Changed();
}

void AdvanceManualClock(uint64_t ticks) {
  Clock& clock = Get<Clock>();
  clock.manualTicks.fetch_add(ticks);
  clock.Changed();
}

void UseRealClock() {
  Clock& clock = Get<Clock>();
  clock.manual.store(false);
  clock.Changed();
}

bool ManualClockInUse() { return Get<Clock>().manual.load(); }

uint64_t AddClockListener(std::function<void()> listener) {
  Clock& clock = Get<Clock>();
  std::lock_guard<std::mutex> lock(clock.listenerMutex);
  const uint64_t id = clock.nextListener++;
  clock.listeners.emplace_back(id, std::move(listener));
  return id;
}

void RemoveClockListener(uint64_t id) {
  Clock& clock = Get<Clock>();
  std::lock_guard<std::mutex> lock(clock.listenerMutex);
  auto& l = clock.listeners;
  l.erase(std::remove_if(l.begin(), l.end(), [id](const auto& entry) { return entry.first == id; }), l.end());
}

void Tick() {
  Events& events = Get<Events>();
  std::vector<Events::Registration> snapshot;
  {
    std::lock_guard<std::mutex> lock(events.mutex);
    snapshot = events.receivers;
  }
  for (const Events::Registration& registration : snapshot) {
    {
      // A registration removed earlier in this frame (perhaps by another
      // receiver) is not called, even if its receiver has come back.
      std::lock_guard<std::mutex> lock(events.mutex);
      if (!events.Holds(registration)) continue;
    }
    registration.receiver->OnQuillEvent(0, nullptr);
  }
}

size_t EventReceiverCount() {
  Events& events = Get<Events>();
  std::lock_guard<std::mutex> lock(events.mutex);
  return events.receivers.size();
}

}  // namespace host
}  // namespace quill
