// Signal: an event that happens once ("closed") and is never undone.
//
//   Signal done;
//   worker: ... done.Close();
//   waiter: if (!done.Wait(ctx)) return ctx.Err();
//
// Thread-safety: all operations may be called from any thread at the same
// time. Not copyable; share it by reference or shared_ptr.
#pragma once

#include <condition_variable>
#include <mutex>

#include "base/context.h"

namespace zelk::base {

class Signal {
 public:
  Signal() = default;
  Signal(const Signal&) = delete;
  Signal& operator=(const Signal&) = delete;

  // Closes the signal and wakes every waiter. Later calls do nothing.
  void Close();
  // True once Close has been called.
  bool Closed() const;
  // Waits until the signal is closed (true) or ctx is done (false). A signal
  // that is already closed returns true even when ctx is done.
  bool Wait(const Context& ctx) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable_any cv_;
  bool closed_ = false;
};

}  // namespace zelk::base
