/*
 * Keeps the guard's record of browser targets and decides which are protected. Record merges each
 * TargetInfo into the map, reading the old fields before overwriting them. A changed URL or type
 * bumps the navigation guard's revision, so an in-flight confirmation retries, and drops the
 * frame-probe findings. Observe either hands a page moving onto a protected origin to its
 * navigation guard for confirmation, or applies Decide's verdict; Protect detaches sessions on the
 * transition to protected. ObserveAll decides a first listing opener before openee. Destroyed,
 * BlockChild and FilterWorkers keep bounded tombstones, blocked frames and protected
 * service-worker ids.
 */
#include "caps/cdp/targets.h"

#include <fmt/format.h>

#include <algorithm>

#include "caps/cdp/guard.h"
#include "caps/cdp/json_util.h"
#include "protect/urls.h"

namespace zelk::caps::cdp {

// Null for an unknown id. A destroyed target is still found, marked gone, while its tombstone
// lasts.
std::shared_ptr<Target> Targets::Find(const std::string& id) const {
  auto it = rec_.targets.find(id);
  return it == rec_.targets.end() ? nullptr : it->second;
}

bool Targets::Protected(const std::string& id) const {
  std::shared_ptr<Target> t = Find(id);
  return t && t->isProtected;
}

std::shared_ptr<Target> Targets::Record(const TargetInfo& info) {
  // operator[] makes an empty slot for a new id, which is filled in just below.
  std::shared_ptr<Target>& slot = rec_.targets[info.targetId];
  if (!slot) {
    slot = std::make_shared<Target>();
    slot->id = info.targetId;
  }
  Target& t = *slot;
  // The revision bump makes ConfirmedTarget discard an answer to a probe sent before this change
  // and ask again.
  if (std::shared_ptr<NavGuard> nav = r_.navTable.OfTarget(t.id)) {
    if (info.url != t.url || info.type != t.typ) ++nav->revision;
  }
  // The old document's probe attempts, probed mark and frame list no longer apply.
  if (info.url != t.url) {
    rec_.frameProbeAttempts.erase(t.id);
    rec_.frameProbed.erase(t.id);
    rec_.frames.erase(t.id);
    t.frameOwner.reset();
  }
  // An iframe that moved or navigated clears the probe counts and probed marks of every page
  // target in the same browser context.
  if (info.type == "iframe" && (info.parentFrameId != t.parentFrame || info.url != t.url)) {
    for (auto& [id, other] : rec_.targets) {
      if (other->typ == "page" && other->ctx == info.browserContextId) {
        rec_.frameProbeAttempts.erase(id);
        rec_.frameProbed.erase(id);
      }
    }
  }
  // A new parent frame or browser context unbinds the iframe from its page and document.
  // BindIframeDocument then binds it anew from the updated fields.
  if (info.parentFrameId != t.parentFrame || info.browserContextId != t.ctx) {
    t.framePage.reset();
    t.frameDocument.clear();
  }
  // Overwritten only after every comparison above has read the old values.
  t.typ = info.type;
  t.url = info.url;
  t.opener = info.openerId;
  t.parentFrame = info.parentFrameId;
  t.openerFrame = info.openerFrameId;
  t.ctx = info.browserContextId;
  // An iframe belongs to the document its page shows when it appears.
  r_.frames.BindIframeDocument(t);
  return slot;
}

bool Targets::Decide(const Target& t, bool previous) const {
  // Browser targets are never protected.
  if (t.typ == "browser") return false;
  int opener = protect::kNoOpener;
  std::shared_ptr<Target> openerFrame = t.openerFrame.empty() ? nullptr : Find(t.openerFrame);
  if (openerFrame && openerFrame->isProtected) {
    opener = protect::kOpenerProtected;
  } else if (!t.opener.empty()) {
    std::shared_ptr<Target> o = Find(t.opener);
    opener = !o ? protect::kOpenerUnseen : o->isProtected ? protect::kOpenerProtected : protect::kOpenerUnprotected;
  }
  std::string documentURL, errorURL;
  bool loading = false;
  if (std::shared_ptr<NavGuard> nav = r_.navTable.OfTarget(t.id)) {
    const NavGuard& g = *nav;
    // Error-page details reach the origin rule only from a guard that finished without failing and
    // recorded an error URL. `loading` is then true while the guard is unsure or still loading.
    if (g.done && !g.failed && !g.errorURL.empty()) {
      documentURL = g.documentURL;
      errorURL = g.errorURL;
      loading = g.unsure || g.loading;
    }
  }
  return r_.core.o().TargetWith(t.url, t.typ, previous, opener, documentURL, errorURL, loading);
}

std::vector<std::string> Targets::Observe(const TargetInfo& info) {
  // Reports without an id are ignored.
  if (info.targetId.empty()) return {};
  std::shared_ptr<Target> t = Record(info);
  // A target reported again after being destroyed is live again.
  t->gone = false;
  bool previous = t->isProtected;
  std::shared_ptr<NavGuard> nav = r_.navTable.OfTarget(t->id);
  // This path returns before Decide, so the target stays unprotected until ConfirmedTarget
  // settles. Unparseable URLs and failed guards skip it and are decided at once.
  if (!previous && PageTargetType(t->typ) && nav && !nav->failed && r_.core.o().Loaded(t->url) &&
      !protect::Unparseable(t->url)) {
    // The navigation guard confirms the document before the verdict
    // changes; until then its history may hold the protected page.
    nav->historyLocked = true;
    r_.navs.BeginConfirm(*nav);
    return r_.navs.ConfirmTarget(nav);
  }
  t->isProtected = Decide(*t, previous);
  // Only the change from unprotected to protected detaches sessions.
  if (!previous && t->isProtected) return Protect(*t);
  return {};
}

// Only targets new to the record are decided. Known ones are just updated. Nothing is detached
// here, since no commands are returned.
void Targets::ObserveAll(const std::vector<TargetInfo>& infos) {
  std::map<std::string, std::shared_ptr<Target>> fresh;
  for (const TargetInfo& info : infos) {
    if (info.targetId.empty()) continue;
    bool known = rec_.targets.count(info.targetId) != 0;
    std::shared_ptr<Target> t = Record(info);
    if (!known) fresh[info.targetId] = t;
  }
  std::set<std::string> visited;
  // Iterative depth-first walk over opener links, so a long opener chain
  // cannot exhaust the stack.
  for (auto& [id, start] : fresh) {
    // Follows opener links among new targets only. `visited` stops cycles and chains that were
    // already walked. The reversed walk decides openers first, so Decide reads their verdict.
    // Example: A opened B and B opened C, all new. Starting at C gives the chain C, B, A, decided
    // as A, B, C.
    std::vector<std::shared_ptr<Target>> chain;
    std::shared_ptr<Target> t = start;
    while (t && visited.insert(t->id).second) {
      chain.push_back(t);
      auto next = fresh.find(t->opener);
      t = next == fresh.end() ? nullptr : next->second;
    }
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
      (*it)->isProtected = Decide(**it, (*it)->isProtected);
    }
  }
}

