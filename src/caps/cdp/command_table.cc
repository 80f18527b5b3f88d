#include "caps/cdp/command_table.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <array>
#include <set>

#include "caps/cdp/command_rules.h"
#include "caps/cdp/guard.h"
#include "caps/cdp/guard_tables.h"
#include "protect/urls.h"

namespace zelk::caps::cdp {
namespace {

constexpr std::string_view kAboutNavigation =
    "a browser-side navigation to about: gives the page the origin of whatever drives the browser, so the guard "
    "doesn\u2019t send it; open a new tab on about:blank instead";
constexpr std::string_view kSessionWide =
    "settings for a whole session (headers, user agent, locale, time zone, cache, network conditions, blocked "
    "URLs, emulation) could reach wendle\u2019s pages or the vault, so the guard doesn\u2019t allow them; change a "
    "request through Fetch instead";
constexpr std::string_view kLaterDocuments =
    "scripts and bindings for later documents could run in wendle\u2019s pages or the vault, so the guard "
    "doesn\u2019t allow them; run a script in the page you see with Runtime.evaluate instead";
constexpr std::string_view kLost = "zelk lost track of the browser's targets";
constexpr std::string_view kClientRedirect =
    "zelk can't classify every redirect of this client-issued request before sending it";

bool SessionWideSetting(std::string_view m) {
  static const RE2 kEmulation(R"(^Emulation\.(set|add|update|remove)[A-Z])");
  return InTable(kSessionWideSettings, m) || RE2::PartialMatch(m, kEmulation);
}

// Rows written as a reason: "" allows.
template <std::string (*rule)(Rooms&, const Command&)>
Verdict Reason(Guard& g, const Judging& j) ZELK_REQUIRES(kGuardLock) {
  return Verdict::RefuseIf(rule(g.rooms(), j.c));
}

std::string UnknownSession(Rooms& r, const Command& c) ZELK_REQUIRES(kGuardLock) { return r.unknown.UnknownCheck(c); }
std::string ErrorPage(Rooms& r, const Command& c) ZELK_REQUIRES(kGuardLock) { return r.navs.ErrorPageRule(c); }
std::string WorldCheck(Rooms& r, const Command& c) ZELK_REQUIRES(kGuardLock) { return r.worlds.WorldCheck(c); }

Verdict OwnID(Guard&, const Judging& j) ZELK_REQUIRES(kGuardLock) {
  return j.c.id >= kOwnIdBase ? Verdict::Refuse(fmt::format("id {} is reserved", j.c.id)) : Verdict::Allow();
}

Verdict Unreadable(Guard&, const Judging& j) { return Verdict::RefuseIf(j.c.unreadable); }

Verdict LegacyInterception(Guard&, const Judging& j) ZELK_REQUIRES(kGuardLock) {
  const Command& c = j.c;
  if (c.method == "Network.continueInterceptedRequest" &&
      (c.Param("url") != nullptr || c.Param("rawResponse") != nullptr)) {
    return Verdict::Refuse(
        "Network.continueInterceptedRequest with url or rawResponse follows redirects without hop control; use "
        "Fetch instead");
  }
  return Verdict::Allow();
}

// Whether a text that does not parse still names a scheme: a colon before
// any "/", "?" or "#" (a file: URL behind a non-breaking space, say). An
// empty or relative one does not.
bool NamesScheme(std::string_view url) {
  std::size_t colon = url.find(':');
  return colon != std::string_view::npos && colon < url.find_first_of("/?#");
}

Verdict AboutNavigation(Guard& g, const Judging& j) ZELK_REQUIRES(kGuardLock) {
  if (j.c.method != "Page.navigate") return Verdict::Allow();
  const std::string url = j.c.Str("url");
  std::string scheme = protect::Scheme(url);
  if (scheme == "about") return Verdict::Refuse(std::string(kAboutNavigation));
  if (!scheme.empty()) return Verdict::Allow();
  // An address without a scheme (empty, relative) counts as a navigation
  // to about:; one that names a scheme but does not parse is refused as
  // what it is, a URL the guard cannot read.
  if (NamesScheme(url)) return Verdict::Refuse(g.rooms().core.unparseable());
  return Verdict::Refuse(std::string(kAboutNavigation));
}

Verdict SessionWide(Guard&, const Judging& j) ZELK_REQUIRES(kGuardLock) {
  return SessionWideSetting(j.c.method) ? Verdict::Refuse(std::string(kSessionWide)) : Verdict::Allow();
}

Verdict LaterDocuments(Guard&, const Judging& j) ZELK_REQUIRES(kGuardLock) {
  return InTable(kLaterDocumentCommands, j.c.method) ? Verdict::Refuse(std::string(kLaterDocuments)) : Verdict::Allow();
}

Verdict LocalFiles(Guard&, const Judging& j) { return Verdict::RefuseIf(LocalFileReason(j.c)); }

Verdict Lost(Guard& g, const Judging&) ZELK_REQUIRES(kGuardLock) {
  return g.rooms().core.Lost() ? Verdict::Refuse(std::string(kLost)) : Verdict::Allow();
}

Verdict RefusedSession(Guard& g, const Judging& j) ZELK_REQUIRES(kGuardLock) {
  return g.rooms().sessions.Refused(j.c.session) ? Verdict::Refuse(std::string(kOnProtectedOrigin)) : Verdict::Allow();
}

Verdict Navigation(Guard& g, const Judging& j) ZELK_REQUIRES(kGuardLock) {
  // A shared worker waiting to start is let go before its navigation guard
  // is ready: it cannot be held.
  const Session* s = g.rooms().sessions.Find(j.c.session);
  if (s != nullptr && j.c.method == "Runtime.runIfWaitingForDebugger" && SharedWorkerType(s->typ)) {
    return Verdict::Allow();
  }
  return Verdict::RefuseIf(g.rooms().navs.Rule(j.c));
}

Verdict HistoryLock(Guard& g, const Judging& j) ZELK_REQUIRES(kGuardLock) {
  return Verdict::RefuseIf(g.rooms().history.Rule(j.c));
}

Verdict DocumentsOnlyRule(Guard& g, const Judging& j) ZELK_REQUIRES(kGuardLock) {
  return Verdict::RefuseIf(g.rooms().documents.Rule(j.c));
}

Verdict IDInUse(Guard& g, const Judging& j) ZELK_REQUIRES(kGuardLock) {
  CallKey key{j.c.session, j.c.id};
  // A held answer's id stays the page's until the answer is decided.
  if (g.rooms().calls.InUse(key) || g.rooms().bodies.Holds(key)) {
    return Verdict::Refuse(fmt::format("id {} is in use", j.c.id));
  }
  return Verdict::Allow();
}

Verdict CookieRule(Guard& g, const Judging& j) ZELK_REQUIRES(kGuardLock) {
  return Verdict::RefuseIf(g.rooms().cookies.Rule(j.c));
}

Verdict NumberSpelling(Guard&, const Judging& j) { return Verdict::RefuseIf(NumberSpellingReason(j.c)); }

Verdict DebuggerRule(Guard& g, const Judging& j) ZELK_REQUIRES(kGuardLock) {
  return Verdict::RefuseIf(g.rooms().debugger.Rule(j.c));
}

Verdict ClientRedirect(Guard&, const Judging& j) ZELK_REQUIRES(kGuardLock) {
  return ClientMutation(j.c) && j.c.Str("requestId").empty() ? Verdict::Refuse(std::string(kClientRedirect))
                                                             : Verdict::Allow();
}

Verdict ParameterScan(Guard& g, const Judging& j) ZELK_REQUIRES(kGuardLock) {
  const Command& c = j.c;
  if (!c.params) return Verdict::Allow();
  std::set<std::string> leftOut;
  if (c.method == "Network.getCookies" || c.method == "Page.getCookies") leftOut = {"urls"};
  if (c.method == "Target.detachFromTarget" || c.method == "Target.getTargetInfo") leftOut = {"targetId"};
  return Verdict::RefuseIf(ScanParams(g.rooms(), c, leftOut));
}

Verdict FramesGate(Guard& g, const Judging& j) ZELK_REQUIRES(kGuardLock) {
  std::shared_ptr<NavGuard> nav =
      g.rooms().sessions.Find(j.c.session) != nullptr ? g.rooms().navs.OfPageSession(j.c.session) : nullptr;
  if (nav && nav->framesGate && !nav->framesGate->Closed()) return Verdict::Hold(nav->framesGate);
  return Verdict::Allow();
}

Verdict HistoryEntry(Guard& g, const Judging& j) ZELK_REQUIRES(kGuardLock) {
  if (j.c.method != "Page.navigateToHistoryEntry" || j.historyRead) return Verdict::Allow();
  if (std::string reason = g.rooms().history.EntryRefusal(j.c); !reason.empty())
    return Verdict::Refuse(std::move(reason));
  return Verdict::Hold(nullptr);
}

Verdict LocalAnswer(Guard& g, const Judging& j) ZELK_REQUIRES(kGuardLock) {
  std::optional<std::string> answer = g.rooms().documents.Answer(j.c);
  return answer ? Verdict::Rewrite(std::move(*answer)) : Verdict::Allow();
}

constexpr std::array kRules = {
    // What no page command may be, whoever it is for.
    CommandRule{"own id", OwnID},
    CommandRule{"unreadable", Unreadable},
    CommandRule{"legacy interception", LegacyInterception},
    CommandRule{"about navigation", AboutNavigation},
    CommandRule{"session-wide setting", SessionWide},
    CommandRule{"later documents", LaterDocuments},
    CommandRule{"local files (command_rules.cc)", LocalFiles},
    CommandRule{"lost targets", Lost},
    // Where it is sent: a known, ordinary target whose navigations are
    // guarded (unknown.cc, sessions.cc, navguard.cc).
    CommandRule{"unknown session", Reason<UnknownSession>},
    CommandRule{"refused session", RefusedSession},
    CommandRule{"navigation guard", Navigation},
    CommandRule{"error page", Reason<ErrorPage>},
    CommandRule{"page scope (command_rules.cc)", Reason<ScopeRule>},
    CommandRule{"history lock (conformance.cc)", HistoryLock},
    CommandRule{"documents only (documentsonly.cc)", DocumentsOnlyRule},
    CommandRule{"id in use", IDInUse},
    CommandRule{"number spelling (command_rules.cc)", NumberSpelling},
    // What it does (command_rules.cc).
    CommandRule{"method rules", Reason<MethodRule>},
    CommandRule{"cookies and permissions (cookies.cc)", CookieRule},
    CommandRule{"destination", Reason<DestinationRule>},
    // What it reaches in the renderer (debugger.cc, worlds.cc).
    CommandRule{"debugger", DebuggerRule},
    CommandRule{"worlds", Reason<WorldCheck>},
    CommandRule{"client redirect (clientrequests.cc)", ClientRedirect},
    CommandRule{"parameter scan (command_rules.cc)", ParameterScan},
    // Allowed so far; what is still to wait for or answer here.
    CommandRule{"frames gate (documentsonly.cc)", FramesGate, false},
    CommandRule{"history entry (conformance.cc)", HistoryEntry, false},
    CommandRule{"local answer (documentsonly.cc)", LocalAnswer, false},
};

}  // namespace

std::span<const CommandRule> CommandRules() { return kRules; }

CommandResult JudgeCommand(Rooms& rooms, const Command& c, bool fetchedHistory) {
  CommandResult out;
  const Judging j{c, fetchedHistory};
  for (const CommandRule& rule : CommandRules()) {
    Verdict v = rule.judge(rooms.guard, j);
    switch (v.kind) {
      case Verdict::Kind::kAllow:
        continue;
      case Verdict::Kind::kRefuse:
        if (rule.logRefusal) rooms.core.Log(fmt::format("cdp: refused {}: {}", c.method, v.text));
        out.reply = Refusal(c.id, c.session, v.text);
        return out;
      case Verdict::Kind::kHold:
        out.wait = std::move(v.wait);
        out.history = out.wait == nullptr;
        return out;
      case Verdict::Kind::kRewrite:
        out.reply = std::move(v.text);
        return out;
    }
  }
  Command sent = c;
  rooms.documents.Strip(sent);
  out.forward = AdmitCommand(rooms, sent);
  return out;
}

std::string AdmitCommand(Rooms& rooms, const Command& c) {
  CallKey key{c.session, c.id};
  rooms.calls.Admit(key, KindOf(c.method));
  rooms.bodies.NoteCall(c);
  rooms.clients.Note(c.session, c.id, c);
  bool continuation = FetchContinuation(c.method);
  if (continuation) {
    for (std::string_view k : {"requestId", "interceptionId"}) {
      std::string request = c.Str(k);
      if (request.empty()) continue;
      rooms.calls.NoteContinue(key, rooms.net.Handed(RequestKey{c.session, request}));
    }
  }
  if (!InTable(kNavigationCommands, c.method) && !continuation) {
    if (std::shared_ptr<NavGuard> nav = rooms.navs.OfPageSession(c.session)) {
      rooms.calls.NoteCommit(key, CommitMark{nav, nav->commits, nav->historyLocked});
    }
  }
  rooms.worlds.NoteCast(c.session, c.method);
  if (c.method == "Target.attachToTarget") {
    if (std::string target = c.Str("targetId"); !target.empty()) {
      rooms.calls.NoteAttach(key, target);
    }
  }
  rooms.debugger.Note(c.session, c.id, c);
  return c.Bytes();
}

}  // namespace zelk::caps::cdp
