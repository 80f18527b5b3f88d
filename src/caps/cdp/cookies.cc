#include "caps/cdp/cookies.h"

#include "caps/cdp/guard.h"
#include "caps/cdp/json_util.h"
#include "protect/urls.h"

namespace zelk::caps::cdp {
namespace {

using internal::Text;

constexpr std::string_view kCookies = "cookies on wendle's origin";

}  // namespace

bool SiteProtected(const protect::Origins& o, std::string_view site) {
  if (site.empty()) return false;
  return o.URL(site) || o.CookieDomain(protect::Host(site));
}

bool CookieProtected(const protect::Origins& o, const json::Value* cookie) {
  if (cookie == nullptr || !cookie->IsObject()) return false;
  if (o.CookieDomain(Text(cookie->Find("domain")))) return true;
  const json::Value* key = cookie->Find("partitionKey");
  if (key == nullptr) return false;
  if (key->IsString()) return SiteProtected(o, key->GetString());
  if (key->IsObject()) return SiteProtected(o, Text(key->Find("topLevelSite")));
  return false;
}

std::string Cookies::ParamReason(const json::Value& cookie) const {
  const protect::Origins& o = r_.core.o();
  if (CookieProtected(o, &cookie)) return std::string(kCookies);
  if (!Text(cookie.Find("domain")).empty()) return {};
  std::string u = Text(cookie.Find("url"));
  if (u.empty()) u = Text(cookie.Find("cookieUrl"));
  if (u.empty()) return {};
  if (o.URL(u) || o.CookieDomain(protect::Host(u))) return std::string(kCookies);
  if (protect::Unparseable(u)) return r_.core.unparseable();
  return {};
}

std::string Cookies::Rule(const Command& c) const {
  const std::string& m = c.method;
  const Sessions& sessions = r_.sessions;
  if (m == "Network.clearBrowserCookies") {
    std::shared_ptr<Target> t = sessions.TargetOf(c.session);
    return t && sessions.OwnContext(t->ctx) ? std::string() : std::string(kCookies);
  }
  if (m == "Storage.clearCookies") {
    return sessions.OwnContext(c.Str("browserContextId")) ? std::string() : std::string(kCookies);
  }
  if (m == "Browser.resetPermissions") {
    return sessions.OwnContext(c.Str("browserContextId")) ? std::string()
                                                          : "Browser.resetPermissions resets wendle's permissions too";
  }
  if (m == "Browser.setPermission" || m == "Browser.grantPermissions") {
    if (c.Param("origin") == nullptr && !sessions.OwnContext(c.Str("browserContextId"))) {
      return m + " without an origin reaches wendle's origin too";
    }
    return {};
  }
  if (m == "Network.setCookie" || m == "Network.deleteCookies" || m == "Page.deleteCookie") {
    return c.params ? ParamReason(*c.params) : std::string();
  }
  if (m == "Network.setCookies" || m == "Storage.setCookies") {
    if (const json::Value* cookies = c.Param("cookies")) {
      for (const json::Value& cookie : cookies->Items()) {
        if (std::string r = ParamReason(cookie); !r.empty()) return r;
      }
    }
    return {};
  }
  if (m == "Network.getCookies" || m == "Page.getCookies") {
    if (const json::Value* urls = c.Param("urls")) {
      for (const json::Value& u : urls->Items()) {
        if (u.IsString() && protect::Unparseable(u.GetString())) return r_.core.unparseable();
      }
    }
    return {};
  }
  return {};
}

void Cookies::FilterAnswer(json::Value& result) const {
  const json::Value* cookies = result.Find("cookies");
  json::Value kept = json::Value::Array();
  if (cookies == nullptr || cookies->IsNull()) {
    kept = json::Value::Null();
  } else {
    for (const json::Value& c : cookies->Items()) {
      if (!CookieProtected(r_.core.o(), &c)) kept.Push(c);
    }
  }
  result.Set("cookies", std::move(kept));
}

}  // namespace zelk::caps::cdp
