// The DevTools guard of one cdp relay: it stands between the page and the
// browser, judging every command the page sends and keeping the record of
// browser targets and sessions those judgements need.
//
// A Guard is pure logic over messages: it performs no I/O, starts no tasks
// and never waits. The relay hands it each message as raw text and carries
// out what it answers (bytes for the browser, bytes for the page, a gate to
// wait on outside the guard). Every message is parsed once; numbers keep the
// text they were written with.
//
// Page command ids stay below kOwnIdBase; the guard's own commands use the
// ids above it on the same connection, so the two never meet.
//
// This header is the guard's face to the relay. Each concern lives in a
// part of its own (rooms.h lists them, each with its header); the command
// rules and browser-message rules run as tables (command_table.h,
// browser_table.h).
//
// Thread-safety: one mutex guards the whole record and every part of it
// (guard_lock.h). The public methods take it; every part's operations
// require it, as their annotations state and every build checks. Code
// outside the guard takes it as GuardLock(g.Mutex()) and reaches the parts
// through rooms(), tests too. No callback runs under it except the answer
// callbacks of own calls, which only return commands to send.
#pragma once

#include "caps/cdp/answers.h"
#include "caps/cdp/browser_table.h"
#include "caps/cdp/calls.h"
#include "caps/cdp/command_rules.h"
#include "caps/cdp/command_table.h"
#include "caps/cdp/clientrequests.h"
#include "caps/cdp/conformance.h"
#include "caps/cdp/cookies.h"
#include "caps/cdp/debugger.h"
#include "caps/cdp/documentsonly.h"
#include "caps/cdp/extras.h"
#include "caps/cdp/frames.h"
#include "caps/cdp/gone.h"
#include "caps/cdp/guard_core.h"
#include "caps/cdp/guard_net.h"
#include "caps/cdp/held.h"
#include "caps/cdp/navguard.h"
#include "caps/cdp/navtable.h"
#include "caps/cdp/guard_lock.h"
#include "caps/cdp/guard_types.h"
#include "caps/cdp/pausegate.h"
#include "caps/cdp/rooms.h"
#include "caps/cdp/sessions.h"
#include "caps/cdp/stacks.h"
#include "caps/cdp/taint.h"
#include "caps/cdp/targets.h"
#include "caps/cdp/unknown.h"
#include "caps/cdp/worlds.h"

namespace zelk::caps::cdp {

class Guard {
 public:
  // `logf` may be empty. Every time the guard and its relay read is read on
  // `clock`; null means the steady clock.
  Guard(protect::Origins origins, LogFunc logf, std::shared_ptr<loop::Clock> clock = nullptr);
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;

  // The lock, for code outside the guard and the tests: GuardLock(g.Mutex()),
  // which the thread-safety analysis sees.
  [[nodiscard]] base::Mutex& Mutex() ZELK_RETURN_CAPABILITY(kGuardLock) { return mu_; }
  // The guard's parts (rooms.h), for code that holds the lock: the debugger
  // relay, the rule tables and the tests.
  [[nodiscard]] Rooms& rooms() { return rooms_; }

  // --- Own calls ---------------------------------------------------------
  using OwnCall = cdp::OwnCall;
  using ReserveFn = cdp::ReserveFn;
  // A command of the guard's own, answered through the call's channel.
  OwnCall Call(const std::string& session, std::string_view method, std::optional<json::Value> params);
  // Forgets the call; a late answer is dropped for a while.
  void Cancel(const std::shared_ptr<RelayCall>& call);
  void SetRelaySession(std::string session);

  // --- Targets -----------------------------------------------------------
  // The relay's first target listing: openers are decided first.
  void ObserveAll(const std::vector<TargetInfo>& infos);
  void ReleaseAllocations();

