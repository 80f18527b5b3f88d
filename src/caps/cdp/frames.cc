// Frame ownership: which page, and which document of it, holds each
// out-of-process iframe. While the owner of a protected iframe is unknown,
// every page of its browser context counts as holding it.
#include "caps/cdp/frames.h"

#include <fmt/format.h>

#include <deque>

#include "caps/cdp/guard.h"
#include "caps/cdp/json_util.h"
#include "caps/cdp/limits.h"
#include "json/parse.h"

namespace zelk::caps::cdp {
namespace {

using internal::Text;

// Only a live page or iframe target can hold frames.
bool FrameHolder(const Target& t) { return !t.gone && (t.typ == "page" || t.typ == "iframe"); }

// Unconfirmed means a confirmation exists and is not yet done, or it failed.
bool Unconfirmed(const NavGuard& g) { return g.confirmation && (!g.confirmation->done || g.confirmation->failed); }

// Iframes use only the explicit parentId; other targets fall back to openerFrame, then opener,
// when parentId is empty.
std::string InheritedParentID(const Target& t, const std::string& parentId) {
  if (!parentId.empty() || t.typ == "iframe") return parentId;
  return !t.openerFrame.empty() ? t.openerFrame : t.opener;
}

}  // namespace

// An empty frame id gives nullptr. The frame as its own target wins; otherwise the unique
// same-context holder listing it in its frame set, and nullptr if two different holders list it.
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

// Follows parent links through Owner until it reaches a page; a loop or a break in the chain gives
// nullptr, as does starting from a target that is not an iframe.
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

// Binding happens once per live page, taking that page's document at the moment; this order lets
// Event keep iframes on the document they began in.
void Frames::BindIframeDocument(Target& t) const {
  if (t.typ != "iframe" || t.framePage.lock()) return;
  if (std::shared_ptr<Target> page = IframePage(t)) {
    t.framePage = page;
    t.frameDocument = page->document;
  }
}

// Known documents decide by comparison. Otherwise inactive needs a probe for this page's current
// revision, asked on the page's live navigation session, that found the frame absent; doubt means
// active.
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

// Relevant iframes of the page's context are gathered before binding them. Inactive ones are
// passed over; an unknown owner or this page as owner means the page holds a protected iframe.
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
    // An unresolved chain falls back to the page bound earlier, while that page is not gone.
    if (!owner) {
      std::shared_ptr<Target> bound = iframe->framePage.lock();
      if (bound && !bound->gone) owner = bound;
    }
    if (!owner || owner == page) return true;
  }
  return false;
}

// Events other than frame attach, detach and navigation are ignored.
void Frames::Event(const Message& m) {
  if (m.method != "Page.frameAttached" && m.method != "Page.frameDetached" && m.method != "Page.frameNavigated") {
    return;
  }
  // A navigation session also identifies the target its frame events belong to.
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
    // Frames past kMaxWorlds per target are not recorded and stay without a known owner.
    if (set.size() < kMaxWorlds) set.insert(frame);
    // An out-of-process frame attached again must have its document and probe learned anew.
    if (std::shared_ptr<Target> oop = r_.targets.Find(frame)) {
      oop->frameDocument.clear();
      oop->frameOwner.reset();
    }
  } else if (m.method == "Page.frameDetached") {
    std::string frame = Text(params->Find("frameId"));
    if (auto f = r_.targets.State().frames.find(t->id); f != r_.targets.State().frames.end()) f->second.erase(frame);
    // Only a detach for removal clears the frame's blocked children.
    if (Text(params->Find("reason")) == "remove" && !frame.empty()) r_.targets.ClearBlockedChildren(frame);
  } else {
    const json::Value* frame = params->Find("frame");
    if (frame == nullptr || !frame->IsObject()) return;
    std::string id = Text(frame->Find("id"));
    if (!id.empty()) r_.targets.ClearBlockedChildren(id);
    const json::Value* parent = frame->Find("parentId");
    // Navigation of a child frame stops here; only the target's main frame resets its document and
    // frame set.
    if (id != t->id || (parent != nullptr && !parent->IsNull())) return;
    if (t->typ == "page") {
      // Iframes keep the document they belonged to before this commit.
      for (const auto& [tid, other] : r_.targets.State().targets) BindIframeDocument(*other);
      t->document = Text(frame->Find("loaderId"));
      // A new revision invalidates probes asked about the earlier document.
      ++t->documentRevision;
    }
    // The old document's frame set is discarded; later attach events fill it again.
    r_.targets.State().frames.erase(t->id);
  }
}

