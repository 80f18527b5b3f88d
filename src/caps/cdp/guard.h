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
// Thread-safety: one mutex guards the whole record and every part of it
// (guard_lock.h). Public methods without the Locked suffix take it; methods
// named ...Locked, and every part's operations, require it, as their
// annotations state and a Clang build checks (tools/thread-safety). Code
// outside the guard takes it as GuardLock(g.Mutex()); tests use Lock(). No
// callback runs under it except the answer callbacks of own calls, which
// only return commands to send.
#pragma once

#include "caps/cdp/answers.h"
#include "caps/cdp/calls.h"
#include "caps/cdp/clientrequests.h"
#include "caps/cdp/conformance.h"
#include "caps/cdp/cookies.h"
#include "caps/cdp/debugger.h"
#include "caps/cdp/documentsonly.h"
#include "caps/cdp/extras.h"
#include "caps/cdp/guard_core.h"
#include "caps/cdp/guard_net.h"
#include "caps/cdp/held.h"
#include "caps/cdp/navguard.h"
#include "caps/cdp/guard_lock.h"
#include "caps/cdp/guard_types.h"
#include "caps/cdp/pausegate.h"
#include "caps/cdp/rooms.h"
#include "caps/cdp/sessions.h"
#include "caps/cdp/stacks.h"
#include "caps/cdp/taint.h"
#include "caps/cdp/targets.h"
#include "caps/cdp/worlds.h"

namespace zelk::caps::cdp {

// What the browser-message guard calls in the navigation, network and
// documents-only guards, which live in files of their own. Each member
// starts with a stand-in that fails closed (drops, or begins a pending
// confirmation); the owners of those guards replace them at construction.
// All run with the guard's lock held.
struct BrowserHooks {
  // A target's navigation guard gets its session or the target moved.
  std::function<std::vector<std::string>(Guard&, const std::string& target, const std::string& type)> touch;
  // An event on a navigation guard's own session: requests it saw.
  std::function<BrowserVerdict(Guard&, const std::shared_ptr<NavGuard>&, const Message&)> navRequest;
  // The navigation guard's own reading of a browser event.
  std::function<std::vector<std::string>(Guard&, const std::shared_ptr<NavGuard>&, const Message&)> navEvent;
  // Starts a confirmation of the target's document.
  std::function<void(Guard&, const std::shared_ptr<NavGuard>&)> beginConfirm;
  // The relay's browser session saw a session detach.
  std::function<void(Guard&, const std::string& session)> navDetached;
  // The session shows the browser's error page for a protected URL.
  std::function<bool(Guard&, const std::string& session)> errorPageSession;
  // Events a protected error page still passes.
  std::function<bool(std::string_view method)> errorPageEvent;
  // In documents-only mode an error answer keeps only code and message.
  std::function<std::string(Guard&, const Message&, std::string raw)> plainError;
  // The debugger gate: takes every "Debugger." event.
  EventHandler debugger;
  // Handlers of event-table rows owned elsewhere, by event method; a row
  // without one here is dropped.
  std::map<std::string, EventHandler, std::less<>> events;
};

// Stand-ins for every hook; see BrowserHooks.
[[nodiscard]] BrowserHooks DefaultBrowserHooks();
// The hooks a guard starts with: the navigation, documents-only and
// evidence guards' own handlers.
[[nodiscard]] BrowserHooks GuardBrowserHooks();

class Guard {
 public:
  // `logf` may be empty.
  Guard(protect::Origins origins, LogFunc logf);
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;

  // The lock for tests; code outside the guard takes GuardLock(g.Mutex()),
  // which the thread-safety analysis sees.
  [[nodiscard]] std::unique_lock<std::mutex> Lock() { return std::unique_lock(mu_); }
  [[nodiscard]] std::mutex& Mutex() ZELK_RETURN_CAPABILITY(kGuardLock) { return mu_; }

