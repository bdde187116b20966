// Pushes made on the test's own thread must never block it: a fake that
// pushes into a real queue first waits a bounded time for room (another
// thread may be taking frames out) and otherwise fails the test and drops
// the frame. A full queue nobody empties is a fault of the code under test
// (a seek that flushed nothing, a consumer that never woke), not a hang.
#pragma once

#include <chrono>

#include <gtest/gtest.h>

#include "TestUtil.h"

namespace vptest {

// True when a push into `queue` returns at once: the queue has room, or is
// finished (a push then discards the frame). `what` names the queue.
template <class Queue>
bool HasRoom(Queue& queue, const char* what) {
  constexpr std::chrono::seconds kBound(2);
  if (WaitUntil([&] { return queue.IsFinished() || !queue.IsFull(); }, kBound)) return true;
  ADD_FAILURE() << what << " stayed full for " << kBound.count()
                << " s: pushing into it would block the test (was it not flushed?)";
  return false;
}

}  // namespace vptest
