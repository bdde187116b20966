// KivMutex: the module's only lock type. Each one is registered with the host
// under (owner, member) so lock reports name the class and the field.
#pragma once

#include <mutex>

#include "KivHost.h"

class KivMutex {
 public:
  // `owner` and `member` must be string literals: they are not copied.
  KivMutex(const char* owner, const char* member, unsigned spinCount = 0)
      : m_owner(owner), m_member(member), m_spinCount(spinCount) {
    KivRegisterMutex(this, owner, member);
  }
  ~KivMutex() { KivUnregisterMutex(this); }
  KivMutex(const KivMutex&) = delete;
  KivMutex& operator=(const KivMutex&) = delete;

  void Lock() { m_section.lock(); }
  void Unlock() { m_section.unlock(); }
  // BasicLockable spelling, so condition variables can wait on a KivMutex.
  void lock() { Lock(); }
  void unlock() { Unlock(); }

  const char* GetOwnerName() const { return m_owner; }
  const char* GetMemberName() const { return m_member; }
  unsigned GetSpinCount() const { return m_spinCount; }

  // Locks for the scope; Release() unlocks early and disarms the destructor.
  class ScopedLock {
   public:
    explicit ScopedLock(KivMutex& mutex) : m_mutex(&mutex), m_released(false) { m_mutex->Lock(); }
    ~ScopedLock() {
      if (!m_released) m_mutex->Unlock();
    }
    void Release() {
      if (!m_released) {
        m_released = true;
        m_mutex->Unlock();
      }
    }
    ScopedLock(const ScopedLock&) = delete;
    ScopedLock& operator=(const ScopedLock&) = delete;

   private:
    KivMutex* m_mutex;
    bool m_released;
  };

 private:
  // Not recursive: no code of the module re-enters a lock it holds, and a
  // plain mutex lets the sanitizers prove it.
  std::mutex m_section;
  const char* m_owner;
  const char* m_member;
  unsigned m_spinCount;  // kept for the host's lock reports; no spinning here
};
