// The command guard as one table: every rule a page command passes, in the
// order they run. Each rule answers with a verdict; the first that does not
// allow the command decides it, and a command every rule allows goes to the
// browser. Where a rule's own logic lives is named in its row.
//
// Thread-safety: rules run under the guard's lock (guard_lock.h).
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/signal.h"
#include "caps/cdp/guard_lock.h"
#include "caps/cdp/guard_types.h"
#include "caps/cdp/rooms.h"

namespace zelk::caps::cdp {

class Guard;

// What one rule says of a command.
struct Verdict {
  enum class Kind : std::uint8_t {
    kAllow,    // on to the next rule
    kRefuse,   // the page gets a refusal with `text` as its reason
    kHold,     // judged again later: once `wait` fires, or (null) once the
               // page's history was read
    kRewrite,  // the page gets `text` as the answer; nothing is sent
  };
  Kind kind = Kind::kAllow;
  std::string text;
  std::shared_ptr<base::Signal> wait;

  [[nodiscard]] static Verdict Allow() { return {}; }
  [[nodiscard]] static Verdict Refuse(std::string reason) { return {Kind::kRefuse, std::move(reason), nullptr}; }
  [[nodiscard]] static Verdict Hold(std::shared_ptr<base::Signal> wait) { return {Kind::kHold, {}, std::move(wait)}; }
  [[nodiscard]] static Verdict Rewrite(std::string answer) { return {Kind::kRewrite, std::move(answer), nullptr}; }
  // A refusal when `reason` is not empty; for rules written as a reason.
  [[nodiscard]] static Verdict RefuseIf(std::string reason) {
    return reason.empty() ? Allow() : Refuse(std::move(reason));
  }
  [[nodiscard]] bool Allows() const { return kind == Kind::kAllow; }
};

// A command under judgement.
struct Judging {
  const Command& c;
  // A Page.navigateToHistoryEntry judged again after its history was read.
  bool historyRead = false;
};

struct CommandRule {
  std::string_view name;
  Verdict (*judge)(Guard& g, const Judging& j);
  // Whether a refusal is logged (the rules after the checks are the page's
  // ordinary traffic and stay quiet).
  bool logRefusal = true;
};

// Every rule, in the order they run.
[[nodiscard]] std::span<const CommandRule> CommandRules();

// Runs every rule over the command, in order: the reply for the page,
// what waits, or the command admitted and its bytes for the browser.
// `historyRead` as in Judging.
CommandResult JudgeCommand(Rooms& rooms, const Command& c, bool historyRead) ZELK_REQUIRES(kGuardLock);
// Records what the answer to a command every rule allowed will need; gives
// its bytes for the browser.
std::string AdmitCommand(Rooms& rooms, const Command& c) ZELK_REQUIRES(kGuardLock);

}  // namespace zelk::caps::cdp