std::vector<std::string> Targets::Protect(Target& t) {
  r_.core.Log(fmt::format("cdp: a target moved onto a protected origin; detaching its sessions target={}", t.id));
  std::vector<std::string> out;
  // A session waiting on its target is resumed before detachFromTarget is sent on its parent
  // session, so the output keeps that order for each session.
  for (const Session& s : r_.sessions.RefuseTarget(t.id)) {
    r_.core.Log(fmt::format("cdp: detaching a session on a protected origin target={} session={} parent={} waiting={}",
                            t.id, s.id, s.parent, s.waiting));
    if (s.waiting) out.push_back(r_.sessions.Resume(s.id, t.id));
    json::Value p = json::Value::Object();
    p.Set("sessionId", json::Value::String(s.id));
    out.push_back(r_.calls.New(s.parent, "Target.detachFromTarget", std::move(p), false).bytes);
  }
  return out;
}

std::vector<std::string> Targets::Mark(Target& t) {
  if (t.isProtected) return {};
  t.isProtected = true;
  return Protect(t);
}

void Targets::Destroyed(const std::string& id) {
  ClearBlockedChildren(id);
  ForgetFrames(id);
  // The target's guard settles failed among the rest, so nothing waits on
  // it forever.
  gone_.AnnounceTarget(id);
  // The record stays, marked gone, so late events still find the verdict.
  std::shared_ptr<Target> t = Find(id);
  if (t && !t->gone) {
    t->gone = true;
    // A target destroyed, reported again and destroyed again keeps one
    // place, the newest, so its record lives as long as any other's.
    std::erase(rec_.tombstones, id);
    rec_.tombstones.push_back(id);
    // Eviction removes the oldest tombstone. It erases the record only if that target is still
    // gone, so a target reported again keeps its record.
    while (rec_.tombstones.size() > kMaxTombstones) {
      std::string oldest = rec_.tombstones.front();
      rec_.tombstones.erase(rec_.tombstones.begin());
      if (std::shared_ptr<Target> o = Find(oldest); o && o->gone) rec_.targets.erase(oldest);
    }
  }
}

