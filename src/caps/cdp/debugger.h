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
// under the owning Guard's lock. A pause is shared (shared_ptr) between the
// guard and the relay's verifier and deadline timer, which take the guard's
// lock and check that the pause is still current before they act.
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

#include "caps/cdp/guard.h"

namespace zelk::caps::cdp {

// The largest and default budget of held debugger data per guard.
inline constexpr std::int64_t kDebuggerBudget = std::int64_t{64} << 20;
// The largest script-parsed or paused event that is held.
inline constexpr std::size_t kMaxDebuggerEvent = 1 << 20;
// Script infos per debugger state; the next script makes the state full.
inline constexpr std::size_t kMaxDebuggerScripts = 4096;
// Breakpoint ids kept per state; past it a breakpoint cannot be removed
// (its removal is refused), which keeps the set bounded.
inline constexpr std::size_t kMaxDebuggerBreakpoints = 4096;
// A pause never outlives this, counted from the moment it is made.
inline constexpr std::chrono::seconds kDebuggerPauseLife{5};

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

}  // namespace zelk::caps::cdp
