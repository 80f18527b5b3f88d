/*
 * Decides whether one DevTools protocol command may go on, giving a refusal reason as a string or
 * "" to allow it. The per-method, destination, scope, local-file and number-spelling rules each
 * look at one command, and the rules taking Rooms also read the guard's shared state (targets,
 * sessions, navigation guards, taint, handed requests) under kGuardLock. The parameter scan walks
 * the JSON tree from ScanParams through scan, which hands each key and value to scanKey, then
 * scanString, then requestRule for request ids. Every rule returns at the first refusal it finds,
 * so member order decides which reason is reported.
 */
#include "caps/cdp/command_rules.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "caps/cdp/guard.h"
#include "caps/cdp/guard_tables.h"
#include "caps/cdp/json_util.h"
#include "caps/cdp/limits.h"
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
// ScopeRule returns this when a page-scoped domain arrives on a browser-level session.
constexpr std::string_view kNeedsPage =
    "this command needs a page's session; attach to a tab with Target.attachToTarget and send it there";

// Given when the taint record ties a URL, asset or request to wendle's origin.
constexpr std::string_view kFromWendle = "the response came from wendle's origin";
// Given when a target's navigation guard has a confirmation still pending or failed; scanString
// appends that confirmation's reason after a colon when it has one.
constexpr std::string_view kNotGuarded = "zelk can't keep wendle's origin out of this target";
// Returned by scan for a non-empty object or array past kMaxScanDepth.
constexpr std::string_view kTooDeep = "the parameters are nested too deeply for zelk to check them";

constexpr std::string_view kLocalFiles =
    "the browser would read or write a file on this computer that the page names, so zelk doesn't allow it";

// Keys whose string value scanString checks as a URL against the protected origins.
bool OriginKey(std::string_view k) {
  return In(k, {"url", "origin", "securityOrigin", "ownerOrigin", "issuerOrigin", "topLevelOrigin", "topLevelSite",
                "embeddedOrigin", "requestingOrigin", "scopeURL", "manifestId", "installUrlOrOrigin",
                "installUrlOrBundleUrl"});
}

// Values under these keys are skipped whole by the parameter scan, neither checked nor descended
// into; ContextIdMisspelt still descends into "arguments".
bool PayloadKey(std::string_view k) {
  return In(k, {"arguments", "expression", "functionDeclaration", "value", "headers", "postData", "html", "source",
                "text", "data", "body"});
}

// A file: URL, also inside view-source:, blob: or filesystem: layers.
bool FileURL(std::string_view u) { return protect::Redact(u).starts_with("file:"); }