std::vector<std::string> Targets::BlockChild(const std::string& target, const std::string& frame) {
  // Empty ids, or a frame that is its own target, are ignored.
  if (target.empty() || frame.empty() || target == frame) return {};
  auto& blocked = rec_.blockedChildren;
  // Past the bound the child goes unrecorded; its held sessions are still
  // hidden below, and a later attach shows a URL to judge.
  if (blocked.count(frame) != 0 || blocked.size() < kMaxBlockedChildren) blocked[frame] = target;
  std::vector<std::string> out;
  for (auto& [s, detail] : r_.held.TakeTarget(frame)) {
    for (std::string& c : r_.sessions.HideAndDetach(s, detail.parent, frame, detail.waiting)) {
      out.push_back(std::move(c));
    }
  }
  // After the hidden sessions are detached, unknown sessions that have come to be known are
  // settled.
  r_.unknown.ResolveUnknown();
  return out;
}

void Targets::ClearBlockedChildren(const std::string& id) {
  auto& blocked = rec_.blockedChildren;
  blocked.erase(id);
  // Removes the id both as a blocked frame and as the parent named by other entries.
  std::erase_if(blocked, [&id](const auto& e) { return e.second == id; });
}

void Targets::ForgetFrames(const std::string& id) {
  rec_.frameProbeAttempts.erase(id);
  rec_.frameProbed.erase(id);
  rec_.frames.erase(id);
}

// A list entry is removed when the id set is full, when its URL is on a protected origin, or when
// its registration id is protected. At the bound, a new id flips the record to full, after which
// WorkerProtected holds for every id. `params` is left untouched when nothing was removed.
bool Targets::FilterWorkers(json::Value& params, std::string_view listKey, std::string_view urlKey,
                            std::string_view idKey) {
  json::Value* list = params.Find(listKey);
  if (list == nullptr || !list->IsArray()) return false;
  json::Value kept = json::Value::Array();
  bool removed = false;
  for (const json::Value& entry : list->Items()) {
    std::string u = internal::Text(entry.Find(urlKey));
    std::string id = internal::Text(entry.Find(idKey));
    std::string reg = internal::Text(entry.Find("registrationId"));
    if (rec_.swProtectedFull || r_.core.o().Loaded(u) || rec_.swProtected.count(reg) != 0) {
      removed = true;
      if (rec_.swProtected.size() < kMaxSwProtected) {
        rec_.swProtected.insert(id);
      } else if (rec_.swProtected.count(id) == 0) {
        rec_.swProtectedFull = true;
      }
      continue;
    }
    kept.Push(entry);
  }
  if (!removed) return false;
  *list = std::move(kept);
  return true;
}

}  // namespace zelk::caps::cdp
