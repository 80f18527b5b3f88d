/*
 * Decides whether a page target's navigation history may hold a document that the core reports as
 * loaded, and refuses commands on such pages. A first check is a chain of protocol calls, each
 * answered under the guard lock, where each answer picks the next call. Retry asks for the history
 * and Initial reads it. InitialInfo then checks the target info and may ask for the frame tree,
 * and InitialFrameStep may re-read the history for InitialSecondHistory. Each step records
 * protected entry ids on the shared NavGuard, may set historyLocked, and ends with Settle, a
 * deferral or the next call. Rule and EntryRefusal read that guard state to refuse commands.
 */
#include "caps/cdp/conformance.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "caps/cdp/guard.h"
#include "caps/cdp/guard_tables.h"
#include "json/parse.h"

namespace zelk::caps::cdp {
namespace {

// What a page whose history may hold a protected document may still send.
constexpr std::array<std::string_view, 14> kHistoryLockedCommands = {"Page.navigate",
                                                                     "Page.reload",
                                                                     "Page.stopLoading",
                                                                     "Page.close",
                                                                     "Page.bringToFront",
                                                                     "Page.navigateToHistoryEntry",
                                                                     "Page.getNavigationHistory",
                                                                     "Page.resetNavigationHistory",
                                                                     "Page.getFrameTree",
                                                                     "Page.getResourceTree",
                                                                     "Target.detachFromTarget",
                                                                     "Target.closeTarget",
                                                                     "Target.getTargetInfo",
                                                                     "Target.activateTarget"};
constexpr std::string_view kHistoryMayRestore = "the target's history may restore a protected document";

// True only for enable or disable in one of the listed domains, split at the first dot:
// "Network.enable" and "Fetch.disable" pass, while "DOM.enable" and "Page.lifecycle.enable" fail.
bool EnableOrDisable(std::string_view method) {
  std::size_t dot = method.find('.');
  if (dot == std::string_view::npos) return false;
  std::string_view domain = method.substr(0, dot), rest = method.substr(dot + 1);
  bool enableDomain = domain == "Page" || domain == "Runtime" || domain == "Target" || domain == "Inspector" ||
                      domain == "Network" || domain == "Log" || domain == "Fetch";
  return enableDomain && (rest == "enable" || rest == "disable");
}

// Yields nothing for an error answer, an empty result, unparsable text or a result that is not an
// object, so callers treat all of these as missing evidence.
std::optional<json::Value> Result(const Message& answer) {
  if (!answer.error.empty() || answer.result.empty()) return std::nullopt;
  base::Result<json::Value> v = json::ParseValue(answer.result);
  if (!v.ok() || !v->IsObject()) return std::nullopt;
  return std::move(*v);
}

// A member that is a text, or absent; nullopt for any other value.
std::optional<std::string> OptionalText(const json::Value& object, std::string_view key) {
  const json::Value* v = object.Find(key);
  // Absent counts as empty text, so a caller can tell a missing member from a malformed one.
  if (v == nullptr) return std::string();
  if (!v->IsString()) return std::nullopt;
  return v->GetString();
}

}  // namespace

// Gives the reason recorded by Remember for the entryId of a history navigation, looked up by the
// id's number text, the same key Remember stores. It gives empty text when the session is unknown,
// the page has no guard, the history is not locked, entryId is missing or not a number, or no
// reason was stored for that id.
std::string History::EntryRefusal(const Command& c) const {
  if (r_.sessions.Find(c.session) == nullptr) return {};
  std::shared_ptr<NavGuard> nav = r_.navs.OfPageSession(c.session);
  const json::Value* entry = c.Param("entryId");
  if (!nav || !nav->historyLocked || entry == nullptr || !entry->IsNumber()) return {};
  auto it = nav->protectedHistory.find(entry->NumberText());
  return it == nav->protectedHistory.end() ? std::string() : it->second;
}

HistoryState History::Status(const Message& answer) const {
  std::optional<json::Value> result = Result(answer);
  return Status(result ? &*result : nullptr);
}

// Protected wins over everything else. Clean needs a valid currentIndex and every entry to be an
// object with a non-empty url and a textual or absent userTypedURL.
HistoryState History::Status(const json::Value* result) const {
  if (result == nullptr || !result->IsObject()) return HistoryState::kIncomplete;
  const json::Value* index = result->Find("currentIndex");
  const json::Value* entries = result->Find("entries");
  bool complete = false;
  if (index != nullptr && entries != nullptr && entries->IsArray()) {
    std::optional<std::int64_t> i = index->Int64();
    auto n = static_cast<std::int64_t>(entries->Items().size());
    // A currentIndex of 2 with 3 entries is valid, and so is -1 with no entries. A currentIndex of
    // -1 with 1 entry or 3 with 3 entries leaves the list incomplete.
    complete = i && ((*i >= 0 && *i < n) || (*i == -1 && n == 0));
  }
  // Even after a valid index, a missing or non-array entries member cannot be scanned.
  if (entries == nullptr || !entries->IsArray()) return HistoryState::kIncomplete;
  for (const json::Value& e : entries->Items()) {
    if (!e.IsObject()) {
      complete = false;
      continue;
    }
    std::optional<std::string> url = OptionalText(e, "url");
    std::optional<std::string> typed = OptionalText(e, "userTypedURL");
    // Returns at the first matching entry, even if earlier entries made the list incomplete.
    if ((url && r_.core.o().Loaded(*url)) || (typed && r_.core.o().Loaded(*typed))) return HistoryState::kProtected;
    // An entry whose URL cannot be read proves nothing clean.
    if (!url || url->empty() || !typed) complete = false;
  }
  return complete ? HistoryState::kClean : HistoryState::kIncomplete;
}

void History::Remember(NavGuard* nt, const Message& answer) {
  std::optional<json::Value> result = Result(answer);
  Remember(nt, result ? &*result : nullptr);
}

// Records every entry with a non-negative integer id whose url or userTypedURL the core reports
// loaded. It also locks the history once any entry matches, and it never unlocks.
void History::Remember(NavGuard* nt, const json::Value* result) {
  if (nt == nullptr || result == nullptr || !result->IsObject()) return;
  const json::Value* entries = result->Find("entries");
  if (entries == nullptr) return;
  for (const json::Value& e : entries->Items()) {
    const json::Value* id = e.Find("id");
    if (id == nullptr || !id->IsNumber()) continue;
    std::optional<std::int64_t> n = id->Int64();
    if (!n || *n < 0) continue;
    std::optional<std::string> url = OptionalText(e, "url");
    std::optional<std::string> typed = OptionalText(e, "userTypedURL");
    // A non-string member is passed on as empty text, the same as an absent one.
    std::string u = url.value_or(""), t = typed.value_or("");
    if (!r_.core.o().Loaded(u) && !r_.core.o().Loaded(t)) continue;
    nt->protectedHistory[id->NumberText()] = DestinationReason(r_.core, {u, t});
    nt->historyLocked = true;
  }
}

// Checks the main frame of the frame tree, whose id must equal the target id. Any loaded url,
// securityOrigin or unreachableUrl makes it protected. It is clean only with non-empty url and
// origin and a textual or absent unreachableUrl.
HistoryState History::InitialFrame(const std::string& target, const Message& answer) const {
  std::optional<json::Value> result = Result(answer);
  if (!result) return HistoryState::kIncomplete;
  const json::Value* tree = result->Find("frameTree");
  const json::Value* frame = tree != nullptr ? tree->Find("frame") : nullptr;
  if (frame == nullptr || !frame->IsObject()) return HistoryState::kIncomplete;
  std::optional<std::string> url = OptionalText(*frame, "url");
  std::optional<std::string> origin = OptionalText(*frame, "securityOrigin");
  std::optional<std::string> unreachable = OptionalText(*frame, "unreachableUrl");
  std::optional<std::string> id = OptionalText(*frame, "id");
  if ((url && r_.core.o().Loaded(*url)) || (origin && r_.core.o().Loaded(*origin)) ||
      (unreachable && r_.core.o().Loaded(*unreachable))) {
    return HistoryState::kProtected;
  }
  if (!id || *id != target || !unreachable) return HistoryState::kIncomplete;
  if (url && !url->empty() && origin && !origin->empty()) return HistoryState::kClean;
  return HistoryState::kIncomplete;
}

// Hands an unsettled guard to the scheduler to ask again later. Without a scheduler it settles the
// guard with the history locked.
std::vector<std::string> History::Defer(const std::shared_ptr<NavGuard>& nt) {
  if (nt->done) return {};
  if (schedule_) {
    schedule_(nt);
    return {};
  }
  // Nothing will ask again: the history stays locked rather than unknown.
  nt->historyLocked = true;
  nt->Settle(false);
  return {};
}

// The steps of a page's first history check after the history read; each
// gets the answer of the step before it, under the guard's lock.

std::vector<std::string> History::InitialSecondHistory(const std::shared_ptr<NavGuard>& nt, const Message& answer) {
  if (nt->done) return {};
  Remember(nt.get(), answer);
  HistoryState status = Status(answer);
  if (status == HistoryState::kProtected) nt->historyLocked = true;
  // An incomplete read on an already locked guard settles, because locking is already the outcome
  // a deferral would end in.
  if (status == HistoryState::kIncomplete && !nt->historyLocked) return Defer(nt);
  nt->Settle(false);
  return {};
}

std::vector<std::string> History::InitialFrameStep(const std::shared_ptr<NavGuard>& nt, const Message& answer) {
  if (nt->done) return {};
  switch (InitialFrame(nt->target, answer)) {
    case HistoryState::kIncomplete:
      return Defer(nt);
    case HistoryState::kProtected:
      nt->historyLocked = true;
      nt->Settle(false);
      return {};
    case HistoryState::kClean:
      break;
  }
  // The frame is clean, but a second history read needs the page session.
  if (nt->session.empty()) return Defer(nt);
  auto next = [this, nt](const Message& a) ZELK_REQUIRES(kGuardLock) {
    return InitialSecondHistory(nt, a);
  };
  return {r_.calls.Callback(nt->session, "Page.getNavigationHistory", std::nullopt, std::move(next))};
}

std::vector<std::string> History::InitialInfo(const std::shared_ptr<NavGuard>& nt, HistoryState history,
                                              const Message& answer) {
  if (nt->done) return {};
  std::optional<json::Value> result = Result(answer);
  const json::Value* info = result ? result->Find("targetInfo") : nullptr;
  bool object = info != nullptr && info->IsObject();
  std::optional<std::string> id = object ? OptionalText(*info, "targetId") : std::nullopt;
  std::optional<std::string> url = object ? OptionalText(*info, "url") : std::nullopt;
  // A target id that differs from the guard's, a missing or non-text url, or a loaded url each
  // lock the history.
  if (!id || *id != nt->target || !url || r_.core.o().Loaded(*url)) nt->historyLocked = true;
  // url is present here, since a missing url locked the history on the line above. A clean first
  // history and a non-empty target url settle without further calls.
  if (nt->historyLocked || (history == HistoryState::kClean && !url->empty())) {
    nt->Settle(false);
    return {};
  }
  if (nt->session.empty()) return Defer(nt);
  r_.core.Log("cdp: confirming a target's initial frame while its setup evidence is incomplete");
  auto next = [this, nt](const Message& a) ZELK_REQUIRES(kGuardLock) {
    return InitialFrameStep(nt, a);
  };
  return {r_.calls.Callback(nt->session, "Page.getFrameTree", std::nullopt, std::move(next))};
}

std::vector<std::string> History::Initial(const std::shared_ptr<NavGuard>& nt, const Message& answer) {
  if (nt->done) return {};
  Remember(nt.get(), answer);
  HistoryState status = Status(answer);
  if (status == HistoryState::kProtected) nt->historyLocked = true;
  json::Value params = json::Value::Object();
  params.Set("targetId", json::Value::String(nt->target));
  // The first history verdict is captured so InitialInfo can weigh it against the target info.
  auto next = [this, nt, status](const Message& a) ZELK_REQUIRES(kGuardLock) {
    return InitialInfo(nt, status, a);
  };
  // The target info is requested on the relay session, not the page session.
  return {r_.calls.Callback(r_.core.RelaySession(), "Target.getTargetInfo", std::move(params), std::move(next))};
}

std::optional<std::string> History::Retry(const std::shared_ptr<NavGuard>& nt) {
  // Sends nothing when the guard is gone or settled, the core is lost, the guard is no longer
  // current in the nav table, or it has no page session.
  if (!nt || nt->done || r_.core.Lost() || !r_.navTable.Current(nt) || nt->session.empty()) {
    return std::nullopt;
  }
  auto next = [this, nt](const Message& a) ZELK_REQUIRES(kGuardLock) {
    return Initial(nt, a);
  };
  return r_.calls.Callback(nt->session, "Page.getNavigationHistory", std::nullopt, std::move(next));
}

// Returns the refusal text for a command on a not-refused page session whose history is locked, or
// empty text to let it through.
std::string History::Rule(const Command& c) const {
  const Session* s = r_.sessions.Find(c.session);
  if (s == nullptr || s->refused || !PageTargetType(s->typ)) return {};
  std::shared_ptr<NavGuard> nav = r_.navs.OfPageSession(c.session);
  if (!nav || !nav->historyLocked) return {};
  // A reload passes only when scriptToEvaluateOnLoad is absent or null.
  if (c.method == "Page.reload") {
    const json::Value* script = c.Param("scriptToEvaluateOnLoad");
    return script == nullptr || script->IsNull() ? std::string() : std::string(kHistoryMayRestore);
  }
  bool stillAllowed =
      std::find(kHistoryLockedCommands.begin(), kHistoryLockedCommands.end(), c.method) != kHistoryLockedCommands.end();
  // Listed commands, fetch continuations and domain enable or disable stay allowed, and every
  // other method is refused.
  if (stillAllowed || FetchContinuation(c.method) || EnableOrDisable(c.method)) return {};
  return std::string(kHistoryMayRestore);
}

}  // namespace zelk::caps::cdp
