/*
 * Enforces a restricted mode for pages whose browser will pause only document requests. FetchStep
 * notices the browser's documents-only refusal of Fetch.enable, retries with document-only
 * patterns and, if the browser confirms, marks the target's NavGuard documentsOnly and calls
 * Enter. From then on Rule limits commands to fixed allow lists and to the main frame's contexts,
 * Answer replies to some commands itself, and Strip edits others before they go on. ReadFrames,
 * RereadFrames and ExpireGates ask for Page.getFrameTree and lock a target's history when a frame
 * fails FramesClean, when the tree can't be read, or when no answer arrives before the gate's
 * deadline.
 */
#include "caps/cdp/documentsonly.h"

#include <fmt/format.h>

#include <array>

#include "caps/cdp/guard.h"
#include "caps/cdp/guard_tables.h"
#include "caps/cdp/json_util.h"
#include "json/parse.h"

namespace zelk::caps::cdp {
namespace {

using internal::DecodeObject;
using internal::EveryFrame;

// Page-session methods Rule lets through on a documents-only page; anything else gets
// kMeasuredOnly. Two entries face further checks in Rule: Fetch.enable must pass GuardFetch, and
// Network.setBypassServiceWorker must carry bypass:true.
constexpr std::array<std::string_view, 54> kDocumentsOnlyCommands = {"Page.enable",
                                                                     "Page.disable",
                                                                     "Page.setLifecycleEventsEnabled",
                                                                     "Page.navigate",
                                                                     "Page.reload",
                                                                     "Page.stopLoading",
                                                                     "Page.getNavigationHistory",
                                                                     "Page.navigateToHistoryEntry",
                                                                     "Page.getFrameTree",
                                                                     "Page.getLayoutMetrics",
                                                                     "Page.createIsolatedWorld",
                                                                     "Runtime.enable",
                                                                     "Runtime.disable",
                                                                     "Runtime.evaluate",
                                                                     "Runtime.callFunctionOn",
                                                                     "Runtime.getProperties",
                                                                     "Runtime.releaseObject",
                                                                     "Runtime.releaseObjectGroup",
                                                                     "Runtime.runIfWaitingForDebugger",
                                                                     "DOM.enable",
                                                                     "DOM.disable",
                                                                     "DOM.getDocument",
                                                                     "DOM.querySelector",
                                                                     "DOM.querySelectorAll",
                                                                     "DOM.describeNode",
                                                                     "DOM.resolveNode",
                                                                     "DOM.requestNode",
                                                                     "DOM.getBoxModel",
                                                                     "DOM.getContentQuads",
                                                                     "DOM.focus",
                                                                     "Accessibility.enable",
                                                                     "Accessibility.disable",
                                                                     "Accessibility.getFullAXTree",
                                                                     "Input.dispatchMouseEvent",
                                                                     "Input.dispatchKeyEvent",
                                                                     "Input.insertText",
                                                                     "Fetch.enable",
                                                                     "Fetch.disable",
                                                                     "Network.setBypassServiceWorker",
                                                                     "Network.enable",
                                                                     "Network.getCookies",
                                                                     "Network.getAllCookies",
                                                                     "Network.setCookie",
                                                                     "Network.setCookies",
                                                                     "Network.deleteCookies",
                                                                     "Log.enable",
                                                                     "Log.disable",
                                                                     "Security.enable",
                                                                     "Security.disable",
                                                                     "Performance.enable",
                                                                     "Performance.disable",
                                                                     "Inspector.enable",
                                                                     "Inspector.disable",
                                                                     "Browser.getWindowForTarget"};

// While the mode is on, these are the only methods allowed on sessions that aren't documents-only
// pages, including browser-level sessions.
constexpr std::array<std::string_view, 12> kDocumentsOnlyBrowserCommands = {
    "Browser.getVersion",        "Browser.getWindowForTarget", "Target.getTargets",     "Target.getTargetInfo",
    "Target.setDiscoverTargets", "Target.setAutoAttach",       "Target.attachToTarget", "Target.attachToBrowserTarget",
    "Target.detachFromTarget",   "Target.createTarget",        "Target.closeTarget",    "Target.activateTarget"};

// Parameter keys that can point at a frame or context; any present one must pass MainContext.
// MainContext never accepts executionContextName or pierce, so a command carrying either is always
// refused.
constexpr std::array<std::string_view, 6> kContextNamingKeys = {
    "frameId", "contextId", "uniqueContextId", "executionContextId", "executionContextName", "pierce"};

constexpr std::string_view kMeasuredOnly =
    "zelk can't see inside this browser's frames, so it allows only the commands measured not to reach one; read "
    "the page with Runtime.evaluate instead";
constexpr std::string_view kNoFrameNames =
    "zelk can't see inside this browser's frames, so a command can't name a frame or an execution context here";

template <std::size_t N>
bool Has(const std::array<std::string_view, N>& table, std::string_view m) {
  return std::find(table.begin(), table.end(), m) != table.end();
}

// The one interception set-up a documents-only session may make: the one
// the guard's own session already holds.
bool GuardFetch(const Command& c) {
  // The patterns array must hold exactly one entry, or it fails.
  const json::Value* patterns = c.Param("patterns");
  if (patterns == nullptr || !patterns->IsArray() || patterns->Items().size() != 1) return false;
  const json::Value& p = patterns->Items()[0];
  // Exactly three members, so an extra key such as "handleAuthRequests" fails even when the three
  // required values match.
  if (!p.IsObject() || p.Members().size() != 3) return false;
  auto is = [&](std::string_view key, std::string_view want) {
    const json::Value* v = p.Find(key);
    return v != nullptr && v->IsString() && v->GetString() == want;
  };
  return is("urlPattern", "*") && is("resourceType", "Document") && is("requestStage", "Request");
}

}  // namespace

// True only for an error object whose "data" is the string "documents-only"; an undecodable error,
// or data that isn't a string, gives false.
bool DocumentsOnlyRefusal(std::string_view error) {
  std::optional<json::Value> e = DecodeObject(error);
  const json::Value* data = e ? e->Find("data") : nullptr;
  return data != nullptr && data->IsString() && data->GetString() == "documents-only";
}

// Requires a real boolean true: a missing key, or "holdsDocuments":"true" as a string, counts as
// false.
bool HoldsDocuments(std::string_view result) {
  std::optional<json::Value> r = DecodeObject(result);
  const json::Value* holds = r ? r->Find("holdsDocuments") : nullptr;
  return holds != nullptr && holds->IsBool() && holds->GetBool();
}

// An empty success reply for a command answered without the browser. sessionId is left out when
// empty, so browser-level commands get a reply without one.
std::string Acknowledgement(std::int64_t id, std::string_view session) {
  json::Value v = json::Value::Object();
  v.Set("id", json::Value::Int(id));
  v.Set("result", json::Value::Object());
  if (!session.empty()) v.Set("sessionId", json::Value::String(std::string(session)));
  return Encode(v);
}

// One Document/Request pattern per entry of DocumentPatterns, so an empty list yields an empty
// patterns array.
std::vector<json::Value> DocumentsOnly::RequestPatterns() const {
  std::vector<json::Value> out;
  for (const std::string& p : r_.core.o().DocumentPatterns()) {
    json::Value v = json::Value::Object();
    v.Set("urlPattern", json::Value::String(p));
    v.Set("requestStage", json::Value::String("Request"));
    v.Set("resourceType", json::Value::String("Document"));
    out.push_back(std::move(v));
  }
  return out;
}

DocumentsOnly::AnswerFn DocumentsOnly::FetchStep(const std::shared_ptr<NavGuard>& nt, AnswerFn step) {
  return [this, nt, step = std::move(step)](const Message& first) ZELK_REQUIRES(kGuardLock) -> std::vector<std::string> {
    if (first.error.empty() || !DocumentsOnlyRefusal(first.error) || nt->session.empty()) return step(first);
    nt->documentsAsked = true;
    r_.core.Log("cdp: the browser pauses only documents here: " + first.error);
    json::Value patterns = json::Value::Array();
    for (json::Value& p : RequestPatterns()) patterns.Push(std::move(p));
    json::Value params = json::Value::Object();
    params.Set("patterns", std::move(patterns));
    auto then = [this, nt, step](const Message& second) ZELK_REQUIRES(kGuardLock) {
      Message answer = second;
      // A success that doesn't confirm holdsDocuments becomes an error, so step and documentsOnly
      // both treat it as a failure.
      if (answer.error.empty() && !HoldsDocuments(answer.result)) {
        answer.error = R"({"message":"the browser didn't say it holds documents"})";
        answer.result.clear();
      }
      nt->documentsOnly = answer.error.empty();
      if (nt->documentsOnly) Enter();
      return step(answer);
    };
    // The returned vector holds the one outgoing message; the first answer is not passed on.
    return {r_.calls.Callback(nt->session, "Fetch.enable", std::move(params), std::move(then))};
  };
}

// Only a page-type session that isn't browser-level, on a target whose NavGuard has documentsOnly
// set, counts.
bool DocumentsOnly::Page(const std::string& session) const {
  const Session* s = r_.sessions.Find(session);
  if (s == nullptr || s->typ != "page" || r_.sessions.BrowserLevel(session)) return false;
  std::shared_ptr<NavGuard> nav = r_.navTable.OfTarget(s->target);
  return nav && nav->documentsOnly;
}

// A value is a complete reply and the command never reaches the browser. Fetch.* and
// Network.setBypassServiceWorker are always acknowledged this way; Input.* only when
// verifiesInput_. nullopt lets normal handling continue.
std::optional<std::string> DocumentsOnly::Answer(const Command& c) const {
  if (!Page(c.session)) return std::nullopt;
  if (c.method.starts_with("Fetch.") || c.method == "Network.setBypassServiceWorker") {
    return Acknowledgement(c.id, c.session);
  }
  if (c.method.starts_with("Input.") && verifiesInput_) return Acknowledgement(c.id, c.session);
  return std::nullopt;
}

void DocumentsOnly::Strip(Command& c) const {
  if (!Page(c.session)) return;
  // rawFaithful goes false only when Erase reports the key was present, so untouched commands keep
  // their raw text.
  if (c.method == "Page.createIsolatedWorld" && c.params && c.params->Erase("grantUniveralAccess")) {
    c.rawFaithful = false;
  }
}

// When the mode is on, an error reply is rebuilt with only code and message, and any other fields
// such as data are dropped. A missing id is written as null. With the mode off, or for a success,
// raw is returned unchanged.
std::string DocumentsOnly::PlainError(const Message& answer, const std::string& raw) const {
  if (answer.error.empty() || !on_) return raw;
  std::string id = answer.id ? std::to_string(*answer.id) : std::string("null");
  std::optional<json::Value> error = DecodeObject(answer.error);
  // An error that doesn't decode becomes a refusal, with id 0 when the answer had none.
  if (!error) return Refusal(answer.id.value_or(0), answer.sessionId, "the browser's error didn't decode");
  json::Value plain = json::Value::Object();
  if (const json::Value* code = error->Find("code"); code != nullptr) plain.Set("code", *code);
  if (const json::Value* message = error->Find("message"); message != nullptr) plain.Set("message", *message);
  std::string out = "{\"id\":" + id;
  if (!answer.sessionId.empty()) out += ",\"sessionId\":" + Encode(json::Value::String(answer.sessionId));
  out += ",\"error\":" + Encode(plain) + "}";
  return out;
}

// Each frame must be an object with non-empty url and securityOrigin strings, and neither may be
// Loaded. An unreachableUrl may be absent; if present it must be a string that isn't Loaded. One
// failing frame makes the whole tree unclean.
bool DocumentsOnly::FramesClean(const json::Value& root) const {
  return EveryFrame(root, [&](const json::Value* frame) {
    if (frame == nullptr || !frame->IsObject()) return false;
    const json::Value* url = frame->Find("url");
    const json::Value* origin = frame->Find("securityOrigin");
    if (url == nullptr || !url->IsString() || url->GetString().empty()) return false;
    if (origin == nullptr || !origin->IsString() || origin->GetString().empty()) return false;
    if (r_.core.o().Loaded(url->GetString()) || r_.core.o().Loaded(origin->GetString())) return false;
    const json::Value* unreachable = frame->Find("unreachableUrl");
    return unreachable == nullptr || (unreachable->IsString() && !r_.core.o().Loaded(unreachable->GetString()));
  });
}

bool DocumentsOnly::FrameTreeClean(const Message& answer) const {
  // An error answer, an undecodable result or a missing frameTree all count as unclean, so
  // LockFrames follows.
  if (!answer.error.empty()) return false;
  std::optional<json::Value> result = DecodeObject(answer.result);
  const json::Value* tree = result ? result->Find("frameTree") : nullptr;
  return tree != nullptr && FramesClean(*tree);
}

void DocumentsOnly::LockFrames(NavGuard& nt) {
  r_.core.Log("cdp: a target holds a protected frame, or wouldn't list its frames target=" + nt.target);
  // Only sets historyLocked; nothing in this file ever clears it.
  nt.historyLocked = true;
}

// The frames check runs before `then` only for documents-only guards. With no session to ask, the
// target is locked at once. Otherwise `then` runs only after the getFrameTree answer and any lock
// it causes.
std::vector<std::string> DocumentsOnly::ReadFrames(const std::shared_ptr<NavGuard>& nt,
                                                   std::function<std::vector<std::string>()> then) {
  if (!nt->documentsOnly) return then();
  if (nt->session.empty()) {
    LockFrames(*nt);
    return then();
  }
  auto read = [this, nt, then = std::move(then)](const Message& answer) ZELK_REQUIRES(kGuardLock) {
    if (!FrameTreeClean(answer)) LockFrames(*nt);
    return then();
  };
  return {r_.calls.Callback(nt->session, "Page.getFrameTree", std::nullopt, std::move(read))};
}

std::vector<std::string> DocumentsOnly::RereadFrames(const std::shared_ptr<NavGuard>& nt,
                                                     std::chrono::steady_clock::time_point now) {
  // A new gate starts only when none exists or the last one closed. Calls made while a gate is
  // still pending share it, along with its count and its original deadline.
  if (!nt->framesGate || nt->framesGate->Closed()) {
    nt->framesGate = std::make_shared<base::Signal>();
    nt->framesReads = 0;
    nt->framesDeadline = now + kFramesGateFor;
  }
  // With no session the frames can't be read, so the target is locked and the gate opened at once.
  if (nt->session.empty()) {
    LockFrames(*nt);
    nt->OpenFramesGate();
    return {};
  }
  ++nt->framesReads;
  std::shared_ptr<base::Signal> gate = nt->framesGate;
  auto reread = [this, nt, gate](const Message& answer) ZELK_REQUIRES(kGuardLock) -> std::vector<std::string> {
    if (!FrameTreeClean(answer)) LockFrames(*nt);
    // The gate comparison stops a late answer for an older gate from lowering a newer gate's
    // count. For example, two rereads under one gate set framesReads to 2; the first answer brings
    // it to 1 and the gate stays shut, and the second brings it to 0 and opens it.
    if (nt->framesGate == gate && --nt->framesReads <= 0) nt->OpenFramesGate();
    return {};
  };
  return {r_.calls.Callback(nt->session, "Page.getFrameTree", std::nullopt, std::move(reread))};
}

// A gate whose deadline has passed is locked and opened, so a frame tree that never answered
// leaves history locked rather than holding the gate shut.
void DocumentsOnly::ExpireGates(std::chrono::steady_clock::time_point now) {
  for (const auto& [id, nt] : r_.navTable.All()) {
    if (nt->framesGate && nt->framesDeadline <= now) {
      LockFrames(*nt);
      nt->OpenFramesGate();
    }
  }
}

// A frameId passes only when it equals the target id. A unique or numeric context id passes only
// when it matches a shown context whose frame is the target. In the test world, contextId 7
// (unique U7) on T1 passes and 8 fails; any other key returns false.
bool DocumentsOnly::MainContext(const std::string& target, std::string_view key, const json::Value& v) const {
  if (key == "frameId") return v.IsString() && v.GetString() == target;
  for (const ShownContext& c : r_.worlds.ShownOf(target)) {
    if (c.frame != target) continue;
    if (key == "uniqueContextId" && v.IsString() && !c.unique.empty() && v.GetString() == c.unique) return true;
    if ((key == "contextId" || key == "executionContextId") && internal::PlainInteger(v) == c.id) return true;
  }
  return false;
}

// An empty string allows the command; anything else is the refusal text. With the mode off,
// everything is allowed.
std::string DocumentsOnly::Rule(const Command& c) const {
  if (!on_) return {};
  if (!Page(c.session)) {
    return Has(kDocumentsOnlyBrowserCommands, c.method) ? std::string() : std::string(kMeasuredOnly);
  }
  // The checks run in order: allow list, then the Fetch pattern, then bypass, then context naming.
  // The first refusal wins.
  if (!Has(kDocumentsOnlyCommands, c.method)) return std::string(kMeasuredOnly);
  if (c.method == "Fetch.enable" && !GuardFetch(c)) return std::string(kMeasuredOnly);
  if (c.method == "Network.setBypassServiceWorker") {
    const json::Value* bypass = c.Param("bypass");
    if (bypass == nullptr || !bypass->IsBool() || !bypass->GetBool()) return std::string(kMeasuredOnly);
  }
  // The target is looked up from the session, and every present naming key must point at that
  // target's main frame.
  std::string target = r_.sessions.TargetIdOf(c.session);
  for (std::string_view key : kContextNamingKeys) {
    const json::Value* v = c.Param(key);
    if (v != nullptr && !MainContext(target, key, *v)) return std::string(kNoFrameNames);
  }
  return {};
}

}  // namespace zelk::caps::cdp
