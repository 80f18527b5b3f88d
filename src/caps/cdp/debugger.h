// The debugger gate's record: what the guard keeps per page session that
// uses the "Debugger" domain, the scripts and pauses it holds back from the
// page, and the limits on them.
//
// The debugger domains can read and run code in every world of a renderer,
// extensions' included, so the page gets only a narrow, checked part of
// them: enable, disable, instrumentation breakpoints and resume. Every
// script-parsed event is held; a pause is held and verified before the page
// sees it (debugger_relay.h), or resumed unseen.
//
// Thread-safety: every field of these records is read and written only
// under the owning Guard's lock (guard_lock.h). A pause is shared
// (shared_ptr) between the guard and the relay's verifier and deadline
// timer, which take the guard's lock and check that the pause is still
// current before they act.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <vector>

#include "caps/cdp/gone.h"
#include "caps/cdp/guard_lock.h"
#include "caps/cdp/guard_types.h"
#include "caps/cdp/limits.h"
#include "json/value.h"

namespace zelk::caps::cdp {

class GuardCore;
class Targets;
class Sessions;
class NavTable;
class Calls;
class Taint;
class Worlds;

// The refusal of every debugger method outside the narrow part.
inline constexpr std::string_view kDebuggerMethods =
    "debugger methods other than enable, disable, setInstrumentationBreakpoint, removeBreakpoint and resume could "
    "read or run code in wendle's pages or an extension's world, so the guard doesn't allow them";

// How long the answer of an admitted debugger command counts.
enum class DebuggerLifetime : std::uint8_t {
  kNone = 0,      // not a permitted method: refused
  kSession = 1,   // applied even after the document changed
  kRefused = 2,   // refused like an unlisted method
  kDocument = 3,  // counts only for the document it was sent in
  kPause = 4,     // allowed only for a published, live pause
};

// True for methods of the "Debugger", "DOMDebugger" and "EventBreakpoints"
// domains.
[[nodiscard]] bool DebuggerDomain(std::string_view method);
[[nodiscard]] DebuggerLifetime DebuggerLifetimeOf(std::string_view method);

// What is known of every script a session reported.
struct DebuggerScriptInfo {
  Reservation reservation;  // covers the script id's bytes
  std::int64_t context = 0;
  bool evaluate = false;  // made by an evaluation: empty "url" and "embedderName"
};

// A held script-parsed event.
struct DebuggerScript {
  Reservation reservation;  // covers `data`
  std::int64_t context = 0;
  std::string unique;  // the context's unique id when the event came; "" when not shown
  std::string data;    // the event as the browser sent it
};

struct DebuggerState;

// One pause of the browser: held, verified, published or being resumed.
struct DebuggerPause {
  std::optional<Reservation> reservation;  // covers `data`
  // Ends a publication waiting for stream credit; set while one is under way.
  std::function<void()> cancel;
  std::string document;  // the target's document when the publication was prepared
  std::weak_ptr<DebuggerState> state;
  std::uint64_t generation = 0;
  std::chrono::steady_clock::time_point deadline{};
  bool instrumentation = false;  // turned into an ordinary pause once
  bool verifying = false;
  bool published = false;
  std::string data;  // the held "Debugger.paused" event
  std::set<std::string> frames;
  std::set<std::string> scripts;  // byte-wise order
  std::map<std::int64_t, std::string> contexts;
};

// The debugger record of one page session.
struct DebuggerState {
  std::string owner;
  std::string target;
  std::uint64_t generation = 0;
  std::uint64_t revocation = 0;
  bool enabled = false;
  bool full = false;
  std::map<std::string, DebuggerScript> scripts;
  std::map<std::string, DebuggerScriptInfo> scriptInfo;
  std::map<std::int64_t, std::string> publishedContexts;
  std::set<std::string> breakpoints;
  std::shared_ptr<DebuggerPause> pause;
  std::shared_ptr<DebuggerPause> resuming;
};

// An admitted debugger command waiting for its answer.
struct DebuggerReply {
  std::shared_ptr<DebuggerState> state;
  std::string method;
  std::uint64_t generation = 0;
  std::uint64_t revocation = 0;
};

// The execution context a remote object id or call frame id names: the
// integer "injectedScriptId" of a JSON id, or the middle of three
// dot-separated parts; only a plain integer counts (see DebuggerRemoteIdForm).
[[nodiscard]] std::optional<std::int64_t> DebuggerRemoteContext(std::string_view id);
// Whether the id has one of those two forms. The browser reads the middle
// part leniently (" 7", "+7" and "007" are all 7), so an id of that form
// whose context DebuggerRemoteContext cannot read may still name one.
[[nodiscard]] bool DebuggerRemoteIdForm(std::string_view id);

// {"error":{"code":-32000}}: a frame-tree read that failed, timed out or was
// cut short.
[[nodiscard]] Message FailedDebuggerRead();

// The debugger gate of one guard: a state per page session that sent an
// admitted debugger command, the answers still to come, and the bytes held
// for scripts and pauses against the guard's own debugger budget.
class Debugger : public GoneListener {
 public:
  // The parts this one reads, and no others.
  // A pause is published only where every world and frame it shows is the page's.
  struct Reads {
    GuardCore& core;           // origins, clock, holds
    const Targets& targets;    // Find
    const Sessions& sessions;  // Find, Refused, TargetOf
    const NavTable& navTable;  // OfTarget
    Calls& calls;              // New, Pending: the frame tree reads
    Taint& taint;              // NoteScript
    const Worlds& worlds;      // which worlds and frames are shown or hidden
  };
  Debugger(Reads r, GoneNotice& gone) : GoneListener(gone), r_(r) {}
  Debugger(const Debugger&) = delete;
  Debugger& operator=(const Debugger&) = delete;