// --- Inherited documents ----------------------------------------------------------

// What the guard itself knows of the page's frames: a protected iframe
// target bound to the page, or a context of a protected frame kept from it.
bool Frames::KnownProtected(const std::string& target) const {
  // Counts a live protected iframe bound to the page or naming it as parentFrame.
  if (r_.worlds.FramesProtected(target)) return true;
  for (const auto& [id, t] : r_.targets.State().targets) {
    if (t->typ != "iframe" || !t->isProtected || t->gone) continue;
    std::shared_ptr<Target> page = t->framePage.lock();
    if ((page && page->id == target) || t->parentFrame == target) return true;
  }
  return false;
}

// Known protected frames rule out an ordinary opener frame; otherwise it needs a default-world
// context shown for the page in that frame.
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
  // A parent that is only a frame, with no target of its own, gives nullptr.
  return r_.targets.Find(InheritedParentID(t, parentId));
}

// Returns empty for a found parent under a navigation guard; a gone opener found through its
// openerFrame is named gone, anything else unknown.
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

// An empty parent id is ordinary only for a non-iframe target.
bool Frames::OrdinaryParent(const Target& t, const std::string& parentId) const {
  std::string pid = InheritedParentID(t, parentId);
  if (pid.empty()) return t.typ != "iframe";
  std::shared_ptr<Target> parent = InheritedParent(t, parentId);
  // A missing, gone or protected parent, or one the targets' Decide returns true for, is never
  // ordinary.
  if (!parent || parent->gone || parent->isProtected || r_.targets.Decide(*parent, false)) return false;
  std::shared_ptr<NavGuard> nav = r_.navTable.OfTarget(parent->id);
  if (nav && Unconfirmed(*nav)) return false;
  // The parent id must be a target or an ordinary opener frame, and the parent's navigation must
  // be finished, not failed, not history-locked.
  if (r_.targets.Find(pid) || OrdinaryOpenerFrame(*parent, pid)) {
    return nav && nav->done && !nav->failed && !nav->historyLocked;
  }
  return false;
}

// --- Asking the browser which document owns an out-of-process iframe ------

std::vector<std::string> Frames::ProbeIframeOwners() {
  // Candidates are relevant iframes; each is bound first so its page and document are known.
  std::vector<std::shared_ptr<Target>> iframes;
  for (const auto& [id, t] : r_.targets.State().targets) {
    if (RelevantIframe(*t)) iframes.push_back(t);
  }
  std::vector<std::string> out;
  for (const std::shared_ptr<Target>& iframe : iframes) {
    BindIframeDocument(*iframe);
    std::shared_ptr<Target> page = iframe->framePage.lock();
    // Only iframes whose parentFrame is the bound page itself are asked about, and only while
    // either document is unknown.
    if (!page || page->gone || iframe->parentFrame != page->id) continue;
    if (!iframe->frameDocument.empty() && !page->document.empty()) continue;
    std::shared_ptr<NavGuard> nav = r_.navTable.OfTarget(page->id);
    // Asking needs the page's live navigation session.
    if (!nav || nav->session.empty() || nav->failed) continue;
    std::shared_ptr<NavGuard> guard = nav;
    const FrameOwnership* last = iframe->frameOwner.get();
    // Repeating a probe for the same page, revision and session is skipped.
    if (last != nullptr && last->page.lock() == page && last->revision == page->documentRevision &&
        last->session == guard->session) {
      continue;
    }
    auto probe = std::make_shared<FrameOwnership>(FrameOwnership{page, page->documentRevision, guard->session, false});
    // The newest probe lives on the iframe, so a late answer to an older one is ignored.
    iframe->frameOwner = probe;
    json::Value params = json::Value::Object();
    params.Set("frameId", json::Value::String(iframe->id));
    OwnCall call = r_.calls.New(guard->session, "DOM.getFrameOwner", std::move(params), false);
    std::weak_ptr<Target> weak = iframe;
    call.call->fn = [this, weak, probe, guard](const Message& answer) ZELK_REQUIRES(kGuardLock) {
      if (std::shared_ptr<Target> t = weak.lock()) OwnerAnswered(t, probe, guard, answer);
      return std::vector<std::string>{};
    };
    out.push_back(std::move(call.bytes));
  }
  return out;
}