  // --- Own calls ---------------------------------------------------------
  using OwnCall = cdp::OwnCall;
  using ReserveFn = cdp::ReserveFn;
  // A command of the guard's own: the next free id above kOwnIdBase on that
  // session. `params` must be an object when given.
  OwnCall NewCallLocked(const std::string& session, std::string_view method, std::optional<json::Value> params,
                        bool wantReply) ZELK_REQUIRES(kGuardLock);
  OwnCall Call(const std::string& session, std::string_view method, std::optional<json::Value> params);
  // Forgets the call; a late answer is dropped for a while.
  void Cancel(const std::shared_ptr<RelayCall>& call);
  void SetRelaySession(std::string session);

  // --- Targets -----------------------------------------------------------
  std::shared_ptr<Target> RecordLocked(const TargetInfo& info) ZELK_REQUIRES(kGuardLock);
  [[nodiscard]] bool DecideLocked(const Target& t, bool previous) const ZELK_REQUIRES(kGuardLock);
  // For a target the browser reported; gives commands for the browser.
  std::vector<std::string> ObserveLocked(const TargetInfo& info) ZELK_REQUIRES(kGuardLock);
  // The relay's first target listing: openers are decided first.
  void ObserveAll(const std::vector<TargetInfo>& infos);
  std::vector<std::string> ProtectLocked(Target& t) ZELK_REQUIRES(kGuardLock);
  void DestroyedLocked(const std::string& id) ZELK_REQUIRES(kGuardLock);
  void ForgetSessionLocked(const std::string& id) ZELK_REQUIRES(kGuardLock);
  void ReleaseAllocations();

  // --- What the relay gives and calls (each call takes the lock) ----------
  // Set once before the relay's pumps run.
  void SetRelay(ReserveFn reserveBytes, std::function<void(const std::shared_ptr<NavGuard>&)> scheduleInitial);
  [[nodiscard]] ReadClock& Reads() { return core_.reads(); }
  // The 10 s expiry of a held auto-attached session: commands for the browser.
  std::vector<std::string> ExpireHold(const std::string& session);
  // The 2 s expiries of held extra-info events, answers and paused requests.
  Expiry ExpireExtras(const std::string& session, const std::string& request);
  Expiry ExpireAnswer(const std::string& session, std::int64_t id);
  Expiry ExpirePause(const std::string& target, const std::string& request);
  // The 50 ms retry of a page's initial history check: a command, or none.
  std::optional<std::string> RetryInitial(const std::shared_ptr<NavGuard>& nt);
  // One watchdog pass; the relay ticks it every WatchPeriod() until it ends.
  // Gives commands for the browser.
  std::vector<std::string> NavWatch(std::chrono::steady_clock::time_point now);
  [[nodiscard]] std::chrono::milliseconds WatchPeriod() const;
  // Whether a session is browser-level; what a command must wait for before
  // it may be judged (null: judge now); dropping a settled unknown session.
  [[nodiscard]] bool BrowserScope(const std::string& session);
  [[nodiscard]] std::shared_ptr<base::Signal> CommandWait(const Command& c);
  void ForgetUnknown(const std::string& session);

  // --- Command guard -----------------------------------------------------
  // Runs the rules of command_table.h in order; takes the lock.
  CommandResult FromCommand(const ParsedCommand& parsed);
  // Finishes a Page.navigateToHistoryEntry once its history was asked;
  // `answer` is the result object of Page.getNavigationHistory.
  CommandResult AfterHistory(const Command& c, bool ok, const json::Value* answer);
  std::string AdmitLocked(const Command& c) ZELK_REQUIRES(kGuardLock);

  // --- Browser messages -------------------------------------------------
  // Judges one message the browser sent: what reaches the page, what is
  // sent to the browser, what is held. Takes the lock.
  [[nodiscard]] BrowserVerdict FromBrowser(std::string_view raw);
  BrowserHooks& HooksLocked() ZELK_REQUIRES(kGuardLock) { return hooks_; }
  // The event table: every event method with a handler; the handler of
  // one, or null.
  [[nodiscard]] static std::vector<std::string> EventMethods();
  [[nodiscard]] static const EventHandler* EventRow(std::string_view method);

