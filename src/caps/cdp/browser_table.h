// The browser-message guard as one table: every rule a message from the
// browser passes, in the order they run. A rule either leaves the message
// to the next rule or decides it with a verdict (what reaches the page,
// what is sent to the browser, what is held); a message no rule decides
// reaches the page as it is. Where a rule's own logic lives is named in its
// row.
//
// Thread-safety: rules run under the guard's lock (guard_lock.h).
#pragma once

#include <optional>
#include <span>
#include <string_view>

#include "caps/cdp/guard_types.h"

namespace zelk::caps::cdp {

class Guard;

struct BrowserRule {
  std::string_view name;
  // Empty: on to the next rule.
  std::optional<BrowserVerdict> (*judge)(Guard& g, const Message& m, std::string_view raw);
};

// Every rule, in the order they run.
[[nodiscard]] std::span<const BrowserRule> BrowserRules();

}  // namespace zelk::caps::cdp
