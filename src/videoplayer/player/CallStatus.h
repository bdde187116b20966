// CallStatus: the result of a player operation that can fail with one of the
// host's standard exceptions. Kind 0 is success; kinds 1 to 11 pick the
// host's IndexError ... TypeError (in the host's order), any other non-zero
// kind its ValueError.
#pragma once

#include <cstdint>

struct CallStatus {
  enum Kind : int32_t {
    kOk = 0,
    kIndexError = 1,
    kKeyError = 2,
    kAssertionError = 3,
    kAttributeError = 4,
    kEofError = 5,
    kIOError = 6,
    kMemoryError = 7,
    kOSError = 8,
    kOverflowError = 9,
    kRuntimeError = 10,
    kTypeError = 11,
    kValueError = 12,
  };

  int32_t kind = kOk;
  const char* message = "";  // static text

  static CallStatus Ok() { return {}; }
  static CallStatus Error(Kind kind, const char* message) { return {kind, message}; }
  bool IsError() const { return kind != kOk; }
};