// The first execution-context id below `v` that is a number but not a plain
// integer; the keys the world scan reads, where it reads them.
std::string_view ContextIdMisspelt(const json::Value& v, int depth) {
  // Below kMaxIdDepth nothing is reported, so a misspelt id nested deeper passes here.
  if (depth > kMaxIdDepth) return {};
  if (v.IsObject()) {
    for (const json::Member& m : v.Members()) {
      // Only number values are judged; a string-valued contextId is not reported.
      if ((m.key == "contextId" || m.key == "executionContextId") && m.value.IsNumber() &&
          !internal::PlainInteger(m.value)) {
        return m.key;
      }
      // Payload subtrees other than "arguments" are not searched for context ids.
      if (PayloadKey(m.key) && m.key != "arguments") continue;
      // The first misspelt key in member order wins and stops the walk.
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

// Methods outside kDestinationMethods have no destination parameter; the rest load from "url".
std::vector<std::string_view> DestinationParams(std::string_view m) {
  if (!InTable(kDestinationMethods, m)) return {};
  // The browser's protocol renamed the install location; either name loads.
  if (m == "PWA.install") return {"installUrlOrOrigin", "installUrlOrBundleUrl"};
  return {"url"};
}

// Commands in kLocalFileCommands are refused unless one of two refinements below shows they touch
// no file; any command whose destination is a file: URL is refused too.
std::string LocalFileReason(const Command& c) {
  const std::string& m = c.method;
  if (InTable(kLocalFileCommands, m)) {
    bool touches = true;
    // Download behavior touches the disk only when it names a downloadPath.
    if (m == "Browser.setDownloadBehavior" || m == "Page.setDownloadBehavior") {
      touches = c.Param("downloadPath") != nullptr;
    } else if (m == "Input.dispatchDragEvent") {
      const json::Value* data = c.Param("data");
      const json::Value* files = data != nullptr ? data->Find("files") : nullptr;
      // A drag touches files when data.files is present and not an empty array: "files": []
      // passes, while any other present value, array or not, is refused.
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
  // A command without params has nothing to misspell.
  if (!c.params) return {};
  std::string_view key;
  // The top-level entryId, then responseCode, are checked before the context-id walk, so either
  // wins over a nested contextId.
  for (std::string_view k : {"entryId", "responseCode"}) {
    const json::Value* v = c.Param(k);
    if (v != nullptr && v->IsNumber() && !internal::PlainInteger(*v)) {
      key = k;
      break;
    }
  }
  if (key.empty()) key = ContextIdMisspelt(*c.params, 0);
  if (key.empty()) return {};
  // For a nested contextId found by the walk the reason reads "contextId must be written as a
  // plain integer, ...".
  return fmt::format("{} must be written as a plain integer, the one spelling zelk and the browser read alike", key);
}

// All URLs are checked for a protected origin before any for parseability, so ["<unparseable>",
// "<protected>"] gets kOnProtectedOrigin, not the unparseable reason.
std::string DestinationReason(const GuardCore& core, const std::vector<std::string>& urls) {
  for (const std::string& u : urls) {
    if (core.o().URL(u)) return std::string(kOnProtectedOrigin);
  }
  for (const std::string& u : urls) {
    if (protect::Unparseable(u)) return core.unparseable();
  }
  return {};
}

// Each destination parameter is judged alone; for continuations a non-empty URL is also refused
// when the session's taint or a known redirect links it to wendle's origin.
std::string DestinationRule(Rooms& rooms, const Command& c) {
  for (std::string_view param : DestinationParams(c.method)) {
    std::string u = c.Str(param);
    if (std::string r = DestinationReason(rooms.core, {u}); !r.empty()) return r;
    if ((c.method == "Fetch.continueRequest" || c.method == "Network.continueInterceptedRequest") && !u.empty() &&
        (rooms.taint.Tainted(c.session, u) || rooms.taint.KnownRedirect(u))) {
      return "that URL redirects to wendle's origin";
    }
  }
  return {};
}

// Checks run in a fixed order and each listed method returns at its own branch, so later checks
// never see it.
std::string MethodRule(Rooms& rooms, const Command& c) {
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
    // Only the javascript scheme is refused; other navigations pass here and are left to
    // DestinationRule.
    if (protect::Scheme(c.Str("url")) == "javascript") {
      return "Page.navigate to a javascript: URL runs script in the page; use Runtime.evaluate";
    }
    return {};
  }
  if (m == "Target.getTargetInfo") {
    std::shared_ptr<Target> t = rooms.targets.Find(c.Str("targetId"));
    // An unknown targetId is allowed here; only a found target of a hidden type is refused.
    return t && protect::HiddenType(t->typ) ? std::string(kOnProtectedOrigin) : std::string();
  }
  if (m == "Fetch.enable") {
    // A command with no sessionId is browser-level, as the test's Fetch.enable case shows; on a
    // page's session it passes.
    if (rooms.sessions.BrowserLevel(c.session)) {
      return "Fetch.enable on the browser intercepts wendle's requests too";
    }
    return {};
  }
  if (m == "Network.loadNetworkResource") {
    // Always refused; a destination reason is preferred when there is one, else the general
    // redirect reason.
    if (std::string r = DestinationRule(rooms, c); !r.empty()) return r;
    return "Network.loadNetworkResource follows redirects inside the browser, so it could load wendle's pages";
  }
  if (m == "Page.getResourceContent" || m == "Page.searchInResource") {
    std::string u = c.Str("url");
    // An unparseable URL is refused before the taint lookup.
    if (protect::Unparseable(u)) return rooms.core.unparseable();
    if (rooms.taint.Tainted(c.session, u)) return std::string(kFromWendle);
    return {};
  }
  if (m == "IO.read") return rooms.bodies.StreamRule(c);
  if (m == "Network.replayXHR") return rooms.bodies.ReplayRule(c);
  return {};
}

namespace {

// Declared ahead because scan calls scanKey before its definition, and each declaration carries
// the lock requirement the analysis checks.
std::string scanKey(Rooms& rooms, std::string_view key, const json::Value& v, const Command& c)
    ZELK_REQUIRES(kGuardLock);
std::string scanString(Rooms& rooms, std::string_view key, const std::string& text, const Command& c)
    ZELK_REQUIRES(kGuardLock);
std::string requestRule(Rooms& rooms, const std::string& request, const Command& c) ZELK_REQUIRES(kGuardLock);
std::string scan(Rooms& rooms, const json::Value& v, const Command& c, const std::set<std::string>& leftOut, int depth)
    ZELK_REQUIRES(kGuardLock);

std::string scan(Rooms& rooms, const json::Value& v, const Command& c, const std::set<std::string>& leftOut,
                 int depth) {
  if (v.IsObject() || v.IsArray()) {
    // What we cannot inspect could name anything: refuse it rather than
    // pass it unseen.
    if (depth > kMaxScanDepth) return v.Members().empty() && v.Items().empty() ? std::string() : std::string(kTooDeep);
  }
  if (v.IsObject()) {
    for (const json::Member& m : v.Members()) {
      // Left-out and payload keys skip both the key check and the descent into their values.
      if (leftOut.count(m.key) != 0 || PayloadKey(m.key)) continue;
      // The key's own value is judged before its subtree, so a refusal for the key wins over one
      // deeper down.
      if (std::string r = scanKey(rooms, m.key, m.value, c); !r.empty()) return r;
      if (std::string r = scan(rooms, m.value, c, leftOut, depth + 1); !r.empty()) return r;
    }
  } else if (v.IsArray()) {
    // Array items carry no key, so a bare string in an array reaches scanString only through the
    // "urls" branch of scanKey.
    for (const json::Value& e : v.Items()) {
      if (std::string r = scan(rooms, e, c, leftOut, depth + 1); !r.empty()) return r;
    }
  }
  return {};
}

std::string scanKey(Rooms& rooms, std::string_view key, const json::Value& v, const Command& c) {
  // Every string item of "urls" is checked as a URL; non-string items are ignored.
  if (key == "urls") {
    for (const json::Value& u : v.Items()) {
      if (u.IsString() && rooms.core.o().URL(u.GetString())) return std::string(kOnProtectedOrigin);
    }
    return {};
  }
  if (v.IsString()) return scanString(rooms, key, v.GetString(), c);
  return {};
}

std::string scanString(Rooms& rooms, std::string_view key, const std::string& text, const Command& c) {
  const std::string r(kOnProtectedOrigin);
  // topLevelSite is judged as a site here and again as a URL below, as an OriginKey.
  if (key == "topLevelSite" && SiteProtected(rooms.core.o(), text)) return r;
  if (key == "styleSheetId" || key == "scriptId") {
    // Asset ids are keyed by kind, so styleSheetId "12" is looked up as "sheet:12" and scriptId
    // "12" as "script:12".
    std::string asset = std::string(key == "styleSheetId" ? "sheet:" : "script:") + text;
    if (rooms.taint.AssetHeld(c.session, asset)) return std::string(kFromWendle);
  }
  if ((OriginKey(key) && rooms.core.o().URL(text)) || (key == "storageKey" && rooms.core.o().StorageKey(text)))
    return r;
  // The storage key is the text before the first '|': "k|name" checks "k", and text with no '|' is
  // checked whole.
  if (key == "cacheId" && rooms.core.o().StorageKey(std::string_view(text).substr(0, text.find('|')))) return r;
  if (key == "targetId" || key == "frameId" || key == "openerId") {
    std::shared_ptr<Target> t = rooms.targets.Find(text);
    // Target, frame and opener ids return from this branch; a protected target wins over its
    // navigation guard.
    if (t && t->isProtected) return r;
    if (std::shared_ptr<NavGuard> nav = rooms.navTable.OfTarget(text)) {
      const std::optional<Confirmation>& conf = nav->confirmation;
      if (conf && (!conf->done || conf->failed)) {
        return conf->reason.empty() ? std::string(kNotGuarded) : fmt::format("{}: {}", kNotGuarded, conf->reason);
      }
    }
    return {};
  }
  if (key == "sessionId") {
    // The relay's own session and any session with a navigation guard are always refused.
    if (text == rooms.core.RelaySession() || rooms.navTable.OfSession(text) != nullptr) return r;
    // A refused session may still be detached from; every other use of it is refused.
    if (c.method != "Target.detachFromTarget" && rooms.sessions.Refused(text)) return r;
  }
  if ((key == "versionId" || key == "registrationId") && rooms.targets.WorkerProtected(text)) {
    return r;
  }
  // Request and interception ids are judged by requestRule against the command's session.
  if (key == "requestId" || key == "interceptionId") return requestRule(rooms, text, c);
  return {};
}

// Fetch continuations need the request to have been handed to the page (a count of 0 refuses),
// then the client-mutation rule if the command changes it; other methods are refused only for
// requests marked as wendle's.
std::string requestRule(Rooms& rooms, const std::string& request, const Command& c) {
  if (FetchContinuation(c.method)) {
    if (rooms.net.Handed(RequestKey{c.session, request}) == 0) {
      return "zelk didn't pass this paused request to the page, so it could be wendle's";
    }
    if (ClientMutation(c)) return rooms.clients.Rule(c, request);
    return {};
  }
  if (rooms.net.Marked(c.session, request)) return std::string(kFromWendle);
  return {};
}

}  // namespace

std::string ScanParams(Rooms& rooms, const Command& c, const std::set<std::string>& leftOut) {
  // No params means nothing to scan; the walk starts at depth 0.
  return c.params ? scan(rooms, *c.params, c, leftOut, 0) : std::string();
}

std::string ScopeRule(Rooms& rooms, const Command& c) {
  // The domain is the text before the first '.', e.g. "DOM.getDocument" gives "DOM"; a method
  // without a dot is taken whole.
  std::string_view domain = std::string_view(c.method).substr(0, c.method.find('.'));
  if (std::find(kPageScopedDomains.begin(), kPageScopedDomains.end(), domain) == kPageScopedDomains.end()) return {};
  if (rooms.sessions.BrowserLevel(c.session)) return std::string(kNeedsPage);
  return {};
}

}  // namespace zelk::caps::cdp