  // Answers (lock held).
  BrowserVerdict AnswerLocked(const Message& m, std::string_view raw) ZELK_REQUIRES(kGuardLock);
  BrowserVerdict ResponseLocked(const Message& m, std::string_view raw) ZELK_REQUIRES(kGuardLock);
  BrowserVerdict RelayEventLocked(const Message& m) ZELK_REQUIRES(kGuardLock);
  std::vector<std::string> InfoLocked(const json::Value* value) ZELK_REQUIRES(kGuardLock);
  bool RedactInfoLocked(json::Value* object, const TargetInfo& t) const ZELK_REQUIRES(kGuardLock);
  [[nodiscard]] bool EventProtectedLocked(const json::Value& v, int depth) const ZELK_REQUIRES(kGuardLock);
  bool FilterWorkersLocked(json::Value& params, std::string_view listKey, std::string_view urlKey,
                           std::string_view idKey) ZELK_REQUIRES(kGuardLock);
  [[nodiscard]] std::shared_ptr<Target> SessionTargetLocked(const std::string& session) const ZELK_REQUIRES(kGuardLock);
  std::vector<std::string> MarkLocked(Target& t) ZELK_REQUIRES(kGuardLock);
  std::vector<std::string> HideLocked(const std::string& session, const std::string& parent, const std::string& target,
                                      bool waiting) ZELK_REQUIRES(kGuardLock);
  std::string ResumeLocked(const std::string& session, const std::string& target) ZELK_REQUIRES(kGuardLock);

  // --- Frame ownership (lock held) --------------------------------------
  [[nodiscard]] std::shared_ptr<Target> FrameOwnerLocked(const std::string& frame, const std::string& ctx) const
      ZELK_REQUIRES(kGuardLock);
  [[nodiscard]] std::shared_ptr<Target> IframePageLocked(const Target& iframe) const ZELK_REQUIRES(kGuardLock);
  // Changes only the record of `t`.
  void BindIframeDocumentLocked(Target& t) const ZELK_REQUIRES(kGuardLock);
  [[nodiscard]] bool IframeProtectedLocked(const std::string& page) const ZELK_REQUIRES(kGuardLock);
  [[nodiscard]] bool IframeDocumentInactiveLocked(const Target& iframe) const ZELK_REQUIRES(kGuardLock);
  void FrameEventLocked(const Message& m) ZELK_REQUIRES(kGuardLock);
  std::vector<std::string> ProbeIframeOwnersLocked() ZELK_REQUIRES(kGuardLock);
  void FrameOwnerAnsweredLocked(const std::shared_ptr<Target>& iframe, const std::shared_ptr<FrameOwnership>& probe,
                                const std::shared_ptr<NavGuard>& pageGuard, const Message& answer)
      ZELK_REQUIRES(kGuardLock);
  std::vector<std::string> ProbeFrameParentsLocked() ZELK_REQUIRES(kGuardLock);
  void ProbedFrameTreeLocked(const std::shared_ptr<Target>& page, const std::string& url, const Message& answer)
      ZELK_REQUIRES(kGuardLock);
  void FrameProbeFailedLocked(const std::string& page, std::string_view method) ZELK_REQUIRES(kGuardLock);

  // --- Scrubbing --------------------------------------------------------
  // What to write to the page for one message: the same bytes when nothing
  // in it could name a protected origin, else the message rewritten. Takes
  // the lock only to read the failed URLs of the message's session.
  [[nodiscard]] std::string Scrub(std::string_view bytes);
  // Scrub in place: `bytes` stay as they are when nothing changed, so a
  // large message passed on whole is not copied.
  void ScrubInPlace(std::string& bytes);
  [[nodiscard]] std::vector<FailedForm> FailedFormsLocked(const std::string& session) const ZELK_REQUIRES(kGuardLock);

