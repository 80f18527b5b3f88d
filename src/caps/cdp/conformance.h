// History conformance: a target's history may bring back a protected
// document (back, forward, or a reload of such an entry), so each
// navigation guard keeps a history lock and the entries known to lead to a
// protected document, and a new page's guard is ready only once its history,
// target info and, when those fall short, its main frame prove it clean or
// lock it. The lock and the entries live in the navigation guard's record
// (NavGuard); this part reads and files them.
//
// Thread-safety: under the guard's lock (guard_lock.h), except the two
// readings of an answer, which use only the origins.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "caps/cdp/guard_lock.h"
#include "caps/cdp/guard_types.h"
#include "json/value.h"

namespace zelk::caps::cdp {

class GuardCore;
class Sessions;
class NavGuards;
class NavTable;
class Calls;

class History {
 public:
  // The parts this one reads, and no others.
  // The history checks run as own calls on a page's navigation guard.
  struct Reads {
    const GuardCore& core;     // origins, log, the relay session
    const Sessions& sessions;  // Find
    const NavGuards& navs;     // OfPageSession
    const NavTable& navTable;  // Current
    Calls& calls;              // Callback: the history read
  };
  explicit History(Reads r) : r_(r) {}
  History(const History&) = delete;
  History& operator=(const History&) = delete;

  // How a page's first check is tried again later (the relay arms a timer);
  // empty: the check locks the history and settles instead.
  void SetRetry(std::function<void(const std::shared_ptr<NavGuard>&)> schedule) ZELK_REQUIRES(kGuardLock) {
    schedule_ = std::move(schedule);
  }

  // --- Command rules ---------------------------------------------------------
  // What a history-locked page may still send; "" allows.
  [[nodiscard]] std::string Rule(const Command& c) const ZELK_REQUIRES(kGuardLock);
  // The reason remembered for the entry a Page.navigateToHistoryEntry names
  // on a history-locked target; "" when none is known.
  [[nodiscard]] std::string EntryRefusal(const Command& c) const ZELK_REQUIRES(kGuardLock);

  // --- Evidence --------------------------------------------------------------
  // Reads a Page.getNavigationHistory answer.
  [[nodiscard]] HistoryState Status(const Message& answer) const;
  [[nodiscard]] HistoryState Status(const json::Value* result) const;
  // Reads a Page.getFrameTree answer about the target's main frame.
  [[nodiscard]] HistoryState InitialFrame(const std::string& target, const Message& answer) const;
  // Files the protected entries of a Page.getNavigationHistory result (null
  // for an error or an undecodable answer) and locks the history when any.
  void Remember(NavGuard* nt, const json::Value* result) ZELK_REQUIRES(kGuardLock);
  void Remember(NavGuard* nt, const Message& answer) ZELK_REQUIRES(kGuardLock);

  // --- A page's first check --------------------------------------------------
  // The answer of its first history read: the next step's command.
  std::vector<std::string> Initial(const std::shared_ptr<NavGuard>& nt, const Message& answer)
      ZELK_REQUIRES(kGuardLock);
  // The retry of the first check: a command, or none.
  std::optional<std::string> Retry(const std::shared_ptr<NavGuard>& nt) ZELK_REQUIRES(kGuardLock);

 private:
  // Asks for a retry of the first check; without a way to, locks and
  // settles.
  std::vector<std::string> Defer(const std::shared_ptr<NavGuard>& nt) ZELK_REQUIRES(kGuardLock);
  std::vector<std::string> InitialInfo(const std::shared_ptr<NavGuard>& nt, HistoryState history, const Message& answer)
      ZELK_REQUIRES(kGuardLock);
  std::vector<std::string> InitialFrameStep(const std::shared_ptr<NavGuard>& nt, const Message& answer)
      ZELK_REQUIRES(kGuardLock);
  std::vector<std::string> InitialSecondHistory(const std::shared_ptr<NavGuard>& nt, const Message& answer)
      ZELK_REQUIRES(kGuardLock);

  Reads r_;
  std::function<void(const std::shared_ptr<NavGuard>&)> schedule_ ZELK_GUARDED_BY(kGuardLock);
};

}  // namespace zelk::caps::cdp
