// Target confirmation: when the guard can't be sure which document a
// target shows (an error page, an empty or inherited document, a URL that
// does not parse), it reads the frame tree and confirms the document, marks
// the target protected, or refuses the target's commands.
#include <fmt/format.h>

#include "caps/cdp/guard.h"
#include "json/parse.h"
#include "protect/urls.h"

namespace zelk::caps::cdp {
namespace {

// Reads a string field of a frame object. A missing or null key reads as "", so a top-level frame
// without "parentId" passes. A missing or non-object frame, or a field of any other type, gives
// nullopt, and ConfirmedTarget then settles the confirmation failed.
std::optional<std::string> Text(const json::Value* obj, std::string_view key) {
  if (obj == nullptr || !obj->IsObject()) return std::nullopt;
  const json::Value* v = obj->Find(key);
  if (v == nullptr || v->IsNull()) return std::string();
  if (!v->IsString()) return std::nullopt;
  return v->GetString();
}

// A guard with no confirmation at all counts as confirmed. One whose confirmation is still
// pending, or settled failed, does not.
bool Unconfirmed(const NavGuard& g) { return g.confirmation && (!g.confirmation->done || g.confirmation->failed); }

}  // namespace

// A pending confirmation is kept, so its serial and the signal its waiters hold stay the same.
// Only a missing or settled one is replaced. Clearing `confirming` lets ConfirmTarget send a probe
// for the new one.
void NavGuards::BeginConfirm(NavGuard& nt) {
  if (!nt.confirmation || nt.confirmation->done) {
    nt.confirming = false;
    auto now = r_.core.Now();
    nt.confirmation = Confirmation{.ready = std::make_shared<base::Signal>(),
                                   .serial = NextConfirmSerial(),
                                   .start = now,
                                   .progress = now,
                                   .awayAt = r_.core.Away()};
  }
  // A guard that has already failed settles the confirmation failed at once, so no command waits
  // on a probe that ConfirmTarget would refuse to send.
  if (nt.failed) nt.confirmation->Settle(true);
}

// Sends at most one Page.getFrameTree for each pending confirmation. The serial and revision are
// captured so the answer can be checked against the state at reply time.
std::vector<std::string> NavGuards::ConfirmTarget(const std::shared_ptr<NavGuard>& nt) {
  if (!nt->confirmation || nt->confirmation->done || nt->confirming || nt->session.empty() || nt->failed) return {};
  nt->confirming = true;
  std::uint64_t serial = nt->confirmation->serial;
  std::uint64_t revision = nt->revision;
  return {r_.calls.Callback(nt->session, "Page.getFrameTree", std::nullopt,
                            [this, nt, serial, revision](const Message& answer) {
                              GuardLockHeld();
                              return ConfirmedTarget(nt, serial, revision, answer);
                            })};
}

std::vector<std::string> NavGuards::ConfirmedTarget(const std::shared_ptr<NavGuard>& nt, std::uint64_t serial,
                                                    std::uint64_t revision, const Message& answer) {
  if (!Current(nt)) return {};
  // The confirmation was replaced while the probe was out. BeginConfirm cleared `confirming` for
  // the new one, so ConfirmTarget probes again for it.
  if (!nt->confirmation || nt->confirmation->serial != serial) return ConfirmTarget(nt);
  // Cleared before the revision check, so the retry below can send.
  nt->confirming = false;
  Confirmation& conf = *nt->confirmation;
  if (conf.done) return {};
  // Record bumps the revision when the target's URL or type changes, so this answer may describe
  // an older document. The target is asked again.
  if (revision != nt->revision) return ConfirmTarget(nt);

  std::optional<json::Value> result;
  // An error answer, or a result that isn't a JSON object, leaves `result` empty. Every field then
  // reads as nullopt, and the check below fails the confirmation.
  if (answer.error.empty() && !answer.result.empty()) {
    if (base::Result<json::Value> v = json::ParseValue(answer.result); v.ok() && v->IsObject()) result = std::move(*v);
  }
  const json::Value* tree = result ? result->Find("frameTree") : nullptr;
  const json::Value* frame = tree != nullptr && tree->IsObject() ? tree->Find("frame") : nullptr;
  std::optional<std::string> id = Text(frame, "id"), parent = Text(frame, "parentId"), url = Text(frame, "url"),
                             origin = Text(frame, "securityOrigin"), unreachable = Text(frame, "unreachableUrl");
  std::shared_ptr<Target> t = r_.targets.Find(nt->target);
  bool iframe = nt->iframe || (t && t->typ == "iframe");
  // Fails when any field is missing or mistyped, when the frame is not the target's own, when a
  // non-iframe reports a parent, or when the target is unknown or gone.
  if (!id || !parent || !url || !origin || !unreachable || *id != nt->target || (!parent->empty() && !iframe) || !t ||
      t->gone) {
    conf.Settle(true);
    return {};
  }
  // The document is on a protected origin by URL or by security origin. That confirms it, and the
  // first time also protects the target, whose sessions Protect detaches.
  if (r_.core.o().Loaded(*url) || r_.core.o().Loaded(*origin)) {
    conf.Settle(false);
    if (!t->isProtected) {
      t->isProtected = true;
      return r_.targets.Protect(*t);
    }
    return {};
  }
  // An inheriting document without an error page takes its verdict from its opener and parent. The
  // opener is classed as in Targets::Decide: a protected opener frame first, then the opener
  // target as unseen, protected or unprotected.
  if (!url->empty() && unreachable->empty() && protect::Inheriting(*url)) {
    int opener = protect::kNoOpener;
    std::shared_ptr<Target> openerFrame = t->openerFrame.empty() ? nullptr : r_.targets.Find(t->openerFrame);
    if (openerFrame && openerFrame->isProtected) {
      opener = protect::kOpenerProtected;
    } else if (!t->opener.empty()) {
      std::shared_ptr<Target> o = r_.targets.Find(t->opener);
      opener = !o ? protect::kOpenerUnseen : o->isProtected ? protect::kOpenerProtected : protect::kOpenerUnprotected;
    }
    // Confirmed only when the origin rule doesn't protect the URL for this opener and the parent
    // passes OrdinaryParent. Otherwise ParentReason's text, which may be "", goes with the
    // failure.
    if (!r_.core.o().Target(*url, t->isProtected, opener) && r_.frames.OrdinaryParent(*t, *parent)) {
      conf.Settle(false);
    } else {
      conf.reason = r_.frames.ParentReason(*t, *parent);
      conf.Settle(true);
    }
    return {};
  }
  // Neither a protected URL nor an inheriting one, and no security origin: nothing names the
  // document.
  if (origin->empty()) {
    conf.Settle(true);
    return {};
  }
  // An error page for a parseable, non-inheriting URL is confirmed. Its frame is then handed to
  // Event as a Page.frameNavigated on the target's session, as if the browser had sent it.
  if (!unreachable->empty() && protect::ErrorPage(*unreachable, *url, *unreachable, false) &&
      !protect::Unparseable(*unreachable) && !protect::Inheriting(*unreachable)) {
    conf.Settle(false);
    json::Value params = json::Value::Object();
    params.Set("frame", *frame);
    Message replay;
    replay.method = "Page.frameNavigated";
    replay.sessionId = nt->session;
    replay.params = Encode(params);
    return Event(nt, replay);
  }
  // A plain parseable URL with no error page is confirmed.
  if (!url->empty() && !protect::Inheriting(*url) && !protect::Unparseable(*url) && unreachable->empty()) {
    conf.Settle(false);
    return {};
  }
  // Anything left fails, for example an unparseable URL, or an error page whose unreachable URL
  // fails the checks above.
  conf.Settle(true);
  return {};
}

namespace {
// Only a non-iframe without a reported parent takes its opener frame as parent, or else its opener
// target. Example: a popup with parentId "" and openerFrame "F1" gets "F1". An iframe keeps its
// own parentId even when it is "".
std::string InheritedParentID(const Target& t, const std::string& parentId) {
  if (!parentId.empty() || t.typ == "iframe") return parentId;
  return !t.openerFrame.empty() ? t.openerFrame : t.opener;
}
}  // namespace

// The owner of a frame that is not a target of its own is found by frame
// ownership; until that is known here, such a parent counts as unknown.
std::shared_ptr<Target> Frames::InheritedParent(const Target& t, const std::string& parentId) const {
  return r_.targets.Find(InheritedParentID(t, parentId));
}

std::string Frames::ParentReason(const Target& t, const std::string& parentId) const {
  std::string pid = InheritedParentID(t, parentId);
  std::shared_ptr<Target> parent = InheritedParent(t, parentId);
  // The opener frame isn't a target. A gone opener target then stands in as the parent, so the
  // failure names the gone opener.
  if (!parent && !t.openerFrame.empty() && t.openerFrame == pid) {
    std::shared_ptr<Target> opener = r_.targets.Find(t.opener);
    if (opener && opener->gone) parent = opener;
  }
  if (parent && parent->gone) return "inherited document has a gone opener or parent";
  // An empty reason means the parent is a known target with a navigation guard.
  if (parent && r_.navs.OfTarget(parent->id) != nullptr) return {};
  return "inherited document has an unknown opener or parent; zelk never confirmed it";
}

bool Frames::OrdinaryParent(const Target& t, const std::string& parentId) const {
  std::string pid = InheritedParentID(t, parentId);
  // No parent at all is ordinary for a top-level target and never for an iframe.
  if (pid.empty()) return t.typ != "iframe";
  std::shared_ptr<Target> parent = InheritedParent(t, parentId);
  // The parent must be live, not protected, and not one that Decide would protect now.
  if (!parent || parent->gone || parent->isProtected || r_.targets.Decide(*parent, false)) return false;
  std::shared_ptr<NavGuard> nav = r_.navs.OfTarget(parent->id);
  // A parent whose own confirmation is pending or failed can't vouch for its child.
  if (nav && Unconfirmed(*nav)) return false;
  // The parent id must be a known target, or a frame shown in the parent page's default world. Its
  // guard must then have finished without failing and with history unlocked.
  if (r_.targets.Find(pid) || OrdinaryOpenerFrame(*parent, pid)) {
    return nav && nav->done && !nav->failed && !nav->historyLocked;
  }
  return false;
}

// What the guard itself knows of the page's frames: a protected iframe
// target bound to the page, or a context of a protected frame kept from it.
bool Frames::KnownProtected(const std::string& target) const {
  // Worlds knowledge is checked first. Then the loop looks for any live protected iframe target
  // bound to this page or naming it as parent frame.
  if (r_.worlds.FramesProtected(target)) return true;
  for (const auto& [id, t] : r_.targets.State().targets) {
    if (t->typ != "iframe" || !t->isProtected || t->gone) continue;
    std::shared_ptr<Target> page = t->framePage.lock();
    if ((page && page->id == target) || t->parentFrame == target) return true;
  }
  return false;
}

// A page known to hold a protected frame never vouches. Otherwise the frame must be the frame of
// one of the page's shown default-world contexts.
bool Frames::OrdinaryOpenerFrame(const Target& page, const std::string& frame) const {
  if (KnownProtected(page.id)) return false;
  for (const ShownContext& c : r_.worlds.ShownOf(page.id)) {
    if (c.defaultWorld && c.frame == frame) return true;
  }
  return false;
}

}  // namespace zelk::caps::cdp