  // --- Navigation guard and target confirmation (navguard.cc, targetguard.cc)
  using AnswerFn = std::function<std::vector<std::string>(const Message&)>;
  // One own command whose answer goes to `fn` (run under the lock).
  std::string CallbackLocked(const std::string& session, std::string_view method, std::optional<json::Value> params,
                             AnswerFn fn) ZELK_REQUIRES(kGuardLock);
  // Starts the target's navigation guard; the attach command, or nothing.
  std::vector<std::string> TouchLocked(const std::string& id, const std::string& type) ZELK_REQUIRES(kGuardLock);
  std::vector<std::string> NavAttachedLocked(const std::shared_ptr<NavGuard>& nt, const Message& answer)
      ZELK_REQUIRES(kGuardLock);
  std::vector<std::string> StepLocked(const std::shared_ptr<NavGuard>& nt, const Message& answer)
      ZELK_REQUIRES(kGuardLock);
  // Every event on the guard's own session, main-frame commits seen on the
  // page's sessions, and confirmation replays.
  std::vector<std::string> NavEventLocked(const std::shared_ptr<NavGuard>& nt, const Message& m)
      ZELK_REQUIRES(kGuardLock);
  void CommitLocked(NavGuard& nt, const Message& m) ZELK_REQUIRES(kGuardLock);
  void NavDetachedLocked(const std::string& session) ZELK_REQUIRES(kGuardLock);
  std::vector<std::string> NavReleaseLocked(const std::shared_ptr<NavGuard>& nt) ZELK_REQUIRES(kGuardLock);
  void NavForgetLocked(const std::string& target) ZELK_REQUIRES(kGuardLock);
  // True for a command the relay must never hold; takes the lock.
  [[nodiscard]] bool StartsUnheld(const Command& c);
  [[nodiscard]] bool ErrorPageSessionLocked(const std::string& session) const ZELK_REQUIRES(kGuardLock);
  void BeginConfirmLocked(NavGuard& nt) ZELK_REQUIRES(kGuardLock);
  std::vector<std::string> ConfirmTargetLocked(const std::shared_ptr<NavGuard>& nt) ZELK_REQUIRES(kGuardLock);
  std::vector<std::string> ConfirmedTargetLocked(const std::shared_ptr<NavGuard>& nt, std::uint64_t serial,
                                                 std::uint64_t revision, const Message& answer)
      ZELK_REQUIRES(kGuardLock);
  [[nodiscard]] std::shared_ptr<Target> InheritedParentLocked(const Target& t, const std::string& parentId) const
      ZELK_REQUIRES(kGuardLock);
  [[nodiscard]] std::string FrameParentReasonLocked(const Target& t, const std::string& parentId) const
      ZELK_REQUIRES(kGuardLock);
  [[nodiscard]] bool OrdinaryFrameParentLocked(const Target& t, const std::string& parentId) const
      ZELK_REQUIRES(kGuardLock);
  [[nodiscard]] bool OrdinaryOpenerFrameLocked(const Target& page, const std::string& frame) const
      ZELK_REQUIRES(kGuardLock);
  // True when the target may hold a protected frame.
  [[nodiscard]] bool KnownProtectedFramesLocked(const std::string& target) const ZELK_REQUIRES(kGuardLock);
  // The first history check of a page's guard; settles it ready.
  // Records a frame whose protected document load was failed.
  std::vector<std::string> BlockChildLocked(const std::string& target, const std::string& frame)
      ZELK_REQUIRES(kGuardLock);
  // The relay's time away from the browser socket so far.
  [[nodiscard]] std::chrono::nanoseconds AwayLocked() const ZELK_REQUIRES(kGuardLock) { return core_.Away(); }

  // The recorded target of a page session, "" when unknown; the type of its
  // target (or of the session when the target has no record).
  [[nodiscard]] std::string WorldTargetLocked(const std::string& session) const ZELK_REQUIRES(kGuardLock);
  [[nodiscard]] std::string SessionTypeLocked(const std::string& session) const ZELK_REQUIRES(kGuardLock);

