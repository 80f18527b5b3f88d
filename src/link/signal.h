// A one-shot signal (closed once, never reopened) and waits over several of
// them, built on std::stop_source so that base::Context tokens mix in freely.
#pragma once

#include <chrono>
#include <initializer_list>
#include <optional>
#include <stop_token>

namespace zelk::link {

// Thread-safety: every operation is safe from any thread.
class Signal {
 public:
  // Closes the signal; later calls do nothing.
  void Close() { src_.request_stop(); }
  bool Closed() const { return src_.stop_requested(); }
  // Stopped exactly when the signal is closed.
  std::stop_token Token() const { return src_.get_token(); }
  // Blocks until closed.
  void Wait() const;

 private:
  std::stop_source src_;
};

// Blocks until one of `tokens` is stopped or `deadline` passes. Returns the
// index of the first stopped token (in list order), or -1 at the deadline.
int WaitAny(std::initializer_list<std::stop_token> tokens,
            std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

}  // namespace zelk::link
