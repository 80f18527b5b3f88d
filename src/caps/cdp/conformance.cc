// History conformance: a target's history may bring back a protected
// document (back, forward, or a reload of such an entry), so each
// navigation guard keeps a history lock and the entries known to lead to a
// protected document, and a new page's guard is ready only once its history,
// target info and, when those fall short, its main frame prove it clean or
// lock it.
#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "caps/cdp/guard.h"
#include "json/parse.h"

namespace zelk::caps::cdp {
namespace {

// What a page whose history may hold a protected document may still send.
constexpr std::array<std::string_view, 14> kHistoryLockedCommands = {
    "Page.navigate", "Page.reload", "Page.stopLoading", "Page.close", "Page.bringToFront",
    "Page.navigateToHistoryEntry", "Page.getNavigationHistory", "Page.resetNavigationHistory", "Page.getFrameTree",
    "Page.getResourceTree", "Target.detachFromTarget", "Target.closeTarget", "Target.getTargetInfo",
    "Target.activateTarget"};
constexpr std::string_view kHistoryMayRestore = "the target's history may restore a protected document";

bool EnableOrDisable(std::string_view method) {
  std::size_t dot = method.find('.');
  if (dot == std::string_view::npos) return false;
  std::string_view domain = method.substr(0, dot), rest = method.substr(dot + 1);
  bool enableDomain = domain == "Page" || domain == "Runtime" || domain == "Target" || domain == "Inspector" ||
                      domain == "Network" || domain == "Log" || domain == "Fetch";
  return enableDomain && (rest == "enable" || rest == "disable");
}


std::optional<json::Value> Result(const Message& answer) {
  if (!answer.error.empty() || answer.result.empty()) return std::nullopt;
  base::Result<json::Value> v = json::ParseValue(answer.result);
  if (!v.ok() || !v->IsObject()) return std::nullopt;
  return std::move(*v);
}

// A member that is a text, or absent; nullopt for any other value.
std::optional<std::string> OptionalText(const json::Value& object, std::string_view key) {
  const json::Value* v = object.Find(key);
  if (v == nullptr) return std::string();
  if (!v->IsString()) return std::nullopt;
  return v->GetString();
}

// The navigation guard is still the one filed for its target and waits
// for this check.
bool Current(const std::map<std::string, std::shared_ptr<NavGuard>>& navTargets, const std::shared_ptr<NavGuard>& nt) {
  auto it = navTargets.find(nt->target);
  return it != navTargets.end() && it->second == nt;
}

}  // namespace

std::string Guard::HistoryRefusalLocked(const Command& c) const {
  if (SessionLocked(c.session) == nullptr) return {};
  std::shared_ptr<NavGuard> nav = NavOfSessionLocked(c.session);
  const json::Value* entry = c.Param("entryId");
  if (!nav || !nav->historyLocked || entry == nullptr || !entry->IsNumber()) return {};
  auto it = nav->protectedHistory.find(entry->NumberText());
  return it == nav->protectedHistory.end() ? std::string() : it->second;
}

HistoryState Guard::HistoryStatus(const Message& answer) const {
  std::optional<json::Value> result = Result(answer);
  return HistoryStatus(result ? &*result : nullptr);
}

HistoryState Guard::HistoryStatus(const json::Value* result) const {
  if (result == nullptr || !result->IsObject()) return HistoryState::kIncomplete;
  const json::Value* index = result->Find("currentIndex");
  const json::Value* entries = result->Find("entries");
  bool complete = false;
  if (index != nullptr && entries != nullptr && entries->IsArray()) {
    std::optional<std::int64_t> i = index->Int64();
    auto n = static_cast<std::int64_t>(entries->Items().size());
    complete = i && ((*i >= 0 && *i < n) || (*i == -1 && n == 0));
  }
  if (entries == nullptr || !entries->IsArray()) return HistoryState::kIncomplete;
  for (const json::Value& e : entries->Items()) {
    if (!e.IsObject()) {
      complete = false;
      continue;
    }
    std::optional<std::string> url = OptionalText(e, "url");
    std::optional<std::string> typed = OptionalText(e, "userTypedURL");
    if ((url && core_.o().Loaded(*url)) || (typed && core_.o().Loaded(*typed))) return HistoryState::kProtected;
    // An entry whose URL cannot be read proves nothing clean.
    if (!url || url->empty() || !typed) complete = false;
  }
  return complete ? HistoryState::kClean : HistoryState::kIncomplete;
}

void Guard::RememberHistoryRefusalsLocked(NavGuard* nt, const Message& answer) {
  std::optional<json::Value> result = Result(answer);
  RememberHistoryRefusalsLocked(nt, result ? &*result : nullptr);
}

void Guard::RememberHistoryRefusalsLocked(NavGuard* nt, const json::Value* result) {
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
    std::string u = url.value_or(""), t = typed.value_or("");
    if (!core_.o().Loaded(u) && !core_.o().Loaded(t)) continue;
    nt->protectedHistory[id->NumberText()] = DestinationReasonLocked({u, t});
    nt->historyLocked = true;
  }
}