  // --- Held and unknown sessions, bounds and watchdog (hold.cc) -----------
  // Forgets the frame as a blocked child and as the parent of any.
  void ClearBlockedChildrenLocked(const std::string& id) ZELK_REQUIRES(kGuardLock);
  // Stamps progress of the unknown session or navigation guard the browser
  // message belongs to.
  void ProgressLocked(const Message& m) ZELK_REQUIRES(kGuardLock);
  void MovedLocked(NavGuard& nt, std::chrono::steady_clock::time_point now) ZELK_REQUIRES(kGuardLock);
  // Settles ready every unknown session the guard has come to know.
  void ResolveUnknownLocked() ZELK_REQUIRES(kGuardLock);
  // What a command on the session waits for before it is judged; null: no
  // wait. A session never heard of gets an unknown entry on first use.
  std::shared_ptr<base::Signal> SessionWaitLocked(const std::string& session) ZELK_REQUIRES(kGuardLock);

  // --- Debugger gate: the relay's verifier and deadline timer -------------
  // Each takes the lock and hands on to the debugger part (debugger.h).
  [[nodiscard]] bool DebuggerPlacementPending(const std::shared_ptr<DebuggerPause>& pause, const Message& m);
  [[nodiscard]] BrowserVerdict PublishDebugger(const std::shared_ptr<DebuggerPause>& pause, const Message& m);
  std::optional<std::string> CancelDebuggerPublication(const std::shared_ptr<DebuggerPause>& pause);
  std::optional<std::string> ExpireDebugger(const std::shared_ptr<DebuggerPause>& pause);

  // --- Read access for the guard's other parts and tests -----------------
  [[nodiscard]] std::shared_ptr<Target> TargetLocked(const std::string& id) const ZELK_REQUIRES(kGuardLock);
  [[nodiscard]] const Session* SessionLocked(const std::string& id) const ZELK_REQUIRES(kGuardLock);
  [[nodiscard]] bool SessionKnownLocked(const std::string& session) const ZELK_REQUIRES(kGuardLock);
  [[nodiscard]] bool SessionRefusedLocked(const std::string& session) const ZELK_REQUIRES(kGuardLock);
  [[nodiscard]] bool TargetProtectedLocked(const std::string& target) const ZELK_REQUIRES(kGuardLock);
  [[nodiscard]] std::shared_ptr<NavGuard> NavOfSessionLocked(const std::string& session) const
      ZELK_REQUIRES(kGuardLock);
  [[nodiscard]] const std::vector<std::string>& TombstonesLocked() const ZELK_REQUIRES(kGuardLock) {
    return targets_.Tombstones();
  }

  // The target, session and navigation records together, as the guard's
  // tests read and arrange them; each field belongs to the part named.
  struct TargetState {
    std::map<std::string, std::shared_ptr<Target>>& targets;        // Targets
    std::vector<std::string>& tombstones;                           // Targets
    std::map<std::string, std::string>& blockedChildren;            // Targets
    std::map<std::string, std::shared_ptr<NavGuard>>& navTargets;   // NavGuards
    std::map<std::string, std::shared_ptr<NavGuard>>& navSessions;  // NavGuards
    std::map<std::string, std::shared_ptr<NavGuard>>& unknown;      // NavGuards
    std::map<std::string, int>& frameProbeAttempts;                 // Targets
    std::set<std::string>& frameProbed;                             // Targets
    std::map<std::string, std::set<std::string>>& frames;           // Targets
    std::set<std::string>& swProtected;                             // Targets
    bool& swProtectedFull;                                          // Targets
    std::vector<std::string>& patterns;                             // NavGuards
  };
  using SessionState = SessionRecord;

  // The guard's parts; the caller holds the lock.
  Rooms& rooms() { return rooms_; }
  GuardCore& CoreLocked() ZELK_REQUIRES(kGuardLock) { return core_; }
  TargetState TargetsLocked() ZELK_REQUIRES(kGuardLock);
  SessionState& SessionsLocked() ZELK_REQUIRES(kGuardLock) { return sessions_.State(); }
  Calls& CallsLocked() ZELK_REQUIRES(kGuardLock) { return calls_; }

