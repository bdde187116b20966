// The host engine services the module calls. They are implemented by the
// host's core library; on this machine by the stand-in in src/host/quill.
// Every function here may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>

class KivMutex;
class KivStaticStatisticsEntry;
struct KivLogChannel_t;

// Tracked heap. A failed allocation yields nullptr; callers decide what a
// missing block means (factories return no object, buffers become size 0).
// The host copies `tag`; `file` must be a string literal.
void* KIVMallocWithTracking(size_t size, const char* tag, const char* file, int line);
void KIVFreeWithTracking(void* block);  // nullptr is ignored

// Every KivMutex is known to the host by (owner, member) for its lifetime.
void KivRegisterMutex(KivMutex* mutex, const char* owner, const char* member);
void KivUnregisterMutex(KivMutex* mutex);

// Monotonic clock in ticks; KivGetTimestampFrequency() ticks per second.
uint64_t KivGetTimestamp();
uint64_t KivGetTimestampFrequency();
void KivThreadSleep(uint32_t milliseconds);

// Statistics entries live from module load to unload.
enum KivStatisticsType_t : int32_t {
  KivStatisticsType_Counter = 0,  // sums the values given to Add
  KivStatisticsType_Timer = 3,    // sums elapsed timestamp ticks
};
void KivStatisticsRegister(KivStaticStatisticsEntry* entry);
void KivStatisticsUnregister(KivStaticStatisticsEntry* entry);
void KivStatisticsAdd(KivStaticStatisticsEntry* entry, int32_t value);
void KivStatisticsRecordTicks(KivStaticStatisticsEntry* entry, uint64_t ticks);

namespace KIV {
enum LogType : int32_t { LogType_Info = 0, LogType_Warning = 1, LogType_Error = 2 };
void LogFuncChannel(KivLogChannel_t* channel, LogType type, unsigned long flags, const char* format, ...);
}  // namespace KIV

// Profiling zone: open for the scope of the object. `name` must outlive it.
class tmTaskletZone {
 public:
  tmTaskletZone(int level, const char* name);
  ~tmTaskletZone();
  tmTaskletZone(const tmTaskletZone&) = delete;
  tmTaskletZone& operator=(const tmTaskletZone&) = delete;

 private:
  const char* m_name;
};
