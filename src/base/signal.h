// Signal: an event that happens once ("closed") and is never undone, and
// waits over several of them.
//
//   Signal done;
//   worker: ... done.Close();
//   waiter: if (!done.Wait(ctx)) return ctx.Err();
//   loop task: co_await loop::WaitAny({done.Token(), ctx.StopToken()});
//
// Built on std::stop_source, so signals and Context stop tokens mix in one
// wait. Close runs the std::stop_callbacks registered on Token() on the
// closing thread: an owner closes its signals after releasing its own lock,
// so that no callback ever runs under it.
//
// Thread-safety: every operation is safe from any thread at the same time.
// Not copyable; share it by reference or shared_ptr.
#pragma once

#include <chrono>
#include <initializer_list>
#include <optional>
#include <stop_token>

#include "base/context.h"

namespace zelk::base {

class Signal {
 public:
  Signal() = default;
  Signal(const Signal&) = delete;
  Signal& operator=(const Signal&) = delete;

  // Closes the signal and wakes every waiter. Later calls do nothing.
  void Close() { src_.request_stop(); }
  // True once Close has been called.
  bool Closed() const { return src_.stop_requested(); }
  // Stopped exactly when the signal is closed.
  std::stop_token Token() const { return src_.get_token(); }
  // Blocks until closed.
  void Wait() const;
  // Waits until the signal is closed (true) or ctx is done (false). A signal
  // that is already closed returns true even when ctx is done.
  bool Wait(const Context& ctx) const;

 private:
  std::stop_source src_;
};

// Blocks until one of `tokens` is stopped or `deadline` passes. Returns the
// index of the first stopped token (in list order), or -1 at the deadline.
// For threads outside the loop; loop tasks use loop::WaitAny.
int WaitAny(std::initializer_list<std::stop_token> tokens,
            std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

}  // namespace zelk::base