  // Still to move to parts of their own: the command rules, the parameter
  // scan and the navigation guard's checks.
  void Logf(const std::string& line) const { core_.Log(line); }
  // Command rules and the parameter scan (command_rules.cc).
  std::string UnknownCheckLocked(const Command& c) const ZELK_REQUIRES(kGuardLock);
  std::string RuleLocked(const Command& c) const ZELK_REQUIRES(kGuardLock);
  std::string DestinationRuleLocked(const Command& c) const ZELK_REQUIRES(kGuardLock);
  std::string DestinationReasonLocked(const std::vector<std::string>& urls) const ZELK_REQUIRES(kGuardLock);
  std::string ScanLocked(const json::Value& v, const Command& c, const std::set<std::string>& leftOut, int depth) const
      ZELK_REQUIRES(kGuardLock);
  std::string ScanKeyLocked(std::string_view key, const json::Value& v, const Command& c) const
      ZELK_REQUIRES(kGuardLock);
  std::string ScanStringLocked(std::string_view key, const std::string& text, const Command& c) const
      ZELK_REQUIRES(kGuardLock);
  std::string RequestRuleLocked(const std::string& request, const Command& c) const ZELK_REQUIRES(kGuardLock);
  std::string NavCheckLocked(const Command& c) const ZELK_REQUIRES(kGuardLock);
  std::string ErrorPageCheckLocked(const Command& c) const ZELK_REQUIRES(kGuardLock);
  // Page-scoped domains need a page's session (command_rules.cc).
  std::string ScopeRuleLocked(const Command& c) const ZELK_REQUIRES(kGuardLock);
  std::string WorldCheckLocked(const Command& c) const ZELK_REQUIRES(kGuardLock);
  bool OwnContextLocked(const std::string& ctx) const ZELK_REQUIRES(kGuardLock);
  std::string TargetOfSessionLocked(const std::string& session) const ZELK_REQUIRES(kGuardLock);
  CommandResult AfterCheckLocked(const Command& c, bool fetchedHistory) ZELK_REQUIRES(kGuardLock);

  bool RelevantIframeLocked(const Target& t) const ZELK_REQUIRES(kGuardLock);
  void RegisterSessionLocked(const std::string& id, const Target& t, const std::string& parent, bool waiting)
      ZELK_REQUIRES(kGuardLock);

  BrowserHooks hooks_;
  std::mutex mu_;
  GuardCore core_;
  Calls calls_;
  Stacks stacks_{core_.o()};
  Rooms rooms_{*this,   core_,   targets_, sessions_, navs_,     calls_,     stacks_,  taint_, clients_, net_,
               extras_, bodies_, gate_,    worlds_,   debugger_, documents_, history_, held_,  cookies_};
  Targets targets_{rooms_};
  Sessions sessions_{rooms_};
  NavGuards navs_{rooms_, core_.o()};
  Cookies cookies_{rooms_};
  Taint taint_{rooms_};
  ClientRequests clients_{rooms_};
  Network net_{rooms_};
  Extras extras_{rooms_};
  Bodies bodies_{rooms_};
  PauseGate gate_{rooms_};
  Worlds worlds_{rooms_};
  Debugger debugger_{rooms_};
  DocumentsOnly documents_{rooms_};
  History history_{rooms_};
  HeldSessions held_{rooms_};
};

// Target-type sets.
[[nodiscard]] bool PageTargetType(std::string_view type);
[[nodiscard]] bool WorkerTargetType(std::string_view type);
[[nodiscard]] bool SharedWorkerType(std::string_view type);

// True for the commands that settle a paused request.
[[nodiscard]] bool FetchContinuation(std::string_view method);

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

// The parameters that hold the URL a command loads (none for most methods).
[[nodiscard]] std::vector<std::string_view> DestinationParams(std::string_view method);
// The refusal of a command that makes the browser read or write a file on
// this computer that the page names; "" for any other command.
[[nodiscard]] std::string LocalFileReason(const Command& c);
// The refusal of a command holding an id the guard judges that is not
// written as a plain integer; "" when there is none.
[[nodiscard]] std::string NumberSpellingReason(const Command& c);

}  // namespace zelk::caps::cdp
