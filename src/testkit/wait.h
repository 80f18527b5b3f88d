// Waiting in tests: for a condition, up to a deadline, never for a fixed
// time.
//
//   ASSERT_TRUE(testkit::WaitUntil([&] { return conn->Closed(); }, "the connection to close"));
//   EXPECT_TRUE(testkit::WaitUntil([&] { return seen.load() == 3; }, 5s, "three messages"));
//
// A condition that takes a millisecond on a quiet machine can take seconds
// on one busy with builds and other test binaries, so the deadlines are
// generous; a test that meets its condition early still ends early. On a
// time-out the failure names what was waited for and how long; what the
// test saw last goes after it (ASSERT_TRUE(WaitUntil(...)) << seen).
//
// Thread-safety: call from test threads, never from a loop thread (it
// blocks); `cond` runs on the calling thread only.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

namespace zelk::testkit {

// How long a test waits by default for what should happen soon: far more
// than a loaded two-core machine needs, and still well inside a case's time
// limit.
inline constexpr std::chrono::seconds kWait{30};

// Calls `cond` until it returns true or `timeout` has passed (it is called
// once more at the end, so a condition met just then still counts). Polls
// often at first and less often later, so a quick condition is seen at once
// and a slow one costs little.
template <class Cond>
[[nodiscard]] ::testing::AssertionResult WaitUntil(Cond&& cond, std::chrono::steady_clock::duration timeout,
                                                   std::string_view what) {
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  const auto deadline = start + timeout;
  auto pause = std::chrono::microseconds(200);
  for (;;) {
    if (cond()) return ::testing::AssertionSuccess();
    auto now = Clock::now();
    if (now >= deadline) break;
    std::this_thread::sleep_for(std::min<Clock::duration>(pause, deadline - now));
    pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(20));
  }
  if (cond()) return ::testing::AssertionSuccess();
  auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  return ::testing::AssertionFailure() << "timed out after " << waited.count() << " ms waiting for " << what;
}

// As above, waiting up to kWait.
template <class Cond>
[[nodiscard]] ::testing::AssertionResult WaitUntil(Cond&& cond, std::string_view what) {
  return WaitUntil(std::forward<Cond>(cond), kWait, what);
}

// For what must not happen, where no event marks that it never will: calls
// `cond` through `window` and fails as soon as it is false. A loaded machine
// can only make such a check miss a fault, never fail a sound program; keep
// `window` short.
template <class Cond>
[[nodiscard]] ::testing::AssertionResult HoldsFor(Cond&& cond, std::chrono::steady_clock::duration window,
                                                  std::string_view what) {
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  const auto end = start + window;
  for (;;) {
    if (!cond()) {
      auto after = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
      return ::testing::AssertionFailure() << "after " << after.count() << " ms, no longer " << what;
    }
    auto now = Clock::now();
    if (now >= end) return ::testing::AssertionSuccess();
    std::this_thread::sleep_for(std::min<Clock::duration>(std::chrono::milliseconds(5), end - now));
  }
}

}  // namespace zelk::testkit
