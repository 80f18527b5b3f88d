// Execution worlds and protected paint: every context the browser announces
// for a target is filed as shown (the page may see and name it) or hidden
// (an extension's world, or a world of a protected frame). Events that
// would reveal a hidden context are dropped, commands that would reach one
// are refused, and a target that holds a protected frame paints nothing for
// the page: its screencasts are cut and its renderings refused.
//
// Thread-safety: under the guard's lock (guard_lock.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "caps/cdp/gone.h"
#include "caps/cdp/guard_lock.h"
#include "caps/cdp/guard_types.h"
#include "json/value.h"

namespace zelk::caps::cdp {

class GuardCore;
class Targets;
class Sessions;
class Calls;
class Frames;

inline constexpr std::string_view kExtensionContext = "that execution context belongs to a browser extension";
inline constexpr std::string_view kProtectedFrameContext = "that execution context belongs to a protected frame";

// What the guard reads of an execution-context description.
struct ContextInfo {
  std::int64_t id = 0;  // 0 when missing or unreadable
  std::string origin;
  std::string name;
  std::string unique;
  std::string frame;
  bool isDefault = false;
};
[[nodiscard]] ContextInfo ReadContext(const json::Value& context);

// An execution context the page was shown.
struct ShownContext {
  std::int64_t id = 0;
  std::string unique;  // may be empty
  std::string frame;
  bool defaultWorld = false;
  // The sessions the browser announced it on; a contexts-cleared event of
  // one of them forgets it.
  std::set<std::string> seen;
};

class Worlds : public GoneListener {
 public:
  // The parts this one reads, and no others.
  // A world is judged by its session's target and by frame ownership
  // (Frames::IframeProtected), which reads the worlds in turn.
  struct Reads {
    const GuardCore& core;     // origins, log
    const Targets& targets;    // Find
    const Sessions& sessions;  // Find, RecordedTargetIdOf, TargetOf, TypeOf
    Calls& calls;              // Send
    const Frames& frames;      // IframeProtected
  };
  Worlds(Reads r, GoneNotice& gone) : GoneListener(gone), r_(r) {}
  Worlds(const Worlds&) = delete;
  Worlds& operator=(const Worlds&) = delete;

  // Forgets what it keeps of a session or target that is gone (gone.h).
  void SessionGone(const std::string& session) ZELK_REQUIRES(kGuardLock) override { ForgetSession(session); }
  void TargetGone(const std::string& target) ZELK_REQUIRES(kGuardLock) override { ForgetTarget(target); }

  // --- Filing ----------------------------------------------------------------
  // Files a context the browser announced on `session` for `target`; true
  // when it is kept from the page.
  bool File(const std::string& target, const std::string& session, const json::Value& context)
      ZELK_REQUIRES(kGuardLock);
  // A context went; true when it was a hidden one.
  bool Gone(const std::string& target, std::int64_t id, const std::string& unique) ZELK_REQUIRES(kGuardLock);
  // The contexts `session` announced for `target` were cleared.
  void Cleared(const std::string& target, const std::string& session) ZELK_REQUIRES(kGuardLock);
  void ForgetTarget(const std::string& target) ZELK_REQUIRES(kGuardLock);
  // The session is gone: it no longer vouches for a context, and it casts
  // nothing.
  void ForgetSession(const std::string& session) ZELK_REQUIRES(kGuardLock);
  // Context events on a navigation guard's own session: commands for the
  // browser.
  std::vector<std::string> NavEvent(const std::shared_ptr<NavGuard>& nt, const Message& m) ZELK_REQUIRES(kGuardLock);