// Stale answers are ignored: the iframe moved to a newer probe, the document changed, or the guard
// failed or was replaced.
void Frames::OwnerAnswered(const std::shared_ptr<Target>& iframe, const std::shared_ptr<FrameOwnership>& probe,
                           const std::shared_ptr<NavGuard>& pageGuard, const Message& answer) {
  std::shared_ptr<Target> page = probe->page.lock();
  if (iframe->gone || !page || page->gone || iframe->frameOwner != probe || page->documentRevision != probe->revision ||
      pageGuard->failed || pageGuard->session != probe->session) {
    return;
  }
  if (r_.navTable.OfTarget(page->id) != pageGuard) return;
  if (answer.error.empty()) {
    base::Result<json::Value> result = json::ParseValue(answer.result.empty() ? "null" : answer.result);
    const json::Value* node = result.ok() ? result->Find("backendNodeId") : nullptr;
    std::optional<double> n = node != nullptr ? node->Float64() : std::nullopt;
    // A positive backendNodeId places the frame in the page's current document.
    if (n && *n > 0) iframe->frameDocument = page->document;
    return;
  }
  base::Result<json::Value> error = json::ParseValue(answer.error);
  if (!error.ok()) return;
  const json::Value* code = error->Find("code");
  const json::Value* message = error->Find("message");
  if (code == nullptr || code->Int64() != -32000 || message == nullptr || !message->IsString()) return;
  // Absent is set only for code -32000 with one of these two messages; any other error leaves the
  // owner unknown.
  if (message->GetString() == kFrameNotFound || message->GetString() == kFrameNotInTarget) probe->absent = true;
}

// --- Reading candidate pages' frame trees when an iframe's owner cannot be
// found any other way -----------------------------------------------------

