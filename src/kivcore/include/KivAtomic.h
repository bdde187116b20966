// A 32-bit cell shared between threads without a lock: flags and indices
// written by one thread and read by another. Loads and stores are full fences.
#pragma once

#include <atomic>
#include <cstdint>

class KivAtomic32 {
 public:
  explicit KivAtomic32(int32_t value = 0) : m_value(value) {}
  int32_t Load() const { return m_value.load(std::memory_order_seq_cst); }
  void Store(int32_t value) { m_value.store(value, std::memory_order_seq_cst); }
  int32_t Exchange(int32_t value) { return m_value.exchange(value, std::memory_order_seq_cst); }

 private:
  std::atomic<int32_t> m_value;
};
