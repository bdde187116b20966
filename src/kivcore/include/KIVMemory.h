// Tracked objects and buffers. Every heap block of the module comes from the
// host's tracked allocator under a tag naming its owner and purpose.
//
// Ownership: KivNew returns an object the caller owns; hand it to a KivPtr at
// once. KivDelete (or the KivPtr) runs the destructor and returns the block.
#pragma once

#include <cstring>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

#include "KivHost.h"

// Allocates sizeof(T) under `tag` and constructs T in it. Returns nullptr when
// no block could be had (the object is then simply not created). A throwing
// constructor returns the block before the exception goes on.
template <class T, class... Args>
T* KivNewAt(const char* tag, const char* file, int line, Args&&... args) {
  void* block = KIVMallocWithTracking(sizeof(T), tag, file, line);
  if (!block) return nullptr;
  try {
    return new (block) T(std::forward<Args>(args)...);
  } catch (...) {
    KIVFreeWithTracking(block);
    throw;
  }
}
#define KivNew(T, tag, ...) KivNewAt<T>(tag, __FILE__, __LINE__, ##__VA_ARGS__)

// Destroys an object made by KivNew. Through a base pointer the block is found
// from the most-derived object, so a secondary base may be deleted too.
template <class T>
void KivDelete(T* object) {
  if (!object) return;
  void* block;
  if constexpr (std::is_polymorphic_v<T>)
    block = dynamic_cast<void*>(object);
  else
    block = object;
  object->~T();
  KIVFreeWithTracking(block);
}

struct KivDeleter {
  template <class T>
  void operator()(T* object) const {
    KivDelete(object);
  }
};

// The one owner of a tracked object.
template <class T>
using KivPtr = std::unique_ptr<T, KivDeleter>;

// A tracked byte buffer. When the block cannot be had, data is nullptr and
// size is 0, so users that copy `size` bytes copy nothing.
class KivTrackedBuffer {
 public:
  KivTrackedBuffer() = default;
  KivTrackedBuffer(size_t len, const char* tag) { Allocate(len, tag); }
  ~KivTrackedBuffer() { Free(); }
  KivTrackedBuffer(const KivTrackedBuffer&) = delete;
  KivTrackedBuffer& operator=(const KivTrackedBuffer&) = delete;
  KivTrackedBuffer(KivTrackedBuffer&& other) noexcept
      : m_data(std::exchange(other.m_data, nullptr)), m_size(std::exchange(other.m_size, 0)) {}
  KivTrackedBuffer& operator=(KivTrackedBuffer&& other) noexcept {
    if (this != &other) {
      Free();
      m_data = std::exchange(other.m_data, nullptr);
      m_size = std::exchange(other.m_size, 0);
    }
    return *this;
  }

  // Replaces the contents with `len` uninitialised bytes; false on failure.
  bool Allocate(size_t len, const char* tag) {
    Free();
    m_data = static_cast<unsigned char*>(KIVMallocWithTracking(len, tag, "KIVMemory", 136));
    m_size = m_data ? len : 0;
    return m_data != nullptr;
  }
  void Free() {
    KIVFreeWithTracking(m_data);
    m_data = nullptr;
    m_size = 0;
  }

  unsigned char* Data() { return m_data; }
  const unsigned char* Data() const { return m_data; }
  size_t Size() const { return m_size; }

 private:
  unsigned char* m_data = nullptr;
  size_t m_size = 0;
};
