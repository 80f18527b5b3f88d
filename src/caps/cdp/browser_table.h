// The browser-message guard as one table: every rule a message from the
// browser passes, in the order they run. A rule either leaves the message
// to the next rule or decides it with a verdict (what reaches the page,
// what is sent to the browser, what is held); a message no rule decides
// reaches the page as it is. Where a rule's own logic lives is named in its
// row.
//
// Thread-safety: rules run under the guard's lock (guard_lock.h).
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "caps/cdp/guard_lock.h"
#include "caps/cdp/guard_types.h"
#include "caps/cdp/rooms.h"
#include "json/value.h"

namespace zelk::caps::cdp {

class Guard;

struct BrowserRule {
  std::string_view name;
  // Empty: on to the next rule.
  std::optional<BrowserVerdict> (*judge)(Guard& g, const Message& m, std::string_view raw);
};

// Every rule, in the order they run.
[[nodiscard]] std::span<const BrowserRule> BrowserRules();

// The event table (guard_browser.cc): the handler of every event method
// that has one.
[[nodiscard]] const std::map<std::string, EventHandler, std::less<>>& EventHandlers();

// The logic of the rows for answers and the relay's own session's events
// (guard_browser.cc).
// An answer to a page command or an own command: what its kind of command
// needs done to it before the page sees it.
[[nodiscard]] BrowserVerdict BrowserAnswer(Rooms& rooms, const Message& m, std::string_view raw)
    ZELK_REQUIRES(kGuardLock);
[[nodiscard]] BrowserVerdict BrowserResponse(Rooms& rooms, const Message& m, std::string_view raw)
    ZELK_REQUIRES(kGuardLock);
// Target events on the relay's own browser session.
[[nodiscard]] BrowserVerdict RelayEvent(Rooms& rooms, const Message& m) ZELK_REQUIRES(kGuardLock);
// Observes the target of a target-info object and redacts it in place;
// gives commands for the browser.
std::vector<std::string> ObserveInfo(Rooms& rooms, const json::Value* value) ZELK_REQUIRES(kGuardLock);
// Redacts the URL and title of a protected target's info; reports whether
// it did.
bool RedactInfo(const GuardCore& core, const Targets& targets, json::Value* object, const TargetInfo& t)
    ZELK_REQUIRES(kGuardLock);
// Anything below `v` names a protected origin or storage key (or lies too
// deep to tell).
[[nodiscard]] bool EventProtected(Rooms& rooms, const json::Value& v, int depth) ZELK_REQUIRES(kGuardLock);

}  // namespace zelk::caps::cdp