  // --- What is known ---------------------------------------------------------
  [[nodiscard]] bool Hidden(const std::string& target, std::int64_t id) const ZELK_REQUIRES(kGuardLock);
  [[nodiscard]] bool Shown(const std::string& target, std::int64_t id) const ZELK_REQUIRES(kGuardLock);
  // The target's shown contexts (none when unknown).
  [[nodiscard]] const std::vector<ShownContext>& ShownOf(const std::string& target) const ZELK_REQUIRES(kGuardLock);
  // The main frame's default-world context with a unique id, or null.
  [[nodiscard]] const ShownContext* MainShown(const std::string& target, std::int64_t context) const
      ZELK_REQUIRES(kGuardLock);
  // Whether the shown set exists and still files every context.
  [[nodiscard]] bool ShownSetUsable(const std::string& target) const ZELK_REQUIRES(kGuardLock);
  // Whether every context of the target counts as hidden: more arrived
  // than are tracked, or a protected main world named no frame.
  [[nodiscard]] bool AllHidden(const std::string& target) const ZELK_REQUIRES(kGuardLock);
  [[nodiscard]] bool AnyHidden(const std::string& target) const ZELK_REQUIRES(kGuardLock);
  // Why the target's hidden contexts are kept from the page, as a refusal
  // says it: kProtectedFrameContext when one of them is a protected frame's
  // world, else kExtensionContext.
  [[nodiscard]] std::string_view HiddenWhy(const std::string& target) const ZELK_REQUIRES(kGuardLock);
  // Whether the target's hidden worlds include a protected frame's (or may).
  [[nodiscard]] bool ProtectedFrameWorld(const std::string& target) const ZELK_REQUIRES(kGuardLock);
  // A protected iframe target of the page, or a protected frame's world.
  [[nodiscard]] bool FramesProtected(const std::string& target) const ZELK_REQUIRES(kGuardLock);
  [[nodiscard]] bool KnowsUnique(const std::string& unique) const ZELK_REQUIRES(kGuardLock) {
    return hiddenUniques_.count(unique) != 0 || shownUniques_.count(unique) != 0;
  }

  // --- Command rules ---------------------------------------------------------
  // The world check of the command table: keeps the page out of hidden
  // worlds, protected frames and the renderer as a whole. Runs the checks
  // below in turn.
  [[nodiscard]] std::string WorldCheck(const Command& c) const ZELK_REQUIRES(kGuardLock);
  // A command that names a protected frame or would paint one, while the
  // target holds one.
  [[nodiscard]] std::string FrameContentCheck(const Command& c, const std::string& target) const
      ZELK_REQUIRES(kGuardLock);
  // A "uniqueContextId" of a hidden world, or of none the target showed.
  [[nodiscard]] std::string UniqueContext(const Command& c, const std::string& target) const
      ZELK_REQUIRES(kGuardLock);
  // A top-level "contextId" or "executionContextId" of a hidden world, or of
  // none the target showed.
  [[nodiscard]] std::string NumericContext(const Command& c, const std::string& target) const
      ZELK_REQUIRES(kGuardLock);

  // --- Paint -----------------------------------------------------------------
  // An admitted screencast command of a page session.
  void NoteCast(const std::string& session, std::string_view method) ZELK_REQUIRES(kGuardLock);
  [[nodiscard]] bool Casting(const std::string& session) const ZELK_REQUIRES(kGuardLock) {
    return casting_.count(session) != 0;
  }
  // Stops the screencasts of a target that holds a protected frame.
  std::vector<std::string> CutCasts(const std::string& target) ZELK_REQUIRES(kGuardLock);
  // The same for every target that casts.
  std::vector<std::string> CutFrameCasts() ZELK_REQUIRES(kGuardLock);

  // --- Event-table rows ------------------------------------------------------
  BrowserVerdict ScreencastFrameEvent(const Message& m, std::string_view raw) ZELK_REQUIRES(kGuardLock);
  BrowserVerdict ContextGoneEvent(const Message& m, std::string_view raw) ZELK_REQUIRES(kGuardLock);
  BrowserVerdict ContextsClearedEvent(const Message& m, std::string_view raw) ZELK_REQUIRES(kGuardLock);
  BrowserVerdict ContextEvent(const Message& m, std::string_view raw) ZELK_REQUIRES(kGuardLock);
  BrowserVerdict ConsoleProfileEvent(const Message& m, std::string_view raw) ZELK_REQUIRES(kGuardLock);
  BrowserVerdict ConsoleMessageEvent(const Message& m, std::string_view raw) ZELK_REQUIRES(kGuardLock);

