// Waiting in tests for what another thread makes true.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

#include "base/clock.h"

namespace marlix::testing {

// Polls `pred` every few milliseconds until it holds (true) or `timeout` passes (false).
// Generous timeouts cost nothing when the condition comes quickly, and keep a loaded
// machine from failing a test that is only slow.
inline bool Eventually(const std::function<bool()>& pred,
                       Duration timeout = std::chrono::seconds(10)) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace marlix::testing
