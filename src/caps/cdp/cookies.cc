/*
 * Decides whether cookie and permission commands reach a protected origin, and strips protected
 * cookies from the browser's answers. Rule picks a per-method rule. Single cookies and lists both
 * go through CookieParamReason, which tries CookieProtected first and then the cookie's URL.
 * Context-wide commands pass only for a browser context the page's sessions own. FilterAnswer
 * drops each cookie that CookieProtected flags.
 */
#include "caps/cdp/cookies.h"

#include "caps/cdp/guard.h"
#include "caps/cdp/json_util.h"
#include "protect/urls.h"

namespace zelk::caps::cdp {
namespace {

using internal::Text;

// Refusal texts returned by the rules below.
constexpr std::string_view kCookies = "cookies on wendle's origin";
constexpr std::string_view kResetPermissions = "Browser.resetPermissions resets wendle's permissions too";

}  // namespace

// An empty site is never protected. Otherwise the whole site is tried against the protected
// origins, then its host against the cookie domains.
bool SiteProtected(const protect::Origins& o, std::string_view site) {
  if (site.empty()) return false;
  return o.URL(site) || o.CookieDomain(protect::Host(site));
}

// A missing or non-object cookie is not protected. The domain is checked first. The partition key
// may be a site string or an object with topLevelSite; any other kind is treated as unprotected.
bool CookieProtected(const protect::Origins& o, const json::Value* cookie) {
  if (cookie == nullptr || !cookie->IsObject()) return false;
  if (o.CookieDomain(Text(cookie->Find("domain")))) return true;
  const json::Value* key = cookie->Find("partitionKey");
  if (key == nullptr) return false;
  if (key->IsString()) return SiteProtected(o, key->GetString());
  if (key->IsObject()) return SiteProtected(o, Text(key->Find("topLevelSite")));
  return false;
}

std::string Cookies::CookieParamReason(const json::Value& cookie) const {
  const protect::Origins& o = core_.o();
  if (CookieProtected(o, &cookie)) return std::string(kCookies);
  if (!Text(cookie.Find("domain")).empty()) return {};
  std::string u = Text(cookie.Find("url"));
  if (u.empty()) u = Text(cookie.Find("cookieUrl"));
  if (u.empty()) return {};
  if (o.URL(u) || o.CookieDomain(protect::Host(u))) return std::string(kCookies);
  if (protect::Unparseable(u)) return core_.unparseable();
  return {};
}

// "" for any method not listed, so other rules decide it.
std::string Cookies::Rule(const Command& c) const {
  const std::string& m = c.method;
  if (m == "Network.clearBrowserCookies") return ClearCookiesRule(c);
  if (m == "Storage.clearCookies") return ContextRule(c, kCookies);
  if (m == "Browser.resetPermissions") return ContextRule(c, kResetPermissions);
  if (m == "Browser.setPermission" || m == "Browser.grantPermissions") return AllOriginsRule(c);
  if (m == "Network.setCookie" || m == "Network.deleteCookies" || m == "Page.deleteCookie") return CookieRule(c);
  if (m == "Network.setCookies" || m == "Storage.setCookies") return CookiesRule(c);
  if (m == "Network.getCookies" || m == "Page.getCookies") return CookieURLsRule(c);
  return {};
}

// Refused when the session has no known target or its target's context is not one the page made.
std::string Cookies::ClearCookiesRule(const Command& c) const {
  std::shared_ptr<Target> t = sessions_.TargetOf(c.session);
  return t && sessions_.OwnContext(t->ctx) ? std::string() : std::string(kCookies);
}

std::string Cookies::ContextRule(const Command& c, std::string_view reason) const {
  return sessions_.OwnContext(c.Str("browserContextId")) ? std::string() : std::string(reason);
}

// An origin given in the parameters passes this rule; only an origin-less grant outside the page's
// own context is refused.
std::string Cookies::AllOriginsRule(const Command& c) const {
  if (c.Param("origin") == nullptr && !sessions_.OwnContext(c.Str("browserContextId"))) {
    return c.method + " without an origin reaches wendle's origin too";
  }
  return {};
}

// With no parameters there is no cookie to refuse.
std::string Cookies::CookieRule(const Command& c) const { return c.params ? CookieParamReason(*c.params) : std::string(); }

// The first refused cookie decides; a missing list passes.
std::string Cookies::CookiesRule(const Command& c) const {
  if (const json::Value* cookies = c.Param("cookies")) {
    for (const json::Value& cookie : cookies->Items()) {
      if (std::string r = CookieParamReason(cookie); !r.empty()) return r;
    }
  }
  return {};
}

// Protected URLs pass here: the parameter scan leaves "urls" out for these
// methods, and the answer's cookies are filtered.
std::string Cookies::CookieURLsRule(const Command& c) const {
  // Only URL strings that do not parse are refused; other items are skipped.
  if (const json::Value* urls = c.Param("urls")) {
    for (const json::Value& u : urls->Items()) {
      if (u.IsString() && protect::Unparseable(u.GetString())) return core_.unparseable();
    }
  }
  return {};
}

// An absent or null "cookies" is written back as null. Otherwise it becomes a new array of the
// unprotected cookies in their order.
void Cookies::FilterAnswer(json::Value& result) const {
  const json::Value* cookies = result.Find("cookies");
  json::Value kept = json::Value::Array();
  if (cookies == nullptr || cookies->IsNull()) {
    kept = json::Value::Null();
  } else {
    for (const json::Value& c : cookies->Items()) {
      if (!CookieProtected(core_.o(), &c)) kept.Push(c);
    }
  }
  result.Set("cookies", std::move(kept));
}

}  // namespace zelk::caps::cdp
