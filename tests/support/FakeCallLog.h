// One ordered log of calls made on the fakes, shared by all of them, so a
// test can check the order in which an owner tore its parts down. Safe from
// any thread: teardown may run off the test's thread.
#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace vptest {

class CallLog {
 public:
  static void Add(std::string entry) {
    State& state = Get();
    std::lock_guard<std::mutex> lock(state.mutex);
    state.entries.push_back(std::move(entry));
  }
  static std::vector<std::string> Entries() {
    State& state = Get();
    std::lock_guard<std::mutex> lock(state.mutex);
    return state.entries;
  }
  static void Clear() {
    State& state = Get();
    std::lock_guard<std::mutex> lock(state.mutex);
    state.entries.clear();
  }

 private:
  struct State {
    std::mutex mutex;
    std::vector<std::string> entries;  // guarded by mutex
  };
  static State& Get() {
    static State state;
    return state;
  }
};

}  // namespace vptest