HistoryState Guard::InitialFrameStatus(const std::string& target, const Message& answer) const {
  std::optional<json::Value> result = Result(answer);
  if (!result) return HistoryState::kIncomplete;
  const json::Value* tree = result->Find("frameTree");
  const json::Value* frame = tree != nullptr ? tree->Find("frame") : nullptr;
  if (frame == nullptr || !frame->IsObject()) return HistoryState::kIncomplete;
  std::optional<std::string> url = OptionalText(*frame, "url");
  std::optional<std::string> origin = OptionalText(*frame, "securityOrigin");
  std::optional<std::string> unreachable = OptionalText(*frame, "unreachableUrl");
  std::optional<std::string> id = OptionalText(*frame, "id");
  if ((url && core_.o().Loaded(*url)) || (origin && core_.o().Loaded(*origin)) ||
      (unreachable && core_.o().Loaded(*unreachable))) {
    return HistoryState::kProtected;
  }
  if (!id || *id != target || !unreachable) return HistoryState::kIncomplete;
  if (url && !url->empty() && origin && !origin->empty()) return HistoryState::kClean;
  return HistoryState::kIncomplete;
}

std::vector<std::string> Guard::DeferInitialLocked(const std::shared_ptr<NavGuard>& nt) {
  if (nt->done) return {};
  if (misc_.scheduleInitial) {
    misc_.scheduleInitial(nt);
    return {};
  }
  // Nothing will ask again: the history stays locked rather than unknown.
  nt->historyLocked = true;
  nt->Settle(false);
  return {};
}

// The steps of a page's first history check after the history read; each
// gets the answer of the step before it, under the guard's lock.
namespace {

std::vector<std::string> InitialSecondHistory(Guard& g, const std::shared_ptr<NavGuard>& nt, const Message& answer) {
  if (nt->done) return {};
  g.RememberHistoryRefusalsLocked(nt.get(), answer);
  HistoryState status = g.HistoryStatus(answer);
  if (status == HistoryState::kProtected) nt->historyLocked = true;
  if (status == HistoryState::kIncomplete && !nt->historyLocked) return g.DeferInitialLocked(nt);
  nt->Settle(false);
  return {};
}

std::vector<std::string> InitialFrame(Guard& g, const std::shared_ptr<NavGuard>& nt, const Message& answer) {
  if (nt->done) return {};
  switch (g.InitialFrameStatus(nt->target, answer)) {
    case HistoryState::kIncomplete:
      return g.DeferInitialLocked(nt);
    case HistoryState::kProtected:
      nt->historyLocked = true;
      nt->Settle(false);
      return {};
    case HistoryState::kClean:
      break;
  }
  if (nt->session.empty()) return g.DeferInitialLocked(nt);
  return {g.CallbackLocked(nt->session, "Page.getNavigationHistory", std::nullopt,
                           [&g, nt](const Message& a) { return InitialSecondHistory(g, nt, a); })};
}

std::vector<std::string> InitialInfo(Guard& g, const std::shared_ptr<NavGuard>& nt, HistoryState history,
                                     const Message& answer) {
  if (nt->done) return {};
  std::optional<json::Value> result = Result(answer);
  const json::Value* info = result ? result->Find("targetInfo") : nullptr;
  bool object = info != nullptr && info->IsObject();
  std::optional<std::string> id = object ? OptionalText(*info, "targetId") : std::nullopt;
  std::optional<std::string> url = object ? OptionalText(*info, "url") : std::nullopt;
  if (!id || *id != nt->target || !url || g.CoreLocked().o().Loaded(*url)) nt->historyLocked = true;
  if (nt->historyLocked || (history == HistoryState::kClean && !url->empty())) {
    nt->Settle(false);
    return {};
  }
  if (nt->session.empty()) return g.DeferInitialLocked(nt);
  g.CoreLocked().Log("cdp: confirming a target's initial frame while its setup evidence is incomplete");
  return {g.CallbackLocked(nt->session, "Page.getFrameTree", std::nullopt,
                           [&g, nt](const Message& a) { return InitialFrame(g, nt, a); })};
}

}  // namespace

std::vector<std::string> Guard::InitialHistoryLocked(const std::shared_ptr<NavGuard>& nt, const Message& answer) {
  if (nt->done) return {};
  RememberHistoryRefusalsLocked(nt.get(), answer);
  HistoryState status = HistoryStatus(answer);
  if (status == HistoryState::kProtected) nt->historyLocked = true;
  json::Value params = json::Value::Object();
  params.Set("targetId", json::Value::String(nt->target));
  return {CallbackLocked(core_.RelaySession(), "Target.getTargetInfo", std::move(params),
                         [this, nt, status](const Message& a) { return InitialInfo(*this, nt, status, a); })};
}

std::optional<std::string> Guard::RetryInitial(const std::shared_ptr<NavGuard>& nt) {
  std::lock_guard lock(mu_);
  if (!nt || nt->done || core_.Lost() || !Current(targets_.navTargets, nt) || nt->session.empty()) return std::nullopt;
  return CallbackLocked(nt->session, "Page.getNavigationHistory", std::nullopt,
                        [this, nt](const Message& a) { return InitialHistoryLocked(nt, a); });
}

std::string Guard::ConformanceLocked(const Command& c) const {
  const Session* s = SessionLocked(c.session);
  if (s == nullptr || s->refused || !PageTargetType(s->typ)) return {};
  std::shared_ptr<NavGuard> nav = NavOfSessionLocked(c.session);
  if (!nav || !nav->historyLocked) return {};
  if (c.method == "Page.reload") {
    const json::Value* script = c.Param("scriptToEvaluateOnLoad");
    return script == nullptr || script->IsNull() ? std::string() : std::string(kHistoryMayRestore);
  }
  bool stillAllowed =
      std::find(kHistoryLockedCommands.begin(), kHistoryLockedCommands.end(), c.method) != kHistoryLockedCommands.end();
  if (stillAllowed || FetchContinuation(c.method) || EnableOrDisable(c.method)) return {};
  return std::string(kHistoryMayRestore);
}

}  // namespace zelk::caps::cdp