  // A session's state and its answers still to come go with it. A
  // destroyed target's states go too, but not their answers: those still
  // come back as refusals until the session itself goes.
  void SessionGone(const std::string& session) ZELK_REQUIRES(kGuardLock) override;
  void TargetGone(const std::string& target) ZELK_REQUIRES(kGuardLock) override;

  // The budget of held bytes; set once at construction.
  void SetLimit(std::int64_t limit) ZELK_REQUIRES(kGuardLock) { limit_ = limit; }

  // --- Commands --------------------------------------------------------------
  // The command rule: a refusal, or "" for a method outside the debugger
  // domains or an admitted one.
  [[nodiscard]] std::string Rule(const Command& c) const ZELK_REQUIRES(kGuardLock);
  // Whether the session may use the debugger at all; "" admits.
  [[nodiscard]] std::string Admission(const std::string& session) const ZELK_REQUIRES(kGuardLock);
  // An admitted command: files what its answer changes.
  void Note(const std::string& session, std::int64_t id, const Command& c) ZELK_REQUIRES(kGuardLock);
  // The answer of a noted command; false: it must be replaced by a refusal.
  [[nodiscard]] bool Reply(const std::string& session, std::int64_t id, const Message& m) ZELK_REQUIRES(kGuardLock);

  // --- Events ----------------------------------------------------------------
  // Every "Debugger." event; its verdict is the whole verdict.
  BrowserVerdict Event(const Message& m, std::string_view raw) ZELK_REQUIRES(kGuardLock);
  // Run after every browser message: commands for the browser.
  std::vector<std::string> Recheck() ZELK_REQUIRES(kGuardLock);
  // Every state, when the relay ends.
  void DropAll() ZELK_REQUIRES(kGuardLock);

