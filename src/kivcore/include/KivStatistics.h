// Statistics entries and the scoped statistics stopwatch.
#pragma once

#include <cstdint>

#include "KivHost.h"

// A named statistic registered with the host for the lifetime of the object;
// the module's entries are static objects, so that is load to unload.
// `name` and `description` must be string literals.
class KivStaticStatisticsEntry {
 public:
  KivStaticStatisticsEntry(const char* name, bool flag, KivStatisticsType_t type, const char* description)
      : m_name(name), m_description(description), m_type(type), m_flag(flag) {
    KivStatisticsRegister(this);
  }
  ~KivStaticStatisticsEntry() { KivStatisticsUnregister(this); }
  KivStaticStatisticsEntry(const KivStaticStatisticsEntry&) = delete;
  KivStaticStatisticsEntry& operator=(const KivStaticStatisticsEntry&) = delete;

  void Add(int32_t value) { KivStatisticsAdd(this, value); }

  const char* GetName() const { return m_name; }
  const char* GetDescription() const { return m_description; }
  KivStatisticsType_t GetType() const { return m_type; }
  bool GetFlag() const { return m_flag; }

 private:
  const char* m_name;
  const char* m_description;
  KivStatisticsType_t m_type;
  bool m_flag;
};

// Records the time from construction to destruction (in timestamp ticks)
// into a timer entry.
class KivStatisticsStopwatch {
 public:
  explicit KivStatisticsStopwatch(KivStaticStatisticsEntry* entry)
      : m_entry(entry), m_start(KivGetTimestamp()) {}
  ~KivStatisticsStopwatch() { KivStatisticsRecordTicks(m_entry, KivGetTimestamp() - m_start); }
  KivStatisticsStopwatch(const KivStatisticsStopwatch&) = delete;
  KivStatisticsStopwatch& operator=(const KivStatisticsStopwatch&) = delete;

 private:
  KivStaticStatisticsEntry* m_entry;
  uint64_t m_start;
};
