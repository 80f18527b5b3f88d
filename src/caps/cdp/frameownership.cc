// Frame ownership: which page, and which document of it, holds each
// out-of-process iframe. While the owner of a protected iframe is unknown,
// every page of its browser context counts as holding it.
#include <fmt/format.h>

#include "caps/cdp/frameownership.h"

#include "caps/cdp/guard.h"
#include "caps/cdp/json_util.h"
#include "json/parse.h"

namespace zelk::caps::cdp {
namespace {

using internal::Text;

// A target can hold frames only while not gone and only as a page or an iframe.
bool FrameHolder(const Target& t) { return !t.gone && (t.typ == "page" || t.typ == "iframe"); }

// A navigation with a confirmation counts as unconfirmed until that confirmation finishes without
// failing; one without a confirmation never does.
bool Unconfirmed(const NavGuard& g) { return g.confirmation && (!g.confirmation->done || g.confirmation->failed); }

// An explicit parentId wins; an iframe has nothing else to go on. Other targets fall back to
// openerFrame, then opener; e.g. no parentId, openerFrame "" and opener "A" gives "A".
std::string InheritedParentID(const Target& t, const std::string& parentId) {
  if (!parentId.empty() || t.typ == "iframe") return parentId;
  return !t.openerFrame.empty() ? t.openerFrame : t.opener;
}

}  // namespace

// First tries the frame as a target of its own, then scans the frame sets of holders in the same
// context. One claimant is the owner; two different ones give nullptr, as does no claimant or an
// empty frame id.
std::shared_ptr<Target> Frames::Owner(const std::string& frame, const std::string& ctx) const {
  if (frame.empty()) return nullptr;
  if (std::shared_ptr<Target> t = r_.targets.Find(frame); t && FrameHolder(*t) && t->ctx == ctx) return t;
  std::shared_ptr<Target> owner;
  for (const auto& [id, t] : r_.targets.State().targets) {
    if (!FrameHolder(*t) || t->ctx != ctx) continue;
    auto f = r_.targets.State().frames.find(id);
    if (f == r_.targets.State().frames.end() || f->second.count(frame) == 0) continue;
    if (owner && owner != t) return nullptr;  // claimed twice: nobody can be trusted
    owner = t;
  }
  return owner;
}

// Climbs parentFrame links through Owner until a non-iframe holder, which can only be a page. A
// revisited target (a cycle) or an unknown link gives nullptr, and so does a non-iframe argument,
// since the loop never runs.
std::shared_ptr<Target> Frames::IframePage(const Target& iframe) const {
  std::set<const Target*> met{&iframe};
  const Target* current = &iframe;
  std::shared_ptr<Target> next;
  while (current->typ == "iframe") {
    next = Owner(current->parentFrame, current->ctx);
    if (!next || !met.insert(next.get()).second) return nullptr;
    current = next.get();
  }
  return next;
}

// Binds only once, while the bound page is alive, recording the page's document at bind time;
// Event calls this before a page commits a new document so iframes keep the old one.
void Frames::BindIframeDocument(Target& t) const {
  if (t.typ != "iframe" || t.framePage.lock()) return;
  if (std::shared_ptr<Target> page = IframePage(t)) {
    t.framePage = page;
    t.frameDocument = page->document;
  }
}

// With both documents known, a mismatch means inactive. Otherwise only a probe for this page's
// current revision on the page's live navigation session, answered absent, makes it inactive;
// anything unknown counts as active.
bool Frames::IframeDocumentInactive(const Target& iframe) const {
  std::shared_ptr<Target> page = iframe.framePage.lock();
  if (!page || page->gone) return false;
  if (!iframe.frameDocument.empty() && !page->document.empty()) return iframe.frameDocument != page->document;
  const FrameOwnership* probe = iframe.frameOwner.get();
  if (probe == nullptr || probe->page.lock() != page || probe->revision != page->documentRevision) return false;
  std::shared_ptr<NavGuard> nav = r_.navTable.OfTarget(page->id);
  if (!nav || nav->failed) return false;
  return probe->session == nav->session && probe->absent;
}

bool Frames::RelevantIframe(const Target& t) const {
  if (t.typ != "iframe" || t.gone) return false;
  // A protected iframe nested in this one is found through its own chain of
  // owners; contexts kept from the page count as a protected frame here.
  return t.isProtected || r_.core.o().Loaded(t.url) || r_.worlds.ProtectedFrameWorld(t.id);
}

// Collects relevant iframes in the page's context first, since BindIframeDocument mutates targets.
// An iframe skipped as inactive never counts; any other whose owner is unknown, or is this page,
// makes the page count as holding it.
bool Frames::IframeProtected(const std::string& pageId) const {
  std::shared_ptr<Target> page = r_.targets.Find(pageId);
  if (!page || page->gone || page->typ != "page") return false;
  std::vector<std::shared_ptr<Target>> iframes;
  for (const auto& [id, t] : r_.targets.State().targets) {
    if (t->ctx == page->ctx && RelevantIframe(*t)) iframes.push_back(t);
  }
  for (const std::shared_ptr<Target>& iframe : iframes) {
    BindIframeDocument(*iframe);
    if (IframeDocumentInactive(*iframe)) continue;
    std::shared_ptr<Target> owner = IframePage(*iframe);
    // With the chain broken, the page bound earlier still stands as owner if it is not gone.
    if (!owner) {
      std::shared_ptr<Target> bound = iframe->framePage.lock();
      if (bound && !bound->gone) owner = bound;
    }
    if (!owner || owner == page) return true;
  }
  return false;
}

// Only these three frame events change ownership; every other method is ignored.
void Frames::Event(const Message& m) {
  if (m.method != "Page.frameAttached" && m.method != "Page.frameDetached" && m.method != "Page.frameNavigated") {
    return;
  }
  // A frame event may come on a navigation session, not only on the target's own session.
  std::shared_ptr<Target> t = r_.sessions.TargetOf(m.sessionId);
  if (!t) {
    if (auto nav = r_.navTable.State().navSessions.find(m.sessionId); nav != r_.navTable.State().navSessions.end()) {
      t = r_.targets.Find(nav->second->target);
    }
  }
  if (!t || m.params.empty()) return;
  base::Result<json::Value> params = json::ParseValue(m.params);
  if (!params.ok() || !params->IsObject()) return;
  if (m.method == "Page.frameAttached") {
    std::string frame = Text(params->Find("frameId"));
    if (frame.empty()) return;
    auto& set = r_.targets.State().frames[t->id];
    // The set is capped at kMaxWorlds; further frames are not recorded, so their owner stays
    // unknown.
    if (set.size() < kMaxWorlds) set.insert(frame);
    // A frame reattached as its own target loses its document and probe, so its ownership must be
    // learned again.
    if (std::shared_ptr<Target> oop = r_.targets.Find(frame)) {
      oop->frameDocument.clear();
      oop->frameOwner.reset();
    }
  } else if (m.method == "Page.frameDetached") {
    std::string frame = Text(params->Find("frameId"));
    if (auto f = r_.targets.State().frames.find(t->id); f != r_.targets.State().frames.end()) f->second.erase(frame);
    // Only a removal clears the frame's blocked children.
    if (Text(params->Find("reason")) == "remove" && !frame.empty()) r_.targets.ClearBlockedChildren(frame);
  } else {
    const json::Value* frame = params->Find("frame");
    if (frame == nullptr || !frame->IsObject()) return;
    std::string id = Text(frame->Find("id"));
    // Any navigated frame clears its blocked children, but only the target's own main frame (same
    // id, no parentId) goes on.
    if (!id.empty()) r_.targets.ClearBlockedChildren(id);
    const json::Value* parent = frame->Find("parentId");
    if (id != t->id || (parent != nullptr && !parent->IsNull())) return;
    if (t->typ == "page") {
      // Iframes keep the document they belonged to before this commit.
      for (const auto& [tid, other] : r_.targets.State().targets) BindIframeDocument(*other);
      t->document = Text(frame->Find("loaderId"));
      // Raising the revision makes every probe started for the earlier document stale.
      ++t->documentRevision;
    }
    // The frame set belonged to the old document and is dropped; frames attached after this commit
    // rebuild it.
    r_.targets.State().frames.erase(t->id);
  }
}

// --- Inherited documents ----------------------------------------------------------

// What the guard itself knows of the page's frames: a protected iframe
// target bound to the page, or a context of a protected frame kept from it.
bool Frames::KnownProtected(const std::string& target) const {
  // An iframe counts when it is protected, not gone, and is bound to the page or names it as
  // parentFrame.
  if (r_.worlds.FramesProtected(target)) return true;
  for (const auto& [id, t] : r_.targets.State().targets) {
    if (t->typ != "iframe" || !t->isProtected || t->gone) continue;
    std::shared_ptr<Target> page = t->framePage.lock();
    if ((page && page->id == target) || t->parentFrame == target) return true;
  }
  return false;
}

// A page with any known protected frame never has an ordinary opener frame; otherwise the frame
// must host a default-world context shown for the page.
bool Frames::OrdinaryOpenerFrame(const Target& page, const std::string& frame) const {
  if (KnownProtected(page.id)) return false;
  for (const ShownContext& c : r_.worlds.ShownOf(page.id)) {
    if (c.defaultWorld && c.frame == frame) return true;
  }
  return false;
}

// The owner of a frame that is not a target of its own is found by frame
// ownership; until that is known here, such a parent counts as unknown.
std::shared_ptr<Target> Frames::InheritedParent(const Target& t, const std::string& parentId) const {
  // Only a parent that is a target itself is found; a parent frame that is not a target gives
  // nullptr.
  return r_.targets.Find(InheritedParentID(t, parentId));
}

// Empty means the parent is acceptable: found and under a navigation guard. A gone opener reached
// through its openerFrame is reported as gone rather than unknown.
std::string Frames::ParentReason(const Target& t, const std::string& parentId) const {
  std::string pid = InheritedParentID(t, parentId);
  std::shared_ptr<Target> parent = InheritedParent(t, parentId);
  if (!parent && !t.openerFrame.empty() && t.openerFrame == pid) {
    std::shared_ptr<Target> opener = r_.targets.Find(t.opener);
    if (opener && opener->gone) parent = opener;
  }
  if (parent && parent->gone) return "inherited document has a gone opener or parent";
  if (parent && r_.navTable.OfTarget(parent->id) != nullptr) return {};
  return "inherited document has an unknown opener or parent; zelk never confirmed it";
}

// No parent id at all is ordinary for a top-level target and never for an iframe.
bool Frames::OrdinaryParent(const Target& t, const std::string& parentId) const {
  std::string pid = InheritedParentID(t, parentId);
  if (pid.empty()) return t.typ != "iframe";
  std::shared_ptr<Target> parent = InheritedParent(t, parentId);
  // The parent must be live, unprotected, and not decided by the targets' Decide, before its
  // navigation is looked at.
  if (!parent || parent->gone || parent->isProtected || r_.targets.Decide(*parent, false)) return false;
  std::shared_ptr<NavGuard> nav = r_.navTable.OfTarget(parent->id);
  if (nav && Unconfirmed(*nav)) return false;
  // The parent id must be a target itself or an ordinary opener frame of the parent, and the
  // parent's navigation must be done, not failed and not history-locked.
  if (r_.targets.Find(pid) || OrdinaryOpenerFrame(*parent, pid)) {
    return nav && nav->done && !nav->failed && !nav->historyLocked;
  }
  return false;
}

}  // namespace zelk::caps::cdp
