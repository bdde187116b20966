// KivThread: one operating-system thread with an explicit owner.
//
// Rule: a KivThread that owns a thread must be joined before it is destroyed
// or assigned to; otherwise the process ends (std::terminate). This is a
// programming error, never a run-time condition.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <exception>
#include <new>
#include <system_error>
#include <thread>
#include <utility>

#include "KivHost.h"

class KivThread {
 public:
  KivThread() = default;
  ~KivThread() {
    if (Joinable()) std::terminate();
  }
  KivThread(const KivThread&) = delete;
  KivThread& operator=(const KivThread&) = delete;
  KivThread(KivThread&& other) noexcept
      : m_thread(std::move(other.m_thread)), m_id(std::exchange(other.m_id, 0u)) {}
  KivThread& operator=(KivThread&& other) noexcept {
    if (Joinable()) std::terminate();
    m_thread = std::move(other.m_thread);
    m_id = std::exchange(other.m_id, 0u);
    return *this;
  }

  // Runs (object->*entry)() on a new thread. False, and the KivThread stays
  // empty, when the start record cannot be allocated or the thread cannot be
  // created. Starting an object that already owns a thread terminates.
  // `name` (a string that outlives the thread, at most 15 characters) is the
  // name a profiler and `top -H` show for it.
  template <class T>
  bool Start(void (T::*entry)(), T* object, const char* name = nullptr) {
    auto* record = NewRecord<MemberRecord<T>>(name);
    if (!record) return false;
    record->entry = entry;
    record->object = object;
    return Launch(record);
  }

  // Runs function(argument) on a new thread; otherwise as above.
  bool Start(void (*function)(void*), void* argument, const char* name = nullptr) {
    auto* record = NewRecord<FunctionRecord>(name);
    if (!record) return false;
    record->function = function;
    record->argument = argument;
    return Launch(record);
  }

  bool Joinable() const { return m_thread.joinable(); }

  // 0 when no thread is owned; otherwise waits for the thread without a time
  // limit, empties the object and returns non-zero.
  int Join() {
    if (!m_thread.joinable()) return 0;
    m_thread.join();
    m_id = 0;
    return 1;
  }

  uint32_t GetId() const { return m_id; }

 private:
  // The start record is written before the thread exists and only read by
  // it, then released by the new thread.
  struct Record {
    void (*run)(Record*);
    const char* name;
  };
  template <class T>
  struct MemberRecord : Record {
    void (T::*entry)();
    T* object;
    static void Run(Record* r) {
      auto* self = static_cast<MemberRecord*>(r);
      (self->object->*self->entry)();
    }
  };
  struct FunctionRecord : Record {
    void (*function)(void*);
    void* argument;
    static void Run(Record* r) {
      auto* self = static_cast<FunctionRecord*>(r);
      self->function(self->argument);
    }
  };

  template <class R>
  static R* NewRecord(const char* name) {
    void* block = KIVMallocWithTracking(sizeof(R), "KivThread::params", "KivThread", 97);
    if (!block) return nullptr;
    R* record = new (block) R();
    record->run = &R::Run;
    record->name = name;
    return record;
  }

  static void StartRoutine(Record* record) {
    // Unnamed, a thread keeps the name of the one that made it. A name too
    // long for the system is left out.
    if (record->name) pthread_setname_np(pthread_self(), record->name);
    record->run(record);
    KIVFreeWithTracking(record);
  }

  bool Launch(Record* record) {
    if (Joinable()) std::terminate();
    try {
      m_thread = std::thread(&KivThread::StartRoutine, record);
    } catch (const std::system_error&) {
      KIVFreeWithTracking(record);
      return false;
    }
    static std::atomic<uint32_t> s_nextId{1};
    m_id = s_nextId.fetch_add(1);
    return true;
  }

  std::thread m_thread;  // empty when no thread is owned
  uint32_t m_id = 0;
};
