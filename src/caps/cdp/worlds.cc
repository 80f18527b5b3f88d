/*
 * Tracks the execution contexts each target announces and keeps the page out of those it must not
 * reach. File sorts each new context: a protected-origin world other than the target's own main
 * world, or any world in a protected frame target, goes into the target's hidden set, and the rest
 * are shown. Unique ids are indexed to the target that filed them. Gone, Cleared, ForgetTarget and
 * ForgetSession keep the lists, indexes and protectedFrames counter in step. WorldCheck refuses
 * commands naming hidden or unshown contexts or reading a protected frame's content. The event
 * rows drop events from hidden worlds and cut screencasts from targets holding a protected frame.
 * Both sets are bounded by kMaxWorlds.
 */
#include "caps/cdp/worlds.h"

#include <fmt/format.h>

#include <algorithm>

#include "caps/cdp/debugger.h"
#include "caps/cdp/guard.h"
#include "caps/cdp/json_util.h"
#include "json/parse.h"
#include "protect/urls.h"

namespace zelk::caps::cdp {
namespace {

using internal::DecodeObject;
using internal::In;
using internal::Text;

constexpr std::string_view kNotExposed = "that execution context is not exposed";

// Stands in a hidden set's framelessBy for announcing sessions that are gone.
// No session id is empty, so it never meets a real one.
constexpr std::string_view kOrphan;

// A context id as the browser writes it; 0 when missing or unreadable, so
// that a full hidden set still catches the event.
std::int64_t ContextID(const json::Value* v) {
  if (v == nullptr) return 0;
  return v->Int64().value_or(0);
}

// The keys whose values are the page's own data; the world scan skips them
// ("arguments" is looked into after all: it carries object ids).
bool PayloadKey(std::string_view k) {
  return In(k, {"arguments", "expression", "functionDeclaration", "value", "headers", "postData", "html", "source",
                "text", "data", "body"});
}

// Commands that paint the page or read its layers, refused while it holds
// a protected frame.
bool RenderingCommand(std::string_view m) {
  return In(m, {"Page.captureScreenshot", "Page.startScreencast", "HeadlessExperimental.beginFrame",
                "Cast.startTabMirroring", "LayerTree.makeSnapshot", "LayerTree.loadSnapshot",
                "LayerTree.replaySnapshot", "LayerTree.profileSnapshot", "LayerTree.snapshotCommandLog"});
}

}  // namespace

// Missing fields read as "" and 0. Without auxData, a context is not default and has no frame.
ContextInfo ReadContext(const json::Value& context) {
  ContextInfo c;
  c.id = ContextID(context.Find("id"));
  c.origin = Text(context.Find("origin"));
  c.name = Text(context.Find("name"));
  c.unique = Text(context.Find("uniqueId"));
  if (const json::Value* aux = context.Find("auxData"); aux != nullptr && aux->IsObject()) {
    const json::Value* isDefault = aux->Find("isDefault");
    c.isDefault = isDefault != nullptr && isDefault->GetBool();
    c.frame = Text(aux->Find("frameId"));
  }
  return c;
}

// --- Filing ------------------------------------------------------------------

std::string Worlds::TargetOf(const std::string& session) const {
  // "" when the session has no target. The lookups below then use "" as the target key.
  std::shared_ptr<Target> t = r_.sessions.TargetOf(session);
  return t ? t->id : std::string();
}

// Returns true when the context was hidden.
bool Worlds::File(const std::string& target, const std::string& session, const json::Value& context) {
  ContextInfo c = ReadContext(context);
  // The target's own main world is judged with the target itself; every
  // other world on a protected or unreadable origin, or in a frame whose
  // own target is protected (by an opener or an error page as well as by
  // its origin), is kept from the page.
  bool protectedFrame = false;
  // Only a context of another frame is checked against that frame's target. A context in the
  // target's own frame is judged by its origin alone.
  if (c.frame != target && !c.frame.empty()) {
    std::shared_ptr<Target> f = r_.targets.Find(c.frame);
    protectedFrame = f && f->isProtected;
  }
  // The target's own default world on a protected origin is shown and judged with the target. An
  // isolated world there is hidden. Example: a non-default context with frame equal to the target,
  // on a protected origin, is hidden.
  if ((r_.core.o().Loaded(c.origin) && !(c.isDefault && c.frame == target)) || protectedFrame) {
    // An extension's world carries the extension's origin; a subframe's
    // main world, a world in a protected frame target and a world on a
    // protected web origin belong to a protected frame.
    const std::string scheme = protect::Scheme(c.origin);
    // `ofFrame` picks the refusal text. A non-default world in the target's own frame, whose
    // origin scheme is neither http nor https, counts as an extension's.
    const bool ofFrame = protectedFrame || (c.isDefault && c.frame != target) || scheme == "https" || scheme == "http";
    Hide(target, session, c, ofFrame);
    return true;
  }
  // A context id that is now shown is dropped from the hidden set, so no id is in both.
  if (auto w = hidden_.find(target); w != hidden_.end()) {
    if (auto h = w->second.contexts.find(c.id); h != w->second.contexts.end()) Forget(w->second, h);
  }
  Show(target, session, c);
  return false;
}

// The unique index entry is removed only if it still points at this target.
void Worlds::Unshow(const std::string& target, std::int64_t id) {
  auto it = shown_.find(target);
  if (it == shown_.end()) return;
  std::erase_if(it->second, [&](const ShownContext& c) ZELK_REQUIRES(kGuardLock) {
    if (c.id != id) return false;
    if (!c.unique.empty()) {
      if (auto u = shownUniques_.find(c.unique); u != shownUniques_.end() && u->second == target) {
        shownUniques_.erase(u);
      }
    }
    return true;
  });
}

// Keeps protectedFrames equal to the number of hidden contexts that name a protected frame.
void Worlds::Forget(HiddenSet& set, std::map<std::int64_t, HiddenContext>::iterator c) {
  if (!c->second.unique.empty()) hiddenUniques_.erase(c->second.unique);
  if (!c->second.protectedFrame.empty()) --set.protectedFrames;
  set.contexts.erase(c);
}

void Worlds::Show(const std::string& target, const std::string& session, const ContextInfo& c) {
  std::vector<ShownContext>& list = shown_[target];
  auto same = std::find_if(list.begin(), list.end(), [&](const ShownContext& s) { return s.id == c.id; });
  // The same context was announced on another session: only its sessions, world flag and frame are
  // merged.
  if (same != list.end() && same->unique == c.unique) {
    same->seen.insert(session);
    same->defaultWorld = c.isDefault;
    if (!c.frame.empty()) same->frame = c.frame;
    return;
  }
  // The id is reused by a different context, so the old entry and its unique index go first.
  if (same != list.end()) Unshow(target, c.id);
  bool full = shownFull_.count(target) != 0;
  // Once a target is marked full, newer contexts stay unfiled until Cleared lifts the mark. Shown
  // then fails for them, and NumericContext refuses them as not exposed.
  if (!full && list.size() < kMaxWorlds) {
    list.push_back(ShownContext{c.id, c.unique, c.frame, c.isDefault, {session}});
    if (!c.unique.empty()) shownUniques_[c.unique] = target;
    return;
  }
  if (!full) {
    r_.core.Log(
        "cdp: a target has more execution contexts than zelk tracks; refusing every newer context there until its "
        "contexts are cleared");
    shownFull_.insert(target);
  }
}

void Worlds::Hide(const std::string& target, const std::string& session, const ContextInfo& c, bool ofFrame) {
  // Unshowing first keeps an id out of both sets.
  Unshow(target, c.id);
  HiddenSet& set = hidden_[target];
  std::string protectedFrame;
  // Only another frame's default world marks a protected frame. Extension worlds never do.
  if (c.isDefault && c.frame != target) {
    // A protected subframe's main world; without a frame id nothing tells
    // which frame to keep out, so the whole target counts as holding one.
    protectedFrame = c.frame;
    if (c.frame.empty()) set.framelessBy.insert(session);
  }
  if (auto h = set.contexts.find(c.id); h != set.contexts.end()) {
    h->second.seen.insert(session);
    h->second.ofFrame = h->second.ofFrame || ofFrame;
    if (!c.frame.empty()) h->second.frame = c.frame;
    // A context is counted in protectedFrames once, however often it is announced.
    if (!protectedFrame.empty()) {
      if (h->second.protectedFrame.empty()) ++set.protectedFrames;
      h->second.protectedFrame = protectedFrame;
    }
  } else if (set.contexts.size() < kMaxWorlds) {
    set.contexts[c.id] = HiddenContext{c.frame, protectedFrame, c.unique, c.name, {session}, ofFrame};
    if (!c.unique.empty()) hiddenUniques_[c.unique] = target;
    if (!protectedFrame.empty()) ++set.protectedFrames;
  } else {
    // Logs unless the set already reads as Full. The overflow then hides every id in the target.
    if (!set.Full()) {
      r_.core.Log(
          "cdp: a target has more extension worlds than zelk tracks; refusing every command there that names an "
          "execution context");
    }
    set.overflow = true;
  }
}

// The unique id finds the target that filed the context, which may differ from the session's
// target, and the context's own id there. Returns true only when a hidden context is removed, so
// ContextGoneEvent drops the event for it.
bool Worlds::Gone(const std::string& target, std::int64_t id, const std::string& unique) {
  std::string shownTarget = target;
  if (auto u = unique.empty() ? shownUniques_.end() : shownUniques_.find(unique); u != shownUniques_.end()) {
    shownTarget = u->second;
  }
  std::int64_t shownID = id;
  if (auto list = shown_.find(shownTarget); list != shown_.end() && !unique.empty()) {
    for (const ShownContext& c : list->second) {
      if (c.unique == unique) shownID = c.id;
    }
  }
  Unshow(shownTarget, shownID);

  std::string hiddenTarget = target;
  if (auto u = unique.empty() ? hiddenUniques_.end() : hiddenUniques_.find(unique); u != hiddenUniques_.end()) {
    hiddenTarget = u->second;
  }
  auto w = hidden_.find(hiddenTarget);
  if (w == hidden_.end()) return false;
  std::int64_t hiddenID = id;
  if (!unique.empty()) {
    for (const auto& [cid, c] : w->second.contexts) {
      if (c.unique == unique) hiddenID = cid;
    }
  }
  auto c = w->second.contexts.find(hiddenID);
  if (c == w->second.contexts.end()) return false;
  // Another context that reuses the id (a new renderer numbers its own) is
  // not this one; the hidden one stays hidden rather than become nameable.
  if (!unique.empty() && !c->second.unique.empty() && c->second.unique != unique) return false;
  Forget(w->second, c);
  return true;
}

// Every context this session saw goes, even one other sessions also saw. The full marks lift once
// the lists are below the bound. The frameless mark lifts for this session and for announcing
// sessions already gone.
void Worlds::Cleared(const std::string& target, const std::string& session) {
  if (auto list = shown_.find(target); list != shown_.end()) {
    std::vector<std::int64_t> gone;
    for (const ShownContext& c : list->second) {
      if (c.seen.count(session) != 0) gone.push_back(c.id);
    }
    for (std::int64_t id : gone) Unshow(target, id);
    if (list->second.size() < kMaxWorlds) shownFull_.erase(target);
  }
  if (auto w = hidden_.find(target); w != hidden_.end()) {
    HiddenSet& set = w->second;
    for (auto c = set.contexts.begin(); c != set.contexts.end();) {
      if (c->second.seen.count(session) == 0) {
        ++c;
        continue;
      }
      auto next = std::next(c);
      Forget(set, c);
      c = next;
    }
    if (set.contexts.size() < kMaxWorlds) set.overflow = false;
    set.framelessBy.erase(session);
    set.framelessBy.erase(std::string(kOrphan));
  }
}

void Worlds::ForgetTarget(const std::string& target) {
  if (auto list = shown_.find(target); list != shown_.end()) {
    for (const ShownContext& c : list->second) {
      // Index entries are removed only where they still point at this target, since a unique id
      // may have been filed again elsewhere.
      if (auto u = shownUniques_.find(c.unique); u != shownUniques_.end() && u->second == target) {
        shownUniques_.erase(u);
      }
    }
    shown_.erase(list);
  }
  if (auto w = hidden_.find(target); w != hidden_.end()) {
    for (const auto& [id, c] : w->second.contexts) {
      if (auto u = hiddenUniques_.find(c.unique); u != hiddenUniques_.end() && u->second == target) {
        hiddenUniques_.erase(u);
      }
    }
    hidden_.erase(w);
  }
  shownFull_.erase(target);
}

void Worlds::ForgetSession(const std::string& session) {
  for (auto& [target, list] : shown_) {
    // Contexts outlive the session. Only its name is dropped from their `seen` sets, so Cleared on
    // that session no longer matches them.
    for (ShownContext& c : list) c.seen.erase(session);
  }
  for (auto& [target, set] : hidden_) {
    for (auto& [id, c] : set.contexts) c.seen.erase(session);
    // The frameless world outlives the session that announced it; with
    // that session gone, the next clear of any session lifts the mark.
    if (set.framelessBy.erase(session) != 0) set.framelessBy.insert(std::string(kOrphan));
  }
  casting_.erase(session);
  castCut_.erase(session);
}

std::vector<std::string> Worlds::NavEvent(const std::shared_ptr<NavGuard>& nt, const Message& m) {
  // Only Runtime.executionContext* events touch the worlds.
  if (!m.method.starts_with("Runtime.executionContext")) return {};
  const std::string& t = nt->target;
  std::optional<json::Value> params = DecodeObject(m.params);
  if (m.method == "Runtime.executionContextsCleared") {
    Cleared(t, m.sessionId);
  } else if (m.method == "Runtime.executionContextDestroyed") {
    Gone(t, ContextID(params ? params->Find("executionContextId") : nullptr),
         params ? Text(params->Find("executionContextUniqueId")) : std::string());
  } else if (m.method == "Runtime.executionContextCreated") {
    const json::Value* context = params ? params->Find("context") : nullptr;
    if (context != nullptr && context->IsObject()) File(t, m.sessionId, *context);
    // A newly hidden frame world may make the target hold a protected frame, so its screencasts
    // are checked.
    return CutCasts(t);
  }
  return {};
}

// --- Queries -----------------------------------------------------------------

bool Worlds::Hidden(const std::string& target, std::int64_t id) const {
  auto w = hidden_.find(target);
  // A full set hides every id, including ids it never filed.
  return w != hidden_.end() && (w->second.Full() || w->second.contexts.count(id) != 0);
}

bool Worlds::Shown(const std::string& target, std::int64_t id) const {
  const std::vector<ShownContext>& list = ShownOf(target);
  return std::any_of(list.begin(), list.end(), [&](const ShownContext& c) { return c.id == id; });
}

const std::vector<ShownContext>& Worlds::ShownOf(const std::string& target) const {
  static const std::vector<ShownContext> kNone;
  auto it = shown_.find(target);
  return it == shown_.end() ? kNone : it->second;
}

const ShownContext* Worlds::MainShown(const std::string& target, std::int64_t context) const {
  for (const ShownContext& c : ShownOf(target)) {
    if (c.id != context) continue;
    // Only the target's own default-world context, with a unique id, counts as its main world.
    if (c.unique.empty() || !c.defaultWorld || c.frame != target) return nullptr;
    return &c;
  }
  return nullptr;
}

bool Worlds::ShownSetUsable(const std::string& target) const {
  // Past the bound newer contexts go unfiled, so the set can no longer
  // vouch that a context it lacks is not shown.
  auto it = shown_.find(target);
  return it != shown_.end() && it->second.size() < kMaxWorlds;
}

bool Worlds::AllHidden(const std::string& target) const {
  auto w = hidden_.find(target);
  return w != hidden_.end() && w->second.Full();
}

bool Worlds::AnyHidden(const std::string& target) const {
  auto w = hidden_.find(target);
  return w != hidden_.end() && !w->second.contexts.empty();
}

std::string_view Worlds::FullWhy(const HiddenSet& set) {
  // A protected main world that named no frame hides every context; past
  // the bound, the contexts nobody tracks are counted as extensions'.
  return set.framelessBy.empty() ? kExtensionContext : kProtectedFrameContext;
}

std::string_view Worlds::HiddenWhy(const std::string& target, std::int64_t id) const {
  auto w = hidden_.find(target);
  // A target with no hidden set is refused as if the world were an extension's.
  if (w == hidden_.end()) return kExtensionContext;
  if (auto c = w->second.contexts.find(id); c != w->second.contexts.end()) {
    return c->second.ofFrame ? kProtectedFrameContext : kExtensionContext;
  }
  return FullWhy(w->second);
}

std::string_view Worlds::UniqueWhy(const std::string& unique) const {
  auto u = hiddenUniques_.find(unique);
  // "" means the unique id isn't hidden. An index entry without a matching context reads as an
  // extension's.
  if (u == hiddenUniques_.end()) return {};
  if (auto w = hidden_.find(u->second); w != hidden_.end()) {
    for (const auto& [id, c] : w->second.contexts) {
      if (c.unique == unique) return c.ofFrame ? kProtectedFrameContext : kExtensionContext;
    }
  }
  return kExtensionContext;
}

std::string_view Worlds::HiddenWhy(const std::string& target) const {
  auto w = hidden_.find(target);
  if (w == hidden_.end()) return kExtensionContext;
  if (!w->second.framelessBy.empty()) return kProtectedFrameContext;
  for (const auto& [id, c] : w->second.contexts) {
    if (c.ofFrame) return kProtectedFrameContext;
  }
  return kExtensionContext;
}

bool Worlds::ProtectedFrameWorld(const std::string& target) const {
  auto w = hidden_.find(target);
  // A full set counts as holding a protected frame, since its untracked contexts can't be told
  // apart.
  return w != hidden_.end() && (w->second.Full() || w->second.protectedFrames != 0);
}

bool Worlds::FramesProtected(const std::string& target) const {
  return r_.frames.IframeProtected(target) || ProtectedFrameWorld(target);
}

// --- Command rules -------------------------------------------------------------

// Keeps the page out of hidden worlds, protected frames and the renderer
// as a whole.
std::string Worlds::WorldCheck(const Command& c) const {
  // The order is: protected-frame content, renderer-wide reads on page types, a named unique or
  // numeric context, and last the deep scan of the parameters. A session with no recorded target
  // skips every target-keyed rule.
  std::string target = r_.sessions.RecordedTargetIdOf(c.session);
  if (!target.empty()) {
    if (std::string r = FrameContentCheck(c, target); !r.empty()) return r;
  }
  std::shared_ptr<Target> t = target.empty() ? nullptr : r_.targets.Find(target);
  const Session* s = r_.sessions.Find(c.session);
  // The target's type, else the session's recorded type.
  std::string type = t ? t->typ : (s != nullptr ? s->typ : std::string());
  if (PageTargetType(type)) {
    if (c.method.starts_with("HeapProfiler.") &&
        !In(c.method, {"HeapProfiler.enable", "HeapProfiler.disable", "HeapProfiler.collectGarbage",
                       "HeapProfiler.getHeapObjectId"})) {
      return "HeapProfiler reads the page's whole renderer, browser extensions' worlds included";
    }
    // A conditional breakpoint without a url is refused on a page.
    if (c.method == "Debugger.setBreakpointByUrl" && !c.Str("condition").empty() && c.Str("url").empty()) {
      return "a breakpoint condition that could run in a browser extension's world needs a url naming the page's "
             "own script";
    }
  }
  if (!target.empty()) {
    if (std::string r = UniqueContext(c, target); !r.empty()) return r;
    if (std::string r = NumericContext(c, target); !r.empty()) return r;
  }
  // Only a target with hidden worlds, or a unique id of a hidden world of
  // any target, can be named by what the scan reads.
  if ((hidden_.count(target) != 0 || !hiddenUniques_.empty()) && c.params) {
    return std::string(WorldScan(*c.params, target, 0));
  }
  return {};
}

std::string Worlds::FrameContentCheck(const Command& c, const std::string& target) const {
  // Applies only while the target holds a protected frame.
  if (!FramesProtected(target)) return {};
  // A frameId is refused when it names a hidden protected frame, or a live iframe target that is
  // protected or on a protected origin.
  if (std::string frame = c.Str("frameId"); !frame.empty()) {
    if (auto w = hidden_.find(target); w != hidden_.end()) {
      for (const auto& [id, ctx] : w->second.contexts) {
        if (ctx.protectedFrame == frame) return std::string(kOnProtectedOrigin);
      }
    }
    if (std::shared_ptr<Target> f = r_.targets.Find(frame);
        f && !f->gone && f->typ == "iframe" && (f->isProtected || r_.core.o().Loaded(f->url))) {
      return std::string(kOnProtectedOrigin);
    }
  }
  std::size_t dot = c.method.find('.');
  if (dot != std::string::npos) {
    std::string_view domain = std::string_view(c.method).substr(0, dot);
    std::string_view rest = std::string_view(c.method).substr(dot + 1);
    // Every DOM, DOMSnapshot, Accessibility and Input method except enable and disable is refused,
    // for example DOM.getDocument.
    if (In(domain, {"DOM", "DOMSnapshot", "Accessibility", "Input"}) && rest != "enable" && rest != "disable") {
      return std::string(kOnProtectedOrigin);
    }
  }
  if (In(c.method, {"Page.printToPDF", "Page.getFrameTree", "Page.captureSnapshot", "Page.getResourceTree",
                    "Page.getResourceContent"}) ||
      RenderingCommand(c.method)) {
    return std::string(kOnProtectedOrigin);
  }
  return {};
}

std::string Worlds::UniqueContext(const Command& c, const std::string& target) const {
  const json::Value* u = c.Param("uniqueContextId");
  // A missing or non-string id is left to the other rules.
  if (u == nullptr || !u->IsString()) return {};
  const std::string& unique = u->GetString();
  // A hidden unique id is refused with its own reason. A shown one must be in this target's list
  // and not indexed to another target.
  if (std::string_view why = UniqueWhy(unique); !why.empty()) return std::string(why);
  auto owner = shownUniques_.find(unique);
  const std::vector<ShownContext>& list = ShownOf(target);
  bool shown = std::any_of(list.begin(), list.end(), [&](const ShownContext& s) { return s.unique == unique; });
  if (!shown || (owner != shownUniques_.end() && owner->second != target)) return std::string(kNotExposed);
  return {};
}

std::string Worlds::NumericContext(const Command& c, const std::string& target) const {
  // Both keys are checked. A non-number value is skipped here and left to the scan.
  for (std::string_view key : {"contextId", "executionContextId"}) {
    const json::Value* v = c.Param(key);
    if (v == nullptr || !v->IsNumber()) continue;
    // The browser reads 4.0 or 4e0 as context 4; any spelling but the
    // plain one is one the page was never shown.
    std::optional<std::int64_t> n = internal::PlainInteger(*v);
    if (!n) return std::string(kNotExposed);
    // Hidden is checked first, so a full set refuses with its own reason rather than "not
    // exposed".
    if (Hidden(target, *n)) return std::string(HiddenWhy(target, *n));
    if (!Shown(target, *n)) return std::string(kNotExposed);
  }
  return {};
}

std::string_view Worlds::WorldScan(const json::Value& v, const std::string& target, int depth) const {
  if (depth > kEventDepthLimit) return {};
  if (v.IsObject()) {
    for (const json::Member& m : v.Members()) {
      // The page's own payload is skipped, except `arguments`. Each key is judged before its value
      // is scanned.
      if (PayloadKey(m.key) && m.key != "arguments") continue;
      if (std::string_view why = WorldKey(m.key, m.value, target); !why.empty()) return why;
      if (std::string_view why = WorldScan(m.value, target, depth + 1); !why.empty()) return why;
    }
  } else if (v.IsArray()) {
    for (const json::Value& e : v.Items()) {
      if (std::string_view why = WorldScan(e, target, depth + 1); !why.empty()) return why;
    }
  }
  return {};
}

std::string_view Worlds::WorldKey(std::string_view key, const json::Value& v, const std::string& target) const {
  // Checked before the hidden-set lookup, so a hidden unique id of any target is caught.
  if (key == "uniqueContextId" && v.IsString()) return UniqueWhy(v.GetString());
  auto w = hidden_.find(target);
  if (w == hidden_.end()) return {};
  const HiddenSet& set = w->second;
  // What the guard cannot read the way the browser does counts as hidden;
  // whose it is cannot be told, and it is refused as an extension's.
  if (key == "contextId" || key == "executionContextId") {
    if (!v.IsNumber()) return {};
    std::optional<std::int64_t> n = internal::PlainInteger(v);
    if (!n) return kExtensionContext;
    return Hidden(target, *n) ? HiddenWhy(target, *n) : std::string_view();
  }
  if (!v.IsString()) return {};
  // Object and call-frame ids are traced to their context. One that doesn't decode but has the
  // remote-id form is refused; other strings pass.
  if (key == "objectId" || key.ends_with("ObjectId") || key == "callFrameId") {
    std::optional<std::int64_t> n = DebuggerRemoteContext(v.GetString());
    if (!n) return DebuggerRemoteIdForm(v.GetString()) ? kExtensionContext : std::string_view();
    return Hidden(target, *n) ? HiddenWhy(target, *n) : std::string_view();
  }
  // A script can't be traced to its world, so scriptId is refused only when the whole target is
  // hidden.
  if (key == "scriptId") return set.Full() ? FullWhy(set) : std::string_view();
  if (key == "executionContextName") {
    if (set.Full()) return FullWhy(set);
    for (const auto& [id, c] : set.contexts) {
      // An exact name match with a hidden context is refused with that context's reason.
      if (c.name == v.GetString()) return c.ofFrame ? kProtectedFrameContext : kExtensionContext;
    }
  }
  return {};
}

// --- Paint ---------------------------------------------------------------------

void Worlds::NoteCast(const std::string& session, std::string_view method) {
  if (session.empty()) return;
  if (method == "Page.startScreencast") {
    // A new screencast clears any earlier cut mark, so its frames flow again.
    casting_.insert(session);
    castCut_.erase(session);
  } else if (method == "Page.stopScreencast") {
    casting_.erase(session);
  }
}

// Only this target's casting sessions are affected. They are gathered first because the loop below
// erases from `casting_`. A cut session is marked, so ScreencastFrameEvent drops any frames still
// on the way.
std::vector<std::string> Worlds::CutCasts(const std::string& target) {
  std::vector<std::string> out;
  if (casting_.empty() || !FramesProtected(target)) return out;
  std::vector<std::string> cut;
  for (const std::string& s : casting_) {
    const Session* session = r_.sessions.Find(s);
    if (session != nullptr && session->target == target) cut.push_back(s);
  }
  for (const std::string& s : cut) {
    r_.core.Log("cdp: stopped a screencast on a target that now holds a protected frame");
    casting_.erase(s);
    castCut_.insert(s);
    out.push_back(r_.calls.Send(s, "Page.stopScreencast", std::nullopt));
  }
  return out;
}

std::vector<std::string> Worlds::CutFrameCasts() {
  std::vector<std::string> out;
  std::vector<std::string> targets;
  // A target may repeat. The second CutCasts for it finds no casting session left.
  for (const std::string& s : casting_) {
    if (const Session* session = r_.sessions.Find(s)) targets.push_back(session->target);
  }
  for (const std::string& t : targets) {
    for (std::string& c : CutCasts(t)) out.push_back(std::move(c));
  }
  return out;
}

// --- Event-table rows ------------------------------------------------------------

BrowserVerdict Worlds::ScreencastFrameEvent(const Message& m, std::string_view raw) {
  std::shared_ptr<Target> t = r_.sessions.TargetOf(m.sessionId);
  // A dropped frame is not acknowledged, so the browser sends no more.
  if (castCut_.count(m.sessionId) != 0 || !t || FramesProtected(t->id)) return {};
  return Forward(raw);
}

BrowserVerdict Worlds::ContextGoneEvent(const Message& m, std::string_view raw) {
  std::optional<json::Value> params = DecodeObject(m.params);
  bool hidden = Gone(TargetOf(m.sessionId), ContextID(params ? params->Find("executionContextId") : nullptr),
                     params ? Text(params->Find("executionContextUniqueId")) : std::string());
  // The event is dropped only when it removed a hidden context. A shown context's end is
  // forwarded.
  return hidden ? BrowserVerdict{} : Forward(raw);
}

BrowserVerdict Worlds::ContextsClearedEvent(const Message& m, std::string_view raw) {
  // Always forwarded, after both sets have dropped this session's contexts.
  Cleared(TargetOf(m.sessionId), m.sessionId);
  return Forward(raw);
}

BrowserVerdict Worlds::ContextEvent(const Message& m, std::string_view raw) {
  std::string t = TargetOf(m.sessionId);
  std::optional<json::Value> params = DecodeObject(m.params);
  const json::Value* details = params ? params->Find("exceptionDetails") : nullptr;
  std::int64_t ctx = ContextID(params ? params->Find("executionContextId") : nullptr);
  std::int64_t inner =
      ContextID(details != nullptr && details->IsObject() ? details->Find("executionContextId") : nullptr);
  // An event is dropped when its context or its exception's context is hidden. A missing id reads
  // as 0, which a full set treats as hidden.
  if (Hidden(t, ctx) || Hidden(t, inner)) return {};
  return Forward(raw);
}

BrowserVerdict Worlds::ConsoleProfileEvent(const Message& m, std::string_view raw) {
  // Console profile events from page targets are always dropped.
  if (PageTargetType(r_.sessions.TypeOf(m.sessionId))) return {};
  return Forward(raw);
}

BrowserVerdict Worlds::ConsoleMessageEvent(const Message& m, std::string_view raw) {
  if (!PageTargetType(r_.sessions.TypeOf(m.sessionId))) return Forward(raw);
  std::optional<json::Value> params = DecodeObject(m.params);
  const json::Value* message = params ? params->Find("message") : nullptr;
  std::string url = message != nullptr && message->IsObject() ? Text(message->Find("url")) : std::string();
  // A page's console message is forwarded only when it has a URL and the origin rule's URL check
  // does not hold for it.
  if (url.empty() || r_.core.o().URL(url)) return {};
  return Forward(raw);
}

}  // namespace zelk::caps::cdp