  // --- What the relay gives and calls (each call takes the lock) ----------
  // Set once before the relay's pumps run.
  void SetRelay(ReserveFn reserveBytes, std::function<void(const std::shared_ptr<NavGuard>&)> scheduleInitial);
  [[nodiscard]] ReadClock& Reads() { return core_.reads(); }
  // The guard's clock (never null).
  [[nodiscard]] const std::shared_ptr<loop::Clock>& clock() const { return core_.clock(); }
  // The 10 s expiry of a held auto-attached session: commands for the browser.
  std::vector<std::string> ExpireHold(const std::string& session);
  // The 2 s expiries of held extra-info events, answers and paused requests.
  Expiry ExpireExtras(const std::string& session, const std::string& request);
  Expiry ExpireAnswer(const std::string& session, std::int64_t id);
  Expiry ExpirePause(const std::string& target, const std::string& request);
  // The 50 ms retry of a page's initial history check: a command, or none.
  std::optional<std::string> RetryInitial(const std::shared_ptr<NavGuard>& nt);
  // One watchdog pass; the relay ticks it every WatchPeriod() until it ends.
  // It only settles what waited past its bounds, so it sends the browser
  // nothing.
  void NavWatch(std::chrono::steady_clock::time_point now);
  [[nodiscard]] std::chrono::milliseconds WatchPeriod() const;
  // Whether a session is browser-level; what a command must wait for before
  // it may be judged (null: judge now); dropping a settled unknown session.
  [[nodiscard]] bool BrowserScope(const std::string& session);
  [[nodiscard]] std::shared_ptr<base::Signal> CommandWait(const Command& c);
  void ForgetUnknown(const std::string& session);
  // True for a command the relay must never hold.
  [[nodiscard]] bool StartsUnheld(const Command& c);

  // --- Command guard -----------------------------------------------------
  // Runs the rules of command_table.h in order.
  CommandResult FromCommand(const ParsedCommand& parsed);
  // Finishes a Page.navigateToHistoryEntry once its history was asked;
  // `answer` is the result object of Page.getNavigationHistory.
  CommandResult AfterHistory(const Command& c, bool ok, const json::Value* answer);

  // --- Browser messages -------------------------------------------------
  // Judges one message the browser sent: what reaches the page, what is
  // sent to the browser, what is held.
  [[nodiscard]] BrowserVerdict FromBrowser(std::string_view raw);
  // The event table: every event method with a handler; the handler of
  // one, or null.
  [[nodiscard]] static std::vector<std::string> EventMethods();
  [[nodiscard]] static const EventHandler* EventRow(std::string_view method);

  // --- Scrubbing --------------------------------------------------------
  // What to write to the page for one message: the same bytes when nothing
  // in it could name a protected origin, else the message rewritten. Takes
  // the lock only to read the failed URLs of the message's session.
  [[nodiscard]] std::string Scrub(std::string_view bytes);
  // Scrub in place: `bytes` stay as they are when nothing changed, so a
  // large message passed on whole is not copied. `read`, when given, is
  // the parse of `bytes` (BrowserVerdict::forwardRead).
  void ScrubInPlace(std::string& bytes, std::optional<json::Value> read = std::nullopt);

  // --- Debugger gate: the relay's verifier and deadline timer -------------
  // Each hands on to the debugger part (debugger.h).
  [[nodiscard]] bool DebuggerPlacementPending(const std::shared_ptr<DebuggerPause>& pause, const Message& m);
  [[nodiscard]] BrowserVerdict PublishDebugger(const std::shared_ptr<DebuggerPause>& pause, const Message& m);
  std::optional<std::string> CancelDebuggerPublication(const std::shared_ptr<DebuggerPause>& pause);
  std::optional<std::string> ExpireDebugger(const std::shared_ptr<DebuggerPause>& pause);

