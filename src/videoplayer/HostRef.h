// HostRef<T>: one counted reference to a host object (an IRoot).
//
// Host reference counts are plain integers, so a HostRef may be made, moved
// into place and destroyed only on the host's script thread. Another thread
// may use the object while some HostRef keeps it alive, but never touch the
// count.
#pragma once

#include <utility>

#include "quill/IRoot.h"

template <class T>
class HostRef {
 public:
  HostRef() = default;
  // Adds a reference to `object` (nothing when it is null).
  explicit HostRef(T* object) : m_object(object) {
    if (m_object) m_object->AddRef();
  }
  ~HostRef() { Reset(); }
  HostRef(const HostRef& other) : HostRef(other.m_object) {}
  HostRef& operator=(const HostRef& other) {
    HostRef(other).Swap(*this);
    return *this;
  }
  HostRef(HostRef&& other) noexcept : m_object(std::exchange(other.m_object, nullptr)) {}
  HostRef& operator=(HostRef&& other) noexcept {
    HostRef(std::move(other)).Swap(*this);
    return *this;
  }

  // Drops the reference; the object may go away here.
  void Reset() {
    if (T* object = std::exchange(m_object, nullptr)) object->Release();
  }
  void Swap(HostRef& other) noexcept { std::swap(m_object, other.m_object); }

  T* get() const { return m_object; }
  T* operator->() const { return m_object; }
  explicit operator bool() const { return m_object != nullptr; }

 private:
  T* m_object = nullptr;
};
