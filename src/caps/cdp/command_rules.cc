// What a command does, rather than where it is sent: the per-method rules,
// the destination rule for commands that load a URL, and the scan of a
// command's parameters for anything that names a protected origin, storage
// key, target, session, request or asset.
#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "caps/cdp/guard.h"
#include "caps/cdp/guard_tables.h"
#include "caps/cdp/json_util.h"
#include "protect/urls.h"

namespace zelk::caps::cdp {
namespace {

using internal::In;
using internal::Text;

// Domains whose commands act on one page.
constexpr std::array<std::string_view, 28> kPageScopedDomains = {"Page",
                                                                 "Runtime",
                                                                 "DOM",
                                                                 "DOMSnapshot",
                                                                 "DOMDebugger",
                                                                 "DOMStorage",
                                                                 "CSS",
                                                                 "Input",
                                                                 "Accessibility",
                                                                 "Emulation",
                                                                 "Overlay",
                                                                 "Debugger",
                                                                 "HeapProfiler",
                                                                 "Profiler",
                                                                 "Console",
                                                                 "Log",
                                                                 "LayerTree",
                                                                 "Animation",
                                                                 "Audits",
                                                                 "Media",
                                                                 "WebAudio",
                                                                 "Cast",
                                                                 "HeadlessExperimental",
                                                                 "IndexedDB",
                                                                 "CacheStorage",
                                                                 "ServiceWorker",
                                                                 "Performance",
                                                                 "Inspector"};
constexpr std::string_view kNeedsPage =
    "this command needs a page's session; attach to a tab with Target.attachToTarget and send it there";

constexpr std::string_view kFromWendle = "the response came from wendle's origin";
constexpr std::string_view kNotGuarded = "zelk can't keep wendle's origin out of this target";
constexpr std::string_view kTooDeep = "the parameters are nested too deeply for zelk to check them";

// Every object and every list is one level below its holder.
constexpr int kMaxScanDepth = 24;

constexpr std::string_view kLocalFiles =
    "the browser would read or write a file on this computer that the page names, so zelk doesn't allow it";

// Every object and every list below the parameters is one level; the ids
// are looked for as deep as the world scan looks.
constexpr int kMaxIdDepth = 24;

bool OriginKey(std::string_view k) {
  return In(k, {"url", "origin", "securityOrigin", "ownerOrigin", "issuerOrigin", "topLevelOrigin", "topLevelSite",
                "embeddedOrigin", "requestingOrigin", "scopeURL", "manifestId", "installUrlOrOrigin",
                "installUrlOrBundleUrl"});
}

bool PayloadKey(std::string_view k) {
  return In(k, {"arguments", "expression", "functionDeclaration", "value", "headers", "postData", "html", "source",
                "text", "data", "body"});
}

// A file: URL, also inside view-source:, blob: or filesystem: layers.
bool FileURL(std::string_view u) { return protect::Redact(u).starts_with("file:"); }

// The first execution-context id below `v` that is a number but not a plain
// integer; the keys the world scan reads, where it reads them.
std::string_view ContextIdMisspelt(const json::Value& v, int depth) {
  if (depth > kMaxIdDepth) return {};
  if (v.IsObject()) {
    for (const json::Member& m : v.Members()) {
      if ((m.key == "contextId" || m.key == "executionContextId") && m.value.IsNumber() &&
          !internal::PlainInteger(m.value)) {
        return m.key;
      }
      if (PayloadKey(m.key) && m.key != "arguments") continue;
      if (std::string_view k = ContextIdMisspelt(m.value, depth + 1); !k.empty()) return k;
    }
  } else if (v.IsArray()) {
    for (const json::Value& e : v.Items()) {
      if (std::string_view k = ContextIdMisspelt(e, depth + 1); !k.empty()) return k;
    }
  }
  return {};
}

}  // namespace

std::vector<std::string_view> DestinationParams(std::string_view m) {
  if (!InTable(kDestinationMethods, m)) return {};
  // The browser's protocol renamed the install location; either name loads.
  if (m == "PWA.install") return {"installUrlOrOrigin", "installUrlOrBundleUrl"};
  return {"url"};
}

std::string LocalFileReason(const Command& c) {
  const std::string& m = c.method;
  if (InTable(kLocalFileCommands, m)) {
    bool touches = true;
    if (m == "Browser.setDownloadBehavior" || m == "Page.setDownloadBehavior") {
      touches = c.Param("downloadPath") != nullptr;
    } else if (m == "Input.dispatchDragEvent") {
      const json::Value* data = c.Param("data");
      const json::Value* files = data != nullptr ? data->Find("files") : nullptr;
      touches = files != nullptr && !(files->IsArray() && files->Items().empty());
    }
    // The others exist to hand local files to a page, or to take the
    // user's choice of them from the user; nothing of them is worth keeping.
    if (touches) return std::string(kLocalFiles);
  }
  for (std::string_view param : DestinationParams(m)) {
    if (FileURL(c.Str(param))) return std::string(kLocalFiles);
  }
  return {};
}

std::string NumberSpellingReason(const Command& c) {
  if (!c.params) return {};
  std::string_view key;
  for (std::string_view k : {"entryId", "responseCode"}) {
    const json::Value* v = c.Param(k);
    if (v != nullptr && v->IsNumber() && !internal::PlainInteger(*v)) {
      key = k;
      break;
    }
  }
  if (key.empty()) key = ContextIdMisspelt(*c.params, 0);
  if (key.empty()) return {};
  return fmt::format("{} must be written as a plain integer, the one spelling zelk and the browser read alike", key);
}

bool Guard::OwnContextLocked(const std::string& ctx) const { return sessions_.OwnContext(ctx); }

std::string Guard::DestinationReasonLocked(const std::vector<std::string>& urls) const {
  for (const std::string& u : urls) {
    if (core_.o().URL(u)) return std::string(kOnProtectedOrigin);
  }
  for (const std::string& u : urls) {
    if (protect::Unparseable(u)) return core_.unparseable();
  }
  return {};
}

std::string Guard::DestinationRuleLocked(const Command& c) const {
  for (std::string_view param : DestinationParams(c.method)) {
    std::string u = c.Str(param);
    if (std::string r = DestinationReasonLocked({u}); !r.empty()) return r;
    if ((c.method == "Fetch.continueRequest" || c.method == "Network.continueInterceptedRequest") && !u.empty() &&
        (taint_.Tainted(c.session, u) || taint_.KnownRedirect(u))) {
      return "that URL redirects to wendle's origin";
    }
  }
  return {};
}

std::string Guard::RuleLocked(const Command& c) const {
  const std::string& m = c.method;
  if (m == "Target.exposeDevToolsProtocol") {
    return "Target.exposeDevToolsProtocol gives a page the whole browser, wendle included";
  }
  if (m == "Target.sendMessageToTarget")
    return "Target.sendMessageToTarget can't be checked; attach with flatten: true";
  if (m == "Tracing.start") return "Tracing.start records every tab, wendle's too";
  if (m == "Extensions.loadUnpacked") return "Extensions.loadUnpacked could load an extension into wendle's origin";
  if (m == "Page.captureSnapshot") {
    return "Page.captureSnapshot serialises every frame, error pages for wendle's URLs included";
  }
  if (m == "Page.navigate") {
    if (protect::Scheme(c.Str("url")) == "javascript") {
      return "Page.navigate to a javascript: URL runs script in the page; use Runtime.evaluate";
    }
    return {};
  }
  if (m == "Target.getTargetInfo") {
    std::shared_ptr<Target> t = TargetLocked(c.Str("targetId"));
    return t && protect::HiddenType(t->typ) ? std::string(kOnProtectedOrigin) : std::string();
  }
  if (m == "Fetch.enable") {
    if (sessions_.BrowserLevel(c.session)) {
      return "Fetch.enable on the browser intercepts wendle's requests too";
    }
    return {};
  }
  if (m == "Network.loadNetworkResource") {
    if (std::string r = DestinationRuleLocked(c); !r.empty()) return r;
    return "Network.loadNetworkResource follows redirects inside the browser, so it could load wendle's pages";
  }
  if (m == "Page.getResourceContent" || m == "Page.searchInResource") {
    std::string u = c.Str("url");
    if (protect::Unparseable(u)) return core_.unparseable();
    if (taint_.Tainted(c.session, u)) return std::string(kFromWendle);
    return {};
  }
  if (m == "IO.read") return bodies_.StreamRule(c);
  if (m == "Network.replayXHR") return bodies_.ReplayRule(c);
  return {};
}

std::string Guard::ScanLocked(const json::Value& v, const Command& c, const std::set<std::string>& leftOut,
                              int depth) const {
  if (v.IsObject() || v.IsArray()) {
    // What we cannot inspect could name anything: refuse it rather than
    // pass it unseen.
    if (depth > kMaxScanDepth) return v.Members().empty() && v.Items().empty() ? std::string() : std::string(kTooDeep);
  }
  if (v.IsObject()) {
    for (const json::Member& m : v.Members()) {
      if (leftOut.count(m.key) != 0 || PayloadKey(m.key)) continue;
      if (std::string r = ScanKeyLocked(m.key, m.value, c); !r.empty()) return r;
      if (std::string r = ScanLocked(m.value, c, leftOut, depth + 1); !r.empty()) return r;
    }
  } else if (v.IsArray()) {
    for (const json::Value& e : v.Items()) {
      if (std::string r = ScanLocked(e, c, leftOut, depth + 1); !r.empty()) return r;
    }
  }
  return {};
}

std::string Guard::ScanKeyLocked(std::string_view key, const json::Value& v, const Command& c) const {
  if (key == "urls") {
    for (const json::Value& u : v.Items()) {
      if (u.IsString() && core_.o().URL(u.GetString())) return std::string(kOnProtectedOrigin);
    }
    return {};
  }
  if (v.IsString()) return ScanStringLocked(key, v.GetString(), c);
  return {};
}

std::string Guard::ScanStringLocked(std::string_view key, const std::string& text, const Command& c) const {
  const std::string r(kOnProtectedOrigin);
  if (key == "topLevelSite" && SiteProtected(core_.o(), text)) return r;
  if (key == "styleSheetId" || key == "scriptId") {
    std::string asset = std::string(key == "styleSheetId" ? "sheet:" : "script:") + text;
    if (taint_.AssetHeld(c.session, asset)) return std::string(kFromWendle);
  }
  if ((OriginKey(key) && core_.o().URL(text)) || (key == "storageKey" && core_.o().StorageKey(text))) return r;
  if (key == "cacheId" && core_.o().StorageKey(std::string_view(text).substr(0, text.find('|')))) return r;
  if (key == "targetId" || key == "frameId" || key == "openerId") {
    std::shared_ptr<Target> t = TargetLocked(text);
    if (t && t->isProtected) return r;
    if (std::shared_ptr<NavGuard> nav = navs_.OfTarget(text)) {
      const std::optional<Confirmation>& conf = nav->confirmation;
      if (conf && (!conf->done || conf->failed)) {
        return conf->reason.empty() ? std::string(kNotGuarded) : fmt::format("{}: {}", kNotGuarded, conf->reason);
      }
    }
    return {};
  }
  if (key == "sessionId") {
    if (text == core_.RelaySession() || navs_.OfSession(text) != nullptr) return r;
    if (c.method != "Target.detachFromTarget" && SessionRefusedLocked(text)) return r;
  }
  if ((key == "versionId" || key == "registrationId") && targets_.WorkerProtected(text)) {
    return r;
  }
  if (key == "requestId" || key == "interceptionId") return RequestRuleLocked(text, c);
  return {};
}

std::string Guard::RequestRuleLocked(const std::string& request, const Command& c) const {
  if (FetchContinuation(c.method)) {
    if (net_.Handed(RequestKey{c.session, request}) == 0) {
      return "zelk didn't pass this paused request to the page, so it could be wendle's";
    }
    if (ClientMutation(c)) return clients_.Rule(c, request);
    return {};
  }
  if (net_.Marked(c.session, request)) return std::string(kFromWendle);
  return {};
}

std::string Guard::ScopeRuleLocked(const Command& c) const {
  std::string_view domain = std::string_view(c.method).substr(0, c.method.find('.'));
  if (std::find(kPageScopedDomains.begin(), kPageScopedDomains.end(), domain) == kPageScopedDomains.end()) return {};
  if (sessions_.BrowserLevel(c.session)) return std::string(kNeedsPage);
  return {};
}

}  // namespace zelk::caps::cdp
