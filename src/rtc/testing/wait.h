// Waiting in the package's tests: for a condition, up to a deadline, so that
// a test that expects something fails instead of hanging.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace zelk::rtc::testing {

// Polls `pred` until it holds or `timeout` has passed; whether it held.
inline bool WaitFor(const std::function<bool()>& pred,
                    std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace zelk::rtc::testing
