// RingBuffer: the FIFO storage of a frame queue.
//
// Slots are reused in a circle, so a queue in steady state makes no heap
// allocation per frame; the storage only grows (doubling) when more elements
// are held at once than ever before. A slot that is not in use holds a
// moved-from (empty) element, never a stale owner.
#pragma once

#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

#include "TrackableContainer.h"

template <class T>
class RingBuffer {
 public:
  explicit RingBuffer(const char* tag) : m_slots(TrackableContainer<T>(tag)) {}

  size_t size() const { return m_count; }
  bool empty() const { return m_count == 0; }
  // Position 0 is the oldest element. `position` < size().
  T& operator[](size_t position) { return m_slots[(m_head + position) % m_slots.size()]; }
  const T& operator[](size_t position) const { return m_slots[(m_head + position) % m_slots.size()]; }
  T& front() { return (*this)[0]; }
  const T& front() const { return (*this)[0]; }
  T& back() { return (*this)[m_count - 1]; }
  const T& back() const { return (*this)[m_count - 1]; }

  // Throws std::bad_alloc when the storage must grow and cannot; the buffer
  // is then unchanged and `value` still holds its element.
  void push_back(T&& value) {
    if (m_count == m_slots.size()) Grow();
    (*this)[m_count] = std::move(value);
    ++m_count;
  }

  T take_front() {
    T value = std::move(front());
    m_head = (m_head + 1) % m_slots.size();
    --m_count;
    return value;
  }

  T take_back() {
    T value = std::move(back());
    --m_count;
    return value;
  }

 private:
  void Grow() {
    std::vector<T, TrackableContainer<T>> bigger(std::max<size_t>(8, m_slots.size() * 2), m_slots.get_allocator());
    for (size_t i = 0; i < m_count; ++i) bigger[i] = std::move((*this)[i]);
    m_slots.swap(bigger);
    m_head = 0;
  }

  std::vector<T, TrackableContainer<T>> m_slots;
  size_t m_head = 0;   // slot of the oldest element
  size_t m_count = 0;  // elements held
};