 private:
  // An execution context kept from the page (an extension's world, or a
  // world of a protected frame).
  struct HiddenContext {
    std::string frame;
    std::string protectedFrame;  // for the default world of a protected subframe
    std::string unique;
    std::string name;
    std::set<std::string> seen;
    // A world of a protected frame, not an extension's: what a refusal
    // names as the cause.
    bool ofFrame = false;
  };
  // A target's hidden contexts.
  struct HiddenSet {
    std::map<std::int64_t, HiddenContext> contexts;
    // More arrived than are tracked; a clear that leaves room lifts it.
    bool overflow = false;
    // Sessions that announced a protected main world without a frame id:
    // nothing tells which frame to keep out, so the whole target counts as
    // holding one until each of them clears its contexts (a session gone
    // meanwhile leaves an empty id that any session's clear lifts).
    std::set<std::string> framelessBy;
    std::size_t protectedFrames = 0;  // contexts with a protectedFrame
    [[nodiscard]] bool Full() const { return overflow || !framelessBy.empty(); }
  };

  void Hide(const std::string& target, const std::string& session, const ContextInfo& c, bool ofFrame)
      ZELK_REQUIRES(kGuardLock);
  void Show(const std::string& target, const std::string& session, const ContextInfo& c) ZELK_REQUIRES(kGuardLock);
  void Unshow(const std::string& target, std::int64_t id) ZELK_REQUIRES(kGuardLock);
  void Forget(HiddenSet& set, std::map<std::int64_t, HiddenContext>::iterator c) ZELK_REQUIRES(kGuardLock);
  // The refusal reason for a hidden context (an extension's or a
  // protected frame's world) that `v` names, "" when it names none.
  [[nodiscard]] std::string_view WorldScan(const json::Value& v, const std::string& target, int depth) const
      ZELK_REQUIRES(kGuardLock);
  [[nodiscard]] std::string_view WorldKey(std::string_view key, const json::Value& v,
                                             const std::string& target) const ZELK_REQUIRES(kGuardLock);
  // Why a context that Hidden() reports is kept from the page; `id` may be
  // one the set does not hold when the set is full.
  [[nodiscard]] std::string_view HiddenWhy(const std::string& target, std::int64_t id) const ZELK_REQUIRES(kGuardLock);
  [[nodiscard]] std::string_view UniqueWhy(const std::string& unique) const ZELK_REQUIRES(kGuardLock);
  [[nodiscard]] static std::string_view FullWhy(const HiddenSet& set);
  // The recorded target of a page session, "" when unknown.
  [[nodiscard]] std::string TargetOf(const std::string& session) const ZELK_REQUIRES(kGuardLock);

  Reads r_;
  std::map<std::string, HiddenSet> hidden_ ZELK_GUARDED_BY(kGuardLock);
  // Target to contexts; absent: none known. Past kMaxWorlds a target's
  // further contexts go unfiled (and the target is in shownFull_), so they
  // count as neither ordinary nor main.
  std::map<std::string, std::vector<ShownContext>> shown_ ZELK_GUARDED_BY(kGuardLock);
  std::set<std::string> shownFull_ ZELK_GUARDED_BY(kGuardLock);
  // Unique context ids to their target.
  std::map<std::string, std::string> hiddenUniques_ ZELK_GUARDED_BY(kGuardLock);
  std::map<std::string, std::string> shownUniques_ ZELK_GUARDED_BY(kGuardLock);
  // Page sessions with a screencast running, and those whose screencast was
  // cut.
  std::set<std::string> casting_ ZELK_GUARDED_BY(kGuardLock);
  std::set<std::string> castCut_ ZELK_GUARDED_BY(kGuardLock);
};

}  // namespace zelk::caps::cdp
