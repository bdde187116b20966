// The process's peak resident size, for tests that bound what an input may
// cost. A peak only grows: a test compares it before and after its work, and
// the growth means something only in a process of its own (as CTest runs
// each test) and without sanitizers, whose shadow memory and quarantine
// dwarf what is measured.
#pragma once

#include <sys/resource.h>

#include <cstdint>
#include <optional>

namespace vptest {

// Empty under the sanitizers.
inline std::optional<uint64_t> PeakResidentBytes() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return std::nullopt;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
  return std::nullopt;
#endif
#endif
  struct rusage usage {};
  if (getrusage(RUSAGE_SELF, &usage) != 0) return std::nullopt;
  return static_cast<uint64_t>(usage.ru_maxrss) * 1024;  // kilobytes on Linux
}

}  // namespace vptest
