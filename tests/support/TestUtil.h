// Small helpers shared by the tests: bounded waits and test data paths.
#pragma once

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace vptest {

// Waits until `condition()` holds, looking again every millisecond, for at
// most `timeout`. Returns the last answer of the condition. Use this, never a
// bare sleep, wherever a test waits for another thread.
template <class Condition>
bool WaitUntil(Condition condition, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return condition();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

inline std::string CorpusPath(const std::string& name) { return std::string(VP_CORPUS_DIR) + "/" + name; }
inline std::string FixturePath(const std::string& name) { return std::string(VP_FIXTURE_DIR) + "/" + name; }

inline std::vector<unsigned char> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace vptest
