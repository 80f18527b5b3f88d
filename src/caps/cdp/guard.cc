/*
 * Implements the relay-facing methods of Guard. Most public methods take the one guard mutex, hand
 * the work to a single part (calls, targets, sessions, navigation guards, debugger, pause gate and
 * the rest), and then add the reservations the core has queued for release to the verdict or
 * expiry they return. Page commands enter through FromCommand, which answers unparsable commands
 * and the page's own action method itself and sends the rest to the command table.
 * Page.navigateToHistoryEntry is finished in AfterHistory once the browser's history is known.
 * Browser messages enter through FromBrowser, which parses before locking, runs the browser rules
 * in order and adds frame probes and debugger rechecks. Scrubbing parses outside the lock and
 * takes it only briefly.
 */
#include "caps/cdp/guard.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <limits>
#include <string_view>

#include "caps/cdp/json_util.h"
#include "caps/cdp/limits.h"
#include "caps/cdp/scrub.h"
#include "json/number.h"
#include "json/writer.h"
#include "protect/urls.h"

namespace zelk::caps::cdp {
namespace {

using internal::In;

// Refusal text for a message that has a usable id but did not parse as a command.
constexpr std::string_view kNotACommand = "not a CDP command";
// Refusal text for both history failures in AfterHistory: an answer that cannot be decoded, and a
// wanted entry id that no entry has.
constexpr std::string_view kHistoryUnknown = "can't tell where the history entry leads";

// The events after which frame ownership may have changed.
bool FrameMethod(std::string_view m) {
  // FromBrowser treats these methods, like any reply, as a reason to send the frame probes and
  // world cuts after the rules have run.
  return In(
      m, {"Page.frameAttached", "Page.frameDetached", "Page.frameNavigated", "Target.targetCreated",
          "Target.targetDestroyed", "Target.attachedToTarget", "Target.targetInfoChanged",
          "Runtime.executionContextCreated", "Runtime.executionContextsCleared", "Runtime.executionContextDestroyed"});
}

// Moves each string of `more` onto the end of `to`, keeping its order.
void Append(std::vector<std::string>& to, std::vector<std::string> more) {
  for (std::string& s : more) to.push_back(std::move(s));
}

}  // namespace

// Every part is built by the member initialisers in guard.h. The body only sets the debugger's
// budget.
Guard::Guard(protect::Origins origins, LogFunc logf, std::shared_ptr<loop::Clock> clock)
    : core_(origins, logf, std::move(clock)) {
  {
    // The lock is taken even here, because the debugger part's operations require it and the
    // thread-safety analysis checks that.
    GuardLock lock(mu_);
    debugger_.SetLimit(DebuggerBudgetFromEnv());
  }
}

// --- Own calls ---------------------------------------------------------------

Guard::OwnCall Guard::Call(const std::string& session, std::string_view method, std::optional<json::Value> params) {
  // The answer reaches the call's channel and callback through BrowserResponse, which finds the
  // call by its session and id and never forwards it to the page.
  GuardLock lock(mu_);
  return calls_.New(session, method, std::move(params), true);
}

void Guard::Cancel(const std::shared_ptr<RelayCall>& call) {
  GuardLock lock(mu_);
  // The current time is recorded with the retirement, so that BrowserResponse can drop a late
  // answer for a while (TakeRetired).
  calls_.Cancel(call, core_.Now());
}

void Guard::SetRelaySession(std::string session) {
  GuardLock lock(mu_);
  core_.SetRelaySession(std::move(session));
}

// --- Targets and sessions ------------------------------------------------------

void Guard::ObserveAll(const std::vector<TargetInfo>& infos) {
  GuardLock lock(mu_);
  targets_.ObserveAll(infos);
}

void Guard::SetRelay(ReserveFn reserveBytes, std::function<void(const std::shared_ptr<NavGuard>&)> scheduleInitial) {
  GuardLock lock(mu_);
  core_.SetReserve(std::move(reserveBytes));
  // The history part keeps the relay's scheduler and uses it to arrange the 50 ms RetryInitial
  // calls.
  history_.SetRetry(std::move(scheduleInitial));
}

Expiry Guard::ExpireExtras(const std::string& session, const std::string& request) {
  GuardLock lock(mu_);
  Expiry e;
  // Releases the held extra-info event for this request. What it yields for the page and the
  // core's queued reservations go back to the relay.
  e.page = extras_.Release(session, request, true);
  e.releases = core_.TakeReleases();
  return e;
}

Expiry Guard::ExpireAnswer(const std::string& session, std::int64_t id) {
  GuardLock lock(mu_);
  return bodies_.Expire(CallKey{session, id});
}

Expiry Guard::ExpirePause(const std::string& target, const std::string& request) {
  GuardLock lock(mu_);
  // Holds is asked before Release. When it is still true, the release below hands the request on
  // without a navigation report, and that is logged.
  if (gate_.Holds(RequestKey{target, request})) {
    core_.Log("cdp: handed out a paused request the navigation guard never reported");
  }
  BrowserVerdict v = gate_.Release(target, request);
  Expiry out;
  out.send = std::move(v.send);
  out.page = std::move(v.page);
  out.releases = std::move(v.releases);
  // The core's queued reservations are added after the gate's own, so one expiry carries both.
  for (Reservation& r : core_.TakeReleases()) out.releases.push_back(std::move(r));
  return out;
}

std::optional<std::string> Guard::RetryInitial(const std::shared_ptr<NavGuard>& nt) {
  GuardLock lock(mu_);
  return history_.Retry(nt);
}

bool Guard::DebuggerPlacementPending(const std::shared_ptr<DebuggerPause>& pause, const Message& m) {
  GuardLock lock(mu_);
  return debugger_.PlacementPending(pause, m);
}

BrowserVerdict Guard::PublishDebugger(const std::shared_ptr<DebuggerPause>& pause, const Message& m) {
  GuardLock lock(mu_);
  return debugger_.Publish(pause, m);
}

std::optional<std::string> Guard::CancelDebuggerPublication(const std::shared_ptr<DebuggerPause>& pause) {
  GuardLock lock(mu_);
  return debugger_.End(pause);
}

std::optional<std::string> Guard::ExpireDebugger(const std::shared_ptr<DebuggerPause>& pause) {
  GuardLock lock(mu_);
  return debugger_.End(pause);
}

void Guard::ReleaseAllocations() {
  GuardLock lock(mu_);
  // Nothing is returned to a relay here, so the core's queued reservations are released directly
  // rather than carried in a verdict.
  debugger_.DropAll();
  std::vector<Reservation> releases = core_.TakeReleases();
  ReleaseReservations(releases);
  extras_.DropAll();
  bodies_.DropAll();
  gate_.DropAll();
}

// --- Held sessions, unknown sessions and the watchdog -----------------------------

std::vector<std::string> Guard::ExpireHold(const std::string& session) {
  GuardLock lock(mu_);
  return held_.Expire(session);
}

std::chrono::milliseconds Guard::WatchPeriod() const {
  // The period is a quarter of the smaller bound, but never under 50 ms. For example, idle 10 s
  // and limit 2 s give 500 ms, while a 100 ms bound would give 25 ms and is raised to 50 ms.
  auto smaller = std::min(core_.bounds().idle, core_.bounds().limit);
  return std::max(std::chrono::milliseconds{50}, smaller / 4);
}

void Guard::NavWatch(std::chrono::steady_clock::time_point now) {
  GuardLock lock(mu_);
  // The away span is measured once and given to both the navigation watcher and the
  // unknown-session expiry, so they see the same value.
  std::chrono::nanoseconds away = core_.reads().Away(now);
  navs_.Watch(now, away);
  // A frames gate waits no longer than its own bound either.
  documents_.ExpireGates(now);
  // Sessions that can now be resolved are settled before Expire judges what is still unknown.
  unknown_.ResolveUnknown();
  unknown_.Expire(now, away);
}

bool Guard::BrowserScope(const std::string& session) {
  GuardLock lock(mu_);
  return sessions_.BrowserLevel(session);
}

std::shared_ptr<base::Signal> Guard::CommandWait(const Command& c) {
  GuardLock lock(mu_);
  // A session that is not browser-level waits on the unknown-session signal for it. That signal
  // may be null, which means it is judged now.
  if (!sessions_.BrowserLevel(c.session)) return unknown_.SessionWait(c.session);
  // These name their target for a rule of their own, which judges them at
  // once.
  if (c.method == "Target.detachFromTarget" || c.method == "Target.getTargetInfo") return nullptr;
  // Only a browser-level command that names a target can wait. It waits while that target's
  // navigation guard has a confirmation that is not done. A protected target, or one with no
  // guard, is judged at once.
  std::string target = c.Str("targetId");
  if (target.empty()) return nullptr;
  std::shared_ptr<NavGuard> nav = navTable_.OfTarget(target);
  if (!nav || targets_.Protected(target)) return nullptr;
  const NavGuard& g = *nav;
  if (g.confirmation && !g.confirmation->done) return g.confirmation->ready;
  return nullptr;
}

void Guard::ForgetUnknown(const std::string& session) {
  GuardLock lock(mu_);
  unknown_.Forget(session);
}

// --- Command guard ---------------------------------------------------------------

CommandResult Guard::FromCommand(const ParsedCommand& parsed) {
  CommandResult out;
  // A parsed id alone is enough to refuse. Without one nothing is sent, because the page could not
  // match a reply.
  if (!parsed.command) {
    // Any usable id, negative ones too, gets an answer the page can match.
    if (parsed.id) out.reply = Refusal(*parsed.id, "", kNotACommand);
    return out;
  }
  const Command& c = *parsed.command;
  GuardLock lock(mu_);
  // The page's action method (with ids below kOwnIdBase) is answered here with an empty result
  // after VerifyInput, and never reaches the browser. An id at or above kOwnIdBase goes to the
  // command rules.
  if (c.method == "Zelk.action" && c.id < kOwnIdBase) {
    documents_.VerifyInput();
    json::Value v = json::Value::Object();
    v.Set("id", json::Value::Int(c.id));
    v.Set("result", json::Value::Object());
    // As in Acknowledgement, the sessionId member is left out when the session is empty.
    if (!c.session.empty()) v.Set("sessionId", json::Value::String(c.session));
    out.reply = cdp::Encode(v);
    return out;
  }
  // AfterHistory calls the same judgement with true once the history check has passed. Here it is
  // false.
  return JudgeCommand(rooms_, c, false);
}

CommandResult Guard::AfterHistory(const Command& c, bool ok, const json::Value* answer) {
  GuardLock lock(mu_);
  // The history is remembered before it is decoded. A failed call is remembered with a null
  // answer, even though the command is refused below.
  history_.Remember(navs_.OfPageSession(c.session).get(), ok ? answer : nullptr);
  CommandResult out;
  struct Entry {
    std::string id, url, typed;
  };
  std::vector<Entry> entries;
  // Decoding is all or nothing: one malformed entry refuses the command. An entry needs a numeric
  // id. A missing url or userTypedURL becomes empty, but a present non-string one fails the whole
  // answer.
  bool decoded = ok && answer != nullptr && answer->IsObject();
  if (decoded) {
    const json::Value* list = answer->Find("entries");
    decoded = list != nullptr && list->IsArray();
    if (decoded) {
      for (const json::Value& e : list->Items()) {
        const json::Value* id = e.Find("id");
        const json::Value* url = e.Find("url");
        const json::Value* typed = e.Find("userTypedURL");
        if (!e.IsObject() || id == nullptr || !id->IsNumber() || (url != nullptr && !url->IsString()) ||
            (typed != nullptr && !typed->IsString())) {
          decoded = false;
          break;
        }
        // The id is kept as the text it was written with, so matching compares text. Entry 7
        // matches an entryId of 7 but not one of 7.0.
        entries.push_back({id->NumberText(), url ? url->GetString() : "", typed ? typed->GetString() : ""});
      }
    }
  }
  if (!decoded) {
    out.reply = Refusal(c.id, c.session, kHistoryUnknown);
    return out;
  }
  const json::Value* want = c.Param("entryId");
  bool matched = false;
  if (want != nullptr && want->IsNumber()) {
    // The loop does not stop at the first match. If several entries share the id, each destination
    // is checked, and the first one with a reason refuses.
    for (const Entry& e : entries) {
      if (e.id != want->NumberText()) continue;
      matched = true;
      if (std::string reason = DestinationReason(core_, {e.url, e.typed}); !reason.empty()) {
        out.reply = Refusal(c.id, c.session, reason);
        return out;
      }
    }
  }
  // A missing or non-numeric entryId, or one no entry has, is refused with the same text as an
  // undecodable answer.
  if (!matched) {
    out.reply = Refusal(c.id, c.session, kHistoryUnknown);
    return out;
  }
  return JudgeCommand(rooms_, c, true);
}

// --- Browser messages -------------------------------------------------------------

BrowserVerdict Guard::FromBrowser(std::string_view raw) {
  json::Value read;
  // Decoding happens before the lock, so a large message is parsed without holding it. `read`
  // keeps the parse for the scrubber.
  std::optional<Message> decoded = DecodeMessage(raw, &read);
  if (!decoded) {
    // The log function is fixed at construction, so no lock is needed.
    core_.Log("cdp: dropped a browser message that isn't JSON");
    return {};
  }
  const Message& m = *decoded;
  GuardLock lock(mu_);
  // The frame record and the navigation table see every decoded message before any rule does,
  // whichever rule decides it.
  frames_.Event(m);
  navTable_.Progress(m);
  std::optional<BrowserVerdict> decided;
  // The first rule that returns a verdict wins. When none does, the raw bytes are forwarded
  // unchanged.
  for (const BrowserRule& rule : BrowserRules()) {
    decided = rule.judge(*this, m, raw);
    if (decided) break;
  }
  BrowserVerdict v = decided ? std::move(*decided) : Forward(raw);
  // Any reply, or an event that may move frame ownership, triggers the parent and iframe-owner
  // probes and the frame cast cuts.
  if (m.id || FrameMethod(m.method)) {
    Append(v.send, frames_.ProbeParents());
    Append(v.send, frames_.ProbeIframeOwners());
    Append(v.send, worlds_.CutFrameCasts());
  }
  // The debugger is rechecked after every message, whatever the verdict.
  Append(v.send, debugger_.Recheck());
  for (Reservation& r : core_.TakeReleases()) v.releases.push_back(std::move(r));
  unknown_.ResolveUnknown();
  // When the page gets the exact bytes that were parsed, the parse travels with them, so
  // ScrubInPlace need not parse again.
  if (v.forward == raw) v.forwardRead = std::move(read);
  return v;
}

const EventHandler* Guard::EventRow(std::string_view method) {
  // Looks up the shared table (guard_browser.cc). The map's transparent comparator lets a
  // string_view be used without building a string.
  auto h = EventHandlers().find(method);
  return h == EventHandlers().end() ? nullptr : &h->second;
}

std::vector<std::string> Guard::EventMethods() {
  std::vector<std::string> out;
  for (const auto& [m, h] : EventHandlers()) out.push_back(m);
  return out;
}

// --- Scrubbing --------------------------------------------------------------------

std::string Guard::Scrub(std::string_view bytes) {
  // Copies once, then scrubs the copy in place.
  std::string out(bytes);
  ScrubInPlace(out);
  return out;
}

void Guard::ScrubInPlace(std::string& bytes, std::optional<json::Value> given) {
  // Read once: the session's failed forms come from the same reading the
  // steps below rewrite.
  Scrubber::Read read = given ? Scrubber::Read{std::move(*given), false} : Scrubber::ReadMessage(bytes);
  std::vector<FailedForm> failed;
  // The lock is held only while the failed forms are read. A message without a string sessionId
  // gets none.
  if (const json::Value* session = read.root.Find("sessionId"); session != nullptr && session->IsString()) {
    GuardLock lock(mu_);
    failed = navs_.FailedForms(session->GetString());
  }
  // Hidden worlds (their stack frames, and what names their requests),
  // then protected stylesheets.
  std::optional<std::string> scrubbed = core_.scrubber().ScrubRead(std::move(read), failed, [this](json::Value& root) {
    GuardLock lock(mu_);
    bool changed = gate_.Scrub(root);
    return taint_.ScrubAssets(root) || changed;
  });
  // `bytes` is replaced only when the scrubber produced a rewrite, so an unchanged message is
  // never copied.
  if (scrubbed) bytes = std::move(*scrubbed);
}

bool Guard::StartsUnheld(const Command& c) {
  GuardLock lock(mu_);
  const Session* s = sessions_.Find(c.session);
  // Only Runtime.runIfWaitingForDebugger on a known session of a shared-worker type qualifies. An
  // unknown session never does.
  return s != nullptr && c.method == "Runtime.runIfWaitingForDebugger" && SharedWorkerType(s->typ);
}

}  // namespace zelk::caps::cdp
