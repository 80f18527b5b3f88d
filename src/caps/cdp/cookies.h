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

#include "caps/cdp/guard_lock.h"
#include "caps/cdp/guard_types.h"
#include "caps/cdp/rooms.h"
#include "json/value.h"
#include "protect/origins.h"

namespace zelk::caps::cdp {

// A site (scheme://host) on a protected origin or cookie domain.
[[nodiscard]] bool SiteProtected(const protect::Origins& o, std::string_view site);
// A cookie whose domain or partition key's top-level site is protected.
[[nodiscard]] bool CookieProtected(const protect::Origins& o, const json::Value* cookie);

class Cookies {
 public:
  explicit Cookies(Rooms& r) : r_(r) {}
  Cookies(const Cookies&) = delete;
  Cookies& operator=(const Cookies&) = delete;

  // The refusal of a cookie or permission command; "" for any other
  // command, or one that reaches nothing protected.
  [[nodiscard]] std::string Rule(const Command& c) const ZELK_REQUIRES(kGuardLock);
  // The refusal of one cookie the page names to set or delete, or "".
  [[nodiscard]] std::string ParamReason(const json::Value& cookie) const ZELK_REQUIRES(kGuardLock);
  // Drops the protected cookies from an answer's "cookies" list.
  void FilterAnswer(json::Value& result) const;

 private:
  Rooms& r_;
};

}  // namespace zelk::caps::cdp