std::vector<std::string> Frames::ProbeParents() {
  std::vector<std::string> out;
  // Needs a relay session; searches only contexts holding a relevant iframe with no owner chain,
  // and only pages not yet probed.
  if (r_.core.RelaySession().empty()) return out;
  std::set<std::string> contexts;
  for (const auto& [id, t] : r_.targets.State().targets) {
    if (RelevantIframe(*t) && !IframePage(*t)) contexts.insert(t->ctx);
  }
  if (contexts.empty()) return out;
  std::vector<std::shared_ptr<Target>> pages;
  for (const auto& [id, t] : r_.targets.State().targets) {
    if (t->typ == "page" && !t->gone && contexts.count(t->ctx) != 0 && r_.targets.State().frameProbed.count(id) == 0) {
      pages.push_back(t);
    }
  }
  for (const std::shared_ptr<Target>& page : pages) {
    // Marking and counting happen before sending, so the page is not attached to twice in one
    // pass.
    r_.targets.State().frameProbed.insert(page->id);
    ++r_.targets.State().frameProbeAttempts[page->id];
    json::Value params = json::Value::Object();
    params.Set("targetId", json::Value::String(page->id));
    params.Set("flatten", json::Value::Bool(true));
    OwnCall attach = r_.calls.New(r_.core.RelaySession(), "Target.attachToTarget", std::move(params), false);
    std::weak_ptr<Target> weak = page;
    std::string pageId = page->id;
    std::string url = page->url;
    // No sessionId in the attach answer is a failure, which may allow the page to be tried again.
    attach.call->fn = [this, weak, pageId, url](const Message& answer) ZELK_REQUIRES(kGuardLock) -> std::vector<std::string> {
      std::string session;
      if (answer.error.empty() && !answer.result.empty()) {
        base::Result<json::Value> result = json::ParseValue(answer.result);
        if (result.ok()) session = Text(result->Find("sessionId"));
      }
      if (session.empty()) {
        ProbeFailed(pageId, "Target.attachToTarget");
        return {};
      }
      OwnCall tree = r_.calls.New(session, "Page.getFrameTree", std::nullopt, false);
      // The page's url at probe time is captured so ProbedTree can reject a tree from a navigated
      // page; a gone page fails the probe.
      tree.call->fn = [this, weak, pageId, url, session](const Message& treeAnswer) ZELK_REQUIRES(kGuardLock) -> std::vector<std::string> {
        if (std::shared_ptr<Target> p = weak.lock()) {
          ProbedTree(p, url, treeAnswer);
        } else {
          ProbeFailed(pageId, "Page.getFrameTree");
        }
        json::Value detach = json::Value::Object();
        detach.Set("sessionId", json::Value::String(session));
        // Detaching the probe session follows every tree answer.
        return {r_.calls.New(r_.core.RelaySession(), "Target.detachFromTarget", std::move(detach), false).bytes};
      };
      return {std::move(tree.bytes)};
    };
    out.push_back(std::move(attach.bytes));
  }
  return out;
}

// Rejects error answers, a gone or navigated page, and a tree whose root frame is not the page.
void Frames::ProbedTree(const std::shared_ptr<Target>& page, const std::string& url, const Message& answer) {
  std::optional<json::Value> tree;
  if (answer.error.empty() && !answer.result.empty()) {
    base::Result<json::Value> result = json::ParseValue(answer.result);
    if (result.ok() && result->IsObject()) {
      if (const json::Value* t = result->Find("frameTree"); t != nullptr && t->IsObject()) tree = *t;
    }
  }
  const json::Value* root = tree ? tree->Find("frame") : nullptr;
  if (page->gone || page->url != url || !tree || root == nullptr || Text(root->Find("id")) != page->id) {
    ProbeFailed(page->id, "Page.getFrameTree");
    return;
  }
  std::set<std::string> frames;
  // Breadth-first over at most kMaxWorlds nodes; deeper frames past the bound are not recorded.
  std::deque<const json::Value*> queue{&*tree};
  std::size_t visited = 0;
  while (!queue.empty() && visited < kMaxWorlds) {
    const json::Value* node = queue.front();
    queue.pop_front();
    ++visited;
    if (const json::Value* f = node->Find("frame")) {
      if (std::string id = Text(f->Find("id")); !id.empty()) frames.insert(id);
    }
    if (const json::Value* children = node->Find("childFrames")) {
      for (const json::Value& c : children->Items()) queue.push_back(&c);
    }
  }
  // The page's frame set becomes exactly what the tree showed.
  r_.targets.State().frames[page->id] = std::move(frames);
}

// Logs, then unmarks the page for a retry only while its attempts stay below kMaxFrameProbes.
void Frames::ProbeFailed(const std::string& page, std::string_view method) {
  r_.core.Log(fmt::format("cdp: {} did not resolve a frame parent; keeping frame reads locked", method));
  auto attempts = r_.targets.State().frameProbeAttempts.find(page);
  if (attempts == r_.targets.State().frameProbeAttempts.end() || attempts->second < kMaxFrameProbes) {
    r_.targets.State().frameProbed.erase(page);
  }
}

}  // namespace zelk::caps::cdp
