// Which connections of a local server are served when more arrive than it
// serves at once: a connection is idle until it has sent its request and
// busy while it is answered; at the limit, the oldest idle connection gives
// way to the newcomer, and only when every connection is busy is the
// newcomer turned away. A client that merely holds connections open can
// then never shut out one that asks, while the number of connections stays
// bounded (by twice the limit, counting those told to give way that have
// not yet ended).
//
//   Admission adm(32);
//   std::shared_ptr<Admission::Slot> evict;
//   auto slot = adm.Admit(evict);     // nullptr: turn the newcomer away
//   if (evict) close evict's connection (outside any lock)
//   ... request read ... if (!adm.Busy(slot)) drop it: it was told to go
//   ... at the connection's end: adm.Done(slot)
//
// Thread-safety: all operations are safe from any thread; none calls out.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace zelk::ctl {

class Admission {
 public:
  struct Slot {
    // What the caller needs to close the connection, set right after
    // Admit (before the next Admit); Admission never calls it.
    std::function<void()> kick;

   private:
    friend class Admission;
    // Under the Admission's lock.
    bool idle = true;
    bool kicked = false;
  };

  explicit Admission(int limit) : limit_(limit) {}

  // Admits a new connection: its slot, or nullptr when every connection is
  // busy. When an idle one must give way, `evict` is set to it; the caller
  // closes that connection. A newcomer whose request is already there
  // (`asked`) is busy from the start.
  std::shared_ptr<Slot> Admit(std::shared_ptr<Slot>& evict, bool asked = false);
  // The connection has its request: busy from now on. False when it was
  // already told to give way (it is then dropped unanswered).
  bool Busy(const std::shared_ptr<Slot>& slot);
  // The connection has ended.
  void Done(const std::shared_ptr<Slot>& slot);

  // Connections admitted and not yet done.
  int Count() const;

 private:
  const int limit_;
  mutable base::Mutex mu_;
  int conns_ ZELK_GUARDED_BY(mu_) = 0;
  int kicked_ ZELK_GUARDED_BY(mu_) = 0;                           // told to give way, not yet done
  std::vector<std::shared_ptr<Slot>> idle_ ZELK_GUARDED_BY(mu_);  // oldest first
};

}  // namespace zelk::ctl
