// Cookies and site data: the rules for the commands that read, set, delete
// or clear cookies and reset permissions, and the filter of the cookies the
// browser answers with. Cookies of a protected origin or cookie domain, or
// partitioned under a protected top-level site, never reach the page and
// cannot be changed by it; what clears a whole browser context is allowed
// only in a context the page made itself.
//
// Thread-safety: SiteProtected and CookieProtected are pure; the part runs
// under the guard's lock (guard_lock.h).
#pragma once

#include <string>
#include <string_view>

#include "caps/cdp/guard_core.h"
#include "caps/cdp/guard_lock.h"
#include "caps/cdp/guard_types.h"
#include "caps/cdp/sessions.h"
#include "json/value.h"
#include "protect/origins.h"

namespace zelk::caps::cdp {

// A site (scheme://host) on a protected origin or cookie domain.
[[nodiscard]] bool SiteProtected(const protect::Origins& o, std::string_view site);
// A cookie whose domain or partition key's top-level site is protected.
[[nodiscard]] bool CookieProtected(const protect::Origins& o, const json::Value* cookie);

class Cookies {
 public:
  // The rules read the origins and which sessions and browser contexts
  // are the page's.
  Cookies(const GuardCore& core, const Sessions& sessions) : core_(core), sessions_(sessions) {}
  Cookies(const Cookies&) = delete;
  Cookies& operator=(const Cookies&) = delete;

  // The refusal of a cookie or permission command by the rule of its
  // method below; "" for any other command, or one that reaches nothing
  // protected.
  [[nodiscard]] std::string Rule(const Command& c) const ZELK_REQUIRES(kGuardLock);

  // Network.clearBrowserCookies: only on a target of a browser context the
  // page made.
  [[nodiscard]] std::string ClearCookiesRule(const Command& c) const ZELK_REQUIRES(kGuardLock);
  // A command that acts on a whole browser context: only when
  // "browserContextId" names one the page made; else `reason`.
  [[nodiscard]] std::string ContextRule(const Command& c, std::string_view reason) const ZELK_REQUIRES(kGuardLock);
  // A permission command without an origin reaches every origin: only in a
  // browser context the page made.
  [[nodiscard]] std::string AllOriginsRule(const Command& c) const ZELK_REQUIRES(kGuardLock);
  // One cookie in the parameters; a list of them; the URLs a read names.
  [[nodiscard]] std::string CookieRule(const Command& c) const ZELK_REQUIRES(kGuardLock);
  [[nodiscard]] std::string CookiesRule(const Command& c) const ZELK_REQUIRES(kGuardLock);
  [[nodiscard]] std::string CookieURLsRule(const Command& c) const ZELK_REQUIRES(kGuardLock);
  // The refusal of one cookie the page names to set or delete, or "".
  [[nodiscard]] std::string CookieParamReason(const json::Value& cookie) const ZELK_REQUIRES(kGuardLock);
  // Drops the protected cookies from an answer's "cookies" list.
  void FilterAnswer(json::Value& result) const;

 private:
  const GuardCore& core_;
  const Sessions& sessions_;
};

}  // namespace zelk::caps::cdp
