// Frame ownership: which page, and which document of it, holds each
// out-of-process iframe, and whether the parent or opener a document
// inherits from is one the guard may vouch for. While the owner of a
// protected iframe is unknown, every page of its browser context counts as
// holding it; the part asks the browser and, failing that, reads candidate
// pages' frame trees. The navigation guards' confirmation of a target asks
// here whether the parent or opener it inherits from is ordinary.
//
// The part keeps no record of its own: what the probes learn is kept with
// the targets (targets.h).
//
// Thread-safety: under the guard's lock (guard_lock.h).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "caps/cdp/guard_lock.h"
#include "caps/cdp/guard_types.h"

namespace zelk::caps::cdp {

class GuardCore;
class Targets;
class Sessions;
class NavTable;
class Calls;
class Worlds;

class Frames {
 public:
  // The parts this one reads, and no others.
  // Frame ownership is kept in the targets' record (its frames and probes);
  // Targets calls BindIframeDocument here when a target is observed.
  struct Reads {
    const GuardCore& core;     // origins, log, the relay session
    Targets& targets;          // Find, Decide, ClearBlockedChildren, State
    const Sessions& sessions;  // TargetOf
    const NavTable& navTable;  // OfTarget, State
    Calls& calls;              // New: the frame tree probes
    const Worlds& worlds;      // FramesProtected, ProtectedFrameWorld, ShownOf
  };
  explicit Frames(Reads r) : r_(r) {}
  Frames(const Frames&) = delete;
  Frames& operator=(const Frames&) = delete;

  // The target holding the frame (or the context's frame); null when
  // unknown.
  [[nodiscard]] std::shared_ptr<Target> Owner(const std::string& frame, const std::string& ctx) const
      ZELK_REQUIRES(kGuardLock);
  // The page an iframe target is bound to; null when unknown.
  [[nodiscard]] std::shared_ptr<Target> IframePage(const Target& iframe) const ZELK_REQUIRES(kGuardLock);
  // Binds the iframe to its page's current document. Changes only the
  // record of `t`.
  void BindIframeDocument(Target& t) const ZELK_REQUIRES(kGuardLock);
  // The iframe's page has left the document it was bound to.
  [[nodiscard]] bool IframeDocumentInactive(const Target& iframe) const ZELK_REQUIRES(kGuardLock);
  // A protected iframe whose owner matters.
  [[nodiscard]] bool RelevantIframe(const Target& t) const ZELK_REQUIRES(kGuardLock);
  // The page holds, or may hold, a protected iframe.
  [[nodiscard]] bool IframeProtected(const std::string& page) const ZELK_REQUIRES(kGuardLock);
  // Reads frame attachments and navigations of a browser message.
  void Event(const Message& m) ZELK_REQUIRES(kGuardLock);

  // Asks the browser who owns each protected iframe of unknown owner;
  // gives commands for the browser.
  std::vector<std::string> ProbeIframeOwners() ZELK_REQUIRES(kGuardLock);
  void OwnerAnswered(const std::shared_ptr<Target>& iframe, const std::shared_ptr<FrameOwnership>& probe,
                     const std::shared_ptr<NavGuard>& pageGuard, const Message& answer) ZELK_REQUIRES(kGuardLock);
  // Reads candidate pages' frame trees; gives commands for the browser.
  std::vector<std::string> ProbeParents() ZELK_REQUIRES(kGuardLock);
  void ProbedTree(const std::shared_ptr<Target>& page, const std::string& url, const Message& answer)
      ZELK_REQUIRES(kGuardLock);
  void ProbeFailed(const std::string& page, std::string_view method) ZELK_REQUIRES(kGuardLock);

  // The parent or opener a document of `t` inherits from; null when
  // unknown.
  [[nodiscard]] std::shared_ptr<Target> InheritedParent(const Target& t, const std::string& parentId) const
      ZELK_REQUIRES(kGuardLock);
  // Why the inherited document cannot be confirmed, or "".
  [[nodiscard]] std::string ParentReason(const Target& t, const std::string& parentId) const ZELK_REQUIRES(kGuardLock);
  // The inherited parent is an ordinary, guarded document.
  [[nodiscard]] bool OrdinaryParent(const Target& t, const std::string& parentId) const ZELK_REQUIRES(kGuardLock);
  // The frame is an ordinary frame the page was shown.
  [[nodiscard]] bool OrdinaryOpenerFrame(const Target& page, const std::string& frame) const ZELK_REQUIRES(kGuardLock);
  // True when the target may hold a protected frame.
  [[nodiscard]] bool KnownProtected(const std::string& target) const ZELK_REQUIRES(kGuardLock);

 private:
  Reads r_;
};

}  // namespace zelk::caps::cdp