 private:
  base::Mutex mu_;
  GuardCore core_;
  // Before every part: the parts register with it as they are built.
  GoneNotice gone_;
  Calls calls_{gone_};
  Stacks stacks_{core_.o()};
  // The rule tables' and the tests' view of every part (rooms.h).
  Rooms rooms_{*this,    core_,   targets_, sessions_, navs_,     navTable_, unknown_, calls_,
               stacks_,  taint_,  clients_, net_,      extras_,   bodies_,   gate_,    worlds_,
               debugger_, documents_, history_, held_, cookies_, frames_};
  // Each part is given the parts it reads. Some of those are built after
  // it, which is sound: no part's constructor touches another part.
  Targets targets_{{.core = core_,
                    .sessions = sessions_,
                    .navs = navs_,
                    .navTable = navTable_,
                    .unknown = unknown_,
                    .calls = calls_,
                    .held = held_,
                    .frames = frames_},
                   gone_};
  Sessions sessions_{{.core = core_, .targets = targets_, .navTable = navTable_, .calls = calls_, .held = held_},
                     gone_};
  NavTable navTable_{core_};
  UnknownSessions unknown_{core_, sessions_, navTable_, targets_};
  NavGuards navs_{{.core = core_,
                   .targets = targets_,
                   .sessions = sessions_,
                   .navTable = navTable_,
                   .calls = calls_,
                   .clients = clients_,
                   .documents = documents_,
                   .history = history_,
                   .frames = frames_},
                  gone_};
  Cookies cookies_{core_, sessions_};
  Taint taint_{{.core = core_, .sessions = sessions_}, gone_};
  ClientRequests clients_{{.sessions = sessions_, .navs = navs_}, gone_};
  Network net_{{.core = core_,
                .targets = targets_,
                .sessions = sessions_,
                .calls = calls_,
                .stacks = stacks_,
                .clients = clients_,
                .gate = gate_},
               gone_};
  Extras extras_{{.core = core_, .sessions = sessions_, .net = net_}, gone_};
  Bodies bodies_{{.core = core_, .sessions = sessions_, .calls = calls_, .net = net_, .extras = extras_}, gone_};
  PauseGate gate_{{.guard = *this,
                   .core = core_,
                   .sessions = sessions_,
                   .navTable = navTable_,
                   .calls = calls_,
                   .stacks = stacks_,
                   .taint = taint_,
                   .clients = clients_,
                   .net = net_},
                  gone_};
  Worlds worlds_{{.core = core_, .targets = targets_, .sessions = sessions_, .calls = calls_, .frames = frames_},
                 gone_};
  Debugger debugger_{{.core = core_,
                      .targets = targets_,
                      .sessions = sessions_,
                      .navTable = navTable_,
                      .calls = calls_,
                      .taint = taint_,
                      .worlds = worlds_},
                     gone_};
  DocumentsOnly documents_{
      {.core = core_, .sessions = sessions_, .navTable = navTable_, .calls = calls_, .worlds = worlds_}};
  History history_{{.core = core_, .sessions = sessions_, .navs = navs_, .navTable = navTable_, .calls = calls_}};
  HeldSessions held_{{.core = core_, .targets = targets_, .sessions = sessions_, .navs = navs_, .unknown = unknown_},
                     gone_};
  Frames frames_{{.core = core_,
                  .targets = targets_,
                  .sessions = sessions_,
                  .navTable = navTable_,
                  .calls = calls_,
                  .worlds = worlds_}};
};

// Network header and cookie filters; each reports whether it removed
// anything. Names compare without regard to case.
[[nodiscard]] json::Value FilterCookies(const protect::Origins& o, const json::Value& v);
bool FilterAssociated(const protect::Origins& o, json::Value& object, std::string_view key);

// Documents-only mode: the browser's answer to a full interception request
// that it can pause only documents, and its confirmation that it does.
[[nodiscard]] bool DocumentsOnlyRefusal(std::string_view error);
[[nodiscard]] bool HoldsDocuments(std::string_view result);
// {"id":id,"result":{},"sessionId":session}; no session member when empty.
[[nodiscard]] std::string Acknowledgement(std::int64_t id, std::string_view session);
// Events that still reach the page from a session on a protected error page.
[[nodiscard]] bool ErrorPageEvent(std::string_view method);

}  // namespace zelk::caps::cdp
