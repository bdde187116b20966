// Helpers shared by the fuzz targets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "ShapedStreams.h"

namespace fuzz {

// Reads both ends of a range a caller was handed, so that a range reaching
// past its buffer is an out-of-bounds read under AddressSanitizer. The ends
// suffice: every range handed out lies in one contiguous block.
inline volatile unsigned char g_touched;
inline void Touch(const unsigned char* bytes, size_t size) {
  if (size == 0) return;
  g_touched = bytes[0];
  g_touched = bytes[size - 1];
}

using vptest::TricklingStream;  // short reads, as of a stream still downloading

// libFuzzer's memory limits, added to the command line unless it sets them:
// an input that makes the module allocate gigabytes is an out-of-memory
// finding, never a run that merely passes on a machine with enough memory.
// Call from LLVMFuzzerInitialize, which runs before the flags are read.
inline void KeepMemoryLimits(int* argc, char*** argv) {
  static char rssLimit[] = "-rss_limit_mb=2048";
  static char mallocLimit[] = "-malloc_limit_mb=1024";
  static std::vector<char*> args;
  args.assign(*argv, *argv + *argc);
  auto given = [&](const char* flag) {
    for (int i = 1; i < *argc; ++i)
      if (std::strncmp((*argv)[i], flag, std::strlen(flag)) == 0) return true;
    return false;
  };
  if (!given("-rss_limit_mb=")) args.push_back(rssLimit);
  if (!given("-malloc_limit_mb=")) args.push_back(mallocLimit);
  *argc = static_cast<int>(args.size());
  args.push_back(nullptr);
  *argv = args.data();
}

}  // namespace fuzz
