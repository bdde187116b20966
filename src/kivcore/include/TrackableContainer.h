// Allocator for standard containers whose memory must be tracked. The tag is
// copied into the allocator (at most 63 characters), so it may be built at
// run time and copies of the container keep it.
#pragma once

#include <cstddef>
#include <cstring>
#include <new>

#include "KivHost.h"

template <class T>
class TrackableContainer {
 public:
  using value_type = T;
  static constexpr size_t kTagCapacity = 64;  // including the terminator

  explicit TrackableContainer(const char* tag) { SetTag(tag); }
  TrackableContainer(const TrackableContainer& other) noexcept { SetTag(other.m_tag); }
  template <class U>
  TrackableContainer(const TrackableContainer<U>& other) noexcept {
    SetTag(other.Tag());
  }
  TrackableContainer& operator=(const TrackableContainer& other) noexcept {
    if (this != &other) SetTag(other.m_tag);
    return *this;
  }

  // A container cannot take an empty pointer, so a failed tracked allocation
  // is reported the standard way.
  T* allocate(size_t n) {
    if (n > static_cast<size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
    void* block = KIVMallocWithTracking(n * sizeof(T), m_tag, "TrackableContainer", 54);
    if (!block) throw std::bad_alloc();
    return static_cast<T*>(block);
  }
  void deallocate(T* p, size_t) noexcept { KIVFreeWithTracking(p); }

  const char* Tag() const { return m_tag; }

  // Blocks are interchangeable between allocators: all go to one tracked heap.
  template <class U>
  bool operator==(const TrackableContainer<U>&) const noexcept {
    return true;
  }
  template <class U>
  bool operator!=(const TrackableContainer<U>&) const noexcept {
    return false;
  }

 private:
  // Cut to the capacity; strnlen and memcpy rather than strncpy, which
  // GCC warns about for a tag of exactly the capacity.
  void SetTag(const char* tag) {
    const char* text = tag ? tag : "";
    const size_t length = strnlen(text, kTagCapacity - 1);
    std::memcpy(m_tag, text, length);
    m_tag[length] = '\0';
  }
  char m_tag[kTagCapacity];
};
