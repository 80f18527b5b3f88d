// The verification proof observer: turns the provider client's stream of
// peer verifications into at most five ordered, content-free reports: the
// first acceptance of each lane at once, the first refusal of each lane and
// one completion report at close. The client verifies around every record,
// so thousands of verifications may pass through it.
//
// Thread-safety: every operation is safe from any thread; one lock guards
// the state, and the report queue is only offered to, never waited on,
// under it. Nothing here blocks.
#pragma once

#include <array>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "loop/task.h"
#include "loop/wait.h"

namespace zelk::caps::screen {

// The checks one proof verification made; nullopt for a check not made.
struct ProofChecks {
  std::optional<bool> TokenMatched;
  std::optional<bool> PIDAgreed;
  std::optional<bool> UIDAgreed;
};

struct ProofReport {
  ProofChecks Checks;
  int64_t Seq = 0;
  std::string Stage;    // "check" or "complete"
  std::string Lane;     // left out when empty
  std::string Outcome;  // left out when empty
  bool Lost = false;
};
// {"tokenMatched":..,"pidAgreed":..,"uidAgreed":..,"schema":1,
// "event":"native-screen-verification","seq":..,"stage":..[,"lane"][,"outcome"],"lost":..}
std::string EncodeProofReport(const ProofReport& r);

class ProofObserver : public std::enable_shared_from_this<ProofObserver> {
 public:
  static constexpr size_t kQueue = 5;

  // Called once when a verification ends: the lane, the checks (none when
  // no answer was taken) and whether it succeeded.
  using ReportFunc = std::function<void(std::string_view lane, std::optional<ProofChecks> checks, bool ok)>;

  // Marks a verification begun; the function it gives reports its end. A
  // closed observer gives a function that does nothing.
  ReportFunc Begin();
  // Records that a verification's answer was not taken in time.
  void Lose();
  // Emits the held refusals (safety, then frames) and the completion
  // report, then closes the queue. Runs once.
  void Close();

  // The next report; nullopt once the queue is closed and drained. For one
  // reader; `stop` ends the wait (nullopt) too.
  loop::Task<std::optional<ProofReport>> Next(std::stop_token stop = {});
  // Without waiting: the next report if one is queued, and whether the
  // queue is closed and drained.
  std::optional<ProofReport> TryNext(bool& finished);

 private:
  void recordLocked(std::string_view lane, const std::optional<ProofChecks>& checks, bool ok) ZELK_REQUIRES(mu_);
  void emitLocked(ProofReport r) ZELK_REQUIRES(mu_);

  base::Mutex mu_;
  std::deque<ProofReport> reports_ ZELK_GUARDED_BY(mu_);
  bool queueClosed_ ZELK_GUARDED_BY(mu_) = false;
  // safety refused, safety accepted, frames refused, frames accepted
  std::array<bool, 4> seen_ ZELK_GUARDED_BY(mu_){};
  std::array<std::optional<ProofReport>, 2> pending_ ZELK_GUARDED_BY(mu_);  // safety, frames
  int active_ ZELK_GUARDED_BY(mu_) = 0;
  int64_t seq_ ZELK_GUARDED_BY(mu_) = 0;
  bool closed_ ZELK_GUARDED_BY(mu_) = false;
  bool lost_ ZELK_GUARDED_BY(mu_) = false;
  std::vector<std::shared_ptr<loop::Waker>> waiters_ ZELK_GUARDED_BY(mu_);
};

}  // namespace zelk::caps::screen