  // --- A held pause's verification and publication -------------------------
  // Whether a frame-tree answer shows the paused page still placing child
  // frames, so that it is worth asking again.
  [[nodiscard]] bool PlacementPending(const std::shared_ptr<DebuggerPause>& pause, const Message& m)
      ZELK_REQUIRES(kGuardLock);
  // What the page is shown of a verified pause, or the resume that ends it.
  [[nodiscard]] BrowserVerdict Publish(const std::shared_ptr<DebuggerPause>& pause, const Message& m)
      ZELK_REQUIRES(kGuardLock);
  // Ends the pause while it is current: the resume to send.
  std::optional<std::string> End(const std::shared_ptr<DebuggerPause>& pause) ZELK_REQUIRES(kGuardLock);
  // Under the page-write lock too: whether the prepared publication may be
  // written now (`m`: a fresh frame tree, or null), and the record that it
  // was.
  [[nodiscard]] bool Publishable(const DebuggerPause& pause, const Message* m) const ZELK_REQUIRES(kGuardLock);
  void Published(DebuggerPause& pause) ZELK_REQUIRES(kGuardLock);

  // --- For tests -------------------------------------------------------------
  [[nodiscard]] const std::map<std::string, std::shared_ptr<DebuggerState>>& States() const ZELK_REQUIRES(kGuardLock) {
    return states_;
  }
  [[nodiscard]] std::int64_t Bytes() const ZELK_REQUIRES(kGuardLock) { return bytes_; }

 private:
  std::vector<std::string> Script(const Message& m, std::string_view raw) ZELK_REQUIRES(kGuardLock);
  BrowserVerdict Hold(const Message& m, std::string_view raw) ZELK_REQUIRES(kGuardLock);
  BrowserVerdict HoldData(const std::shared_ptr<DebuggerPause>& pause, std::string_view raw) ZELK_REQUIRES(kGuardLock);
  BrowserVerdict Resumed(const Message& m, std::string_view raw) ZELK_REQUIRES(kGuardLock);
  // Ends the state's pause; the guard-own "Debugger.resume" to send.
  std::string Resume(DebuggerState& st) ZELK_REQUIRES(kGuardLock);
  std::vector<std::string> Full(DebuggerState& st) ZELK_REQUIRES(kGuardLock);
  void ClearScripts(DebuggerState& st) ZELK_REQUIRES(kGuardLock);
  void ReleasePause(const std::shared_ptr<DebuggerPause>& pause) ZELK_REQUIRES(kGuardLock);
  void Drop(const std::shared_ptr<DebuggerState>& st) ZELK_REQUIRES(kGuardLock);
  [[nodiscard]] bool Contexts(const DebuggerState& st, const DebuggerPause& pause) const ZELK_REQUIRES(kGuardLock);
  [[nodiscard]] bool PrivateInstrumentation(const DebuggerState& st, const std::string& script) const
      ZELK_REQUIRES(kGuardLock);
  // A reservation of n bytes; none when the relay is being killed.
  [[nodiscard]] std::optional<Reservation> HoldBytes(std::size_t n) ZELK_REQUIRES(kGuardLock);
  [[nodiscard]] std::chrono::steady_clock::time_point Now() const ZELK_REQUIRES(kGuardLock);
  // The pause's state while the pause is its current one, else null.
  [[nodiscard]] std::shared_ptr<DebuggerState> Current(const DebuggerPause& pause) const ZELK_REQUIRES(kGuardLock);
  [[nodiscard]] bool UnsettledTree(const std::string& target, const json::Value& tree) const ZELK_REQUIRES(kGuardLock);
  [[nodiscard]] bool Tree(const DebuggerState& st, const Message& m) const ZELK_REQUIRES(kGuardLock);
  [[nodiscard]] bool IDs(const DebuggerState& st, DebuggerPause& pause, const json::Value& event) const
      ZELK_REQUIRES(kGuardLock);

  Reads r_;
  std::map<std::string, std::shared_ptr<DebuggerState>> states_ ZELK_GUARDED_BY(kGuardLock);
  std::map<CallKey, std::shared_ptr<DebuggerReply>> replies_ ZELK_GUARDED_BY(kGuardLock);
  std::int64_t bytes_ ZELK_GUARDED_BY(kGuardLock) = 0;
  std::int64_t limit_ ZELK_GUARDED_BY(kGuardLock) = 0;
};

}  // namespace zelk::caps::cdp
