// Execution worlds: every context the browser announces for a target is
// filed as shown (the page may see and name it) or hidden (an extension's
// world, or a world of a protected frame). Events that would reveal a
// hidden context are dropped, commands that would reach one are refused,
// and a target that holds a protected frame paints nothing for the page.
#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "caps/cdp/debugger.h"
#include "caps/cdp/guard.h"
#include "caps/cdp/json_util.h"
#include "json/parse.h"

namespace zelk::caps::cdp {
namespace {

using internal::Text;
using internal::DecodeObject;
using internal::In;

constexpr std::string_view kNotExposed = "that execution context is not exposed";

// A context id as the browser writes it; 0 when missing or unreadable, so
// that a full hidden set still catches the event.
std::int64_t ContextID(const json::Value* v) {
  if (v == nullptr) return 0;
  return v->Int64().value_or(0);
}

std::optional<std::int64_t> Decimal(std::string_view s) {
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return n;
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

namespace {
// Removes a shown context and its unique id.
void Unshow(Guard::EvidenceState& ev, const std::string& target, const std::string& id) {
  auto it = ev.shown.find(target);
  if (it == ev.shown.end()) return;
  std::erase_if(it->second, [&](const ShownContext& c) {
    if (c.id != id) return false;
    if (!c.unique.empty()) {
      if (auto u = ev.shownUniques.find(c.unique); u != ev.shownUniques.end() && u->second == target) {
        ev.shownUniques.erase(u);
      }
    }
    return true;
  });
}

// Keeps the per-target marks that other parts of the guard read in step
// with the target's hidden set.
void MarkWorlds(Guard::EvidenceState& ev, const std::string& target) {
  auto it = ev.worlds.find(target);
  bool full = it != ev.worlds.end() && it->second.full;
  bool frames = it != ev.worlds.end() && it->second.protectedFrames != 0;
  if (full) {
    ev.hiddenContextsFull.insert(target);
  } else {
    ev.hiddenContextsFull.erase(target);
  }
  if (frames) {
    ev.protectedFrameWorlds.insert(target);
  } else {
    ev.protectedFrameWorlds.erase(target);
  }
}

void ForgetHidden(Guard::EvidenceState& ev, WorldSet& set, std::map<std::int64_t, HiddenContext>::iterator c) {
  if (!c->second.unique.empty()) ev.worldUniques.erase(c->second.unique);
  if (!c->second.protectedFrame.empty()) --set.protectedFrames;
  set.contexts.erase(c);
}
}  // namespace

// --- Filing ------------------------------------------------------------------

std::string Guard::WorldTargetLocked(const std::string& session) const {
  std::shared_ptr<Target> t = SessionTargetLocked(session);
  return t ? t->id : std::string();
}

WorldSet& Guard::WorldsLocked(const std::string& target) { return ev_.worlds[target]; }

bool Guard::WorldContextLocked(const std::string& target, const std::string& session, const json::Value& context) {
  const json::Value* aux = context.Find("auxData");
  bool isDefault = aux != nullptr && aux->IsObject() && aux->Find("isDefault") != nullptr &&
                   aux->Find("isDefault")->GetBool();
  std::string frame = aux != nullptr && aux->IsObject() ? Text(aux->Find("frameId")) : std::string();
  // The target's own main world is judged with the target itself; every
  // other world on a protected or unreadable origin, or in a frame whose
  // own target is protected (by an opener or an error page as well as by
  // its origin), is kept from the page.
  bool protectedFrame = false;
  if (frame != target && !frame.empty()) {
    std::shared_ptr<Target> f = TargetLocked(frame);
    protectedFrame = f && f->isProtected;
  }
  if ((core_.o().Loaded(Text(context.Find("origin"))) && !(isDefault && frame == target)) || protectedFrame) {
    HideContextLocked(target, session, context);
    return true;
  }
  std::int64_t id = ContextID(context.Find("id"));
  if (auto w = ev_.worlds.find(target); w != ev_.worlds.end()) {
    if (auto c = w->second.contexts.find(id); c != w->second.contexts.end()) {
      ForgetHidden(ev_, w->second, c);
      MarkWorlds(ev_, target);
    }
  }
  ShowContextLocked(target, session, context);
  return false;
}


void Guard::ShowContextLocked(const std::string& target, const std::string& session, const json::Value& context) {
  const json::Value* aux = context.Find("auxData");
  bool isDefault = aux != nullptr && aux->IsObject() && aux->Find("isDefault") != nullptr &&
                   aux->Find("isDefault")->GetBool();
  std::string frame = aux != nullptr && aux->IsObject() ? Text(aux->Find("frameId")) : std::string();
  std::string id = std::to_string(ContextID(context.Find("id")));
  std::string unique = Text(context.Find("uniqueId"));
  std::vector<ShownContext>& list = ev_.shown[target];
  auto same = std::find_if(list.begin(), list.end(), [&](const ShownContext& c) { return c.id == id; });
  if (same != list.end() && same->unique == unique) {
    same->seen.insert(session);
    same->defaultWorld = isDefault;
    if (!frame.empty()) same->frame = frame;
    return;
  }
  if (same != list.end()) Unshow(ev_, target, id);
  bool full = ev_.shownFull.count(target) != 0;
  if (!full && list.size() < kMaxWorlds) {
    list.push_back(ShownContext{id, unique, frame, isDefault, {session}});
    if (!unique.empty()) ev_.shownUniques[unique] = target;
    return;
  }
  if (!full) {
    Logf("cdp: a target has more execution contexts than zelk tracks; refusing every newer context there until its "
         "contexts are cleared");
    ev_.shownFull.insert(target);
  }
}

void Guard::HideContextLocked(const std::string& target, const std::string& session, const json::Value& context) {
  const json::Value* aux = context.Find("auxData");
  bool isDefault = aux != nullptr && aux->IsObject() && aux->Find("isDefault") != nullptr &&
                   aux->Find("isDefault")->GetBool();
  std::string frame = aux != nullptr && aux->IsObject() ? Text(aux->Find("frameId")) : std::string();
  std::int64_t id = ContextID(context.Find("id"));
  Unshow(ev_, target, std::to_string(id));
  WorldSet& set = WorldsLocked(target);
  std::string protectedFrame;
  if (isDefault && frame != target) {
    // A protected subframe's main world; without a frame id nothing tells
    // which frame to keep out, so the whole target counts as holding one.
    protectedFrame = frame;
    if (frame.empty()) set.full = true;
  }
  if (auto c = set.contexts.find(id); c != set.contexts.end()) {
    c->second.seen.insert(session);
    if (!frame.empty()) c->second.frame = frame;
    if (!protectedFrame.empty()) {
      if (c->second.protectedFrame.empty()) ++set.protectedFrames;
      c->second.protectedFrame = protectedFrame;
    }
  } else if (set.contexts.size() < kMaxWorlds) {
    std::string unique = Text(context.Find("uniqueId"));
    set.contexts[id] = HiddenContext{frame, protectedFrame, unique, Text(context.Find("name")), {session}};
    if (!unique.empty()) ev_.worldUniques[unique] = target;
    if (!protectedFrame.empty()) ++set.protectedFrames;
  } else if (!set.full) {
    Logf("cdp: a target has more extension worlds than zelk tracks; refusing every command there that names an "
         "execution context");
    set.full = true;
  }
  MarkWorlds(ev_, target);
}

bool Guard::ContextGoneLocked(const std::string& target, std::int64_t id, const std::string& unique) {
  std::string shownTarget = target;
  if (auto u = unique.empty() ? ev_.shownUniques.end() : ev_.shownUniques.find(unique); u != ev_.shownUniques.end()) {
    shownTarget = u->second;
  }
  std::string shownID = std::to_string(id);
  if (auto list = ev_.shown.find(shownTarget); list != ev_.shown.end() && !unique.empty()) {
    for (const ShownContext& c : list->second) {
      if (c.unique == unique) shownID = c.id;
    }
  }
  Unshow(ev_, shownTarget, shownID);

  std::string hiddenTarget = target;
  if (auto u = unique.empty() ? ev_.worldUniques.end() : ev_.worldUniques.find(unique); u != ev_.worldUniques.end()) {
    hiddenTarget = u->second;
  }
  auto w = ev_.worlds.find(hiddenTarget);
  if (w == ev_.worlds.end()) return false;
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
  ForgetHidden(ev_, w->second, c);
  MarkWorlds(ev_, hiddenTarget);
  return true;
}

void Guard::ContextsClearedLocked(const std::string& target, const std::string& session) {
  if (auto list = ev_.shown.find(target); list != ev_.shown.end()) {
    std::vector<std::string> gone;
    for (const ShownContext& c : list->second) {
      if (c.seen.count(session) != 0) gone.push_back(c.id);
    }
    for (const std::string& id : gone) Unshow(ev_, target, id);
    if (list->second.size() < kMaxWorlds) ev_.shownFull.erase(target);
  }
  if (auto w = ev_.worlds.find(target); w != ev_.worlds.end()) {
    WorldSet& set = w->second;
    for (auto c = set.contexts.begin(); c != set.contexts.end();) {
      if (c->second.seen.count(session) == 0) {
        ++c;
        continue;
      }
      auto next = std::next(c);
      ForgetHidden(ev_, set, c);
      c = next;
    }
    if (set.contexts.size() < kMaxWorlds) set.full = false;
    MarkWorlds(ev_, target);
  }
}

void Guard::ForgetWorldsLocked(const std::string& target) {
  if (auto list = ev_.shown.find(target); list != ev_.shown.end()) {
    for (const ShownContext& c : list->second) {
      if (auto u = ev_.shownUniques.find(c.unique); u != ev_.shownUniques.end() && u->second == target) {
        ev_.shownUniques.erase(u);
      }
    }
    ev_.shown.erase(list);
  }
  if (auto w = ev_.worlds.find(target); w != ev_.worlds.end()) {
    for (const auto& [id, c] : w->second.contexts) {
      if (auto u = ev_.worldUniques.find(c.unique); u != ev_.worldUniques.end() && u->second == target) {
        ev_.worldUniques.erase(u);
      }
    }
    ev_.worlds.erase(w);
  }
  ev_.shownFull.erase(target);
  MarkWorlds(ev_, target);
}

void Guard::ForgetWorldSessionLocked(const std::string& session) {
  for (auto& [target, list] : ev_.shown) {
    for (ShownContext& c : list) c.seen.erase(session);
  }
  for (auto& [target, set] : ev_.worlds) {
    for (auto& [id, c] : set.contexts) c.seen.erase(session);
  }
}

// --- Queries -----------------------------------------------------------------

bool Guard::ContextHiddenLocked(const std::string& target, std::int64_t id) const {
  auto w = ev_.worlds.find(target);
  return w != ev_.worlds.end() && (w->second.full || w->second.contexts.count(id) != 0);
}

bool Guard::ContextHiddenLocked(const std::string& target, const std::string& id) const {
  auto w = ev_.worlds.find(target);
  if (w == ev_.worlds.end()) return false;
  std::optional<std::int64_t> n = Decimal(id);
  return w->second.full || (n && w->second.contexts.count(*n) != 0);
}

bool Guard::ContextShownLocked(const std::string& target, std::int64_t id) const {
  auto list = ev_.shown.find(target);
  if (list == ev_.shown.end()) return false;
  std::string text = std::to_string(id);
  return std::any_of(list->second.begin(), list->second.end(), [&](const ShownContext& c) { return c.id == text; });
}

bool Guard::FramesProtectedLocked(const std::string& target) const {
  if (IframeProtectedLocked(target)) return true;
  auto w = ev_.worlds.find(target);
  return w != ev_.worlds.end() && (w->second.full || w->second.protectedFrames != 0);
}

// --- Navigation guard sessions -----------------------------------------------

std::vector<std::string> Guard::NavWorldLocked(const std::shared_ptr<NavGuard>& nt, const Message& m) {
  if (!m.method.starts_with("Runtime.executionContext")) return {};
  const std::string& t = nt->target;
  std::optional<json::Value> params = DecodeObject(m.params);
  if (m.method == "Runtime.executionContextsCleared") {
    ContextsClearedLocked(t, m.sessionId);
  } else if (m.method == "Runtime.executionContextDestroyed") {
    ContextGoneLocked(t, ContextID(params ? params->Find("executionContextId") : nullptr),
                      params ? Text(params->Find("executionContextUniqueId")) : std::string());
  } else if (m.method == "Runtime.executionContextCreated") {
    const json::Value* context = params ? params->Find("context") : nullptr;
    if (context != nullptr && context->IsObject()) WorldContextLocked(t, m.sessionId, *context);
    return CutCastsLocked(t);
  }
  return {};
}

// --- Event filters -----------------------------------------------------------

BrowserVerdict Guard::ScreencastFrameEventLocked(const Message& m, std::string_view raw) {
  std::shared_ptr<Target> t = SessionTargetLocked(m.sessionId);
  // A dropped frame is not acknowledged, so the browser sends no more.
  if (misc_.castCut.count(m.sessionId) != 0 || !t || FramesProtectedLocked(t->id)) return {};
  return Forward(raw);
}

BrowserVerdict Guard::ContextGoneEventLocked(const Message& m, std::string_view raw) {
  std::optional<json::Value> params = DecodeObject(m.params);
  bool hidden = ContextGoneLocked(WorldTargetLocked(m.sessionId),
                                  ContextID(params ? params->Find("executionContextId") : nullptr),
                                  params ? Text(params->Find("executionContextUniqueId")) : std::string());
  return hidden ? BrowserVerdict{} : Forward(raw);
}

BrowserVerdict Guard::ContextsClearedEventLocked(const Message& m, std::string_view raw) {
  ContextsClearedLocked(WorldTargetLocked(m.sessionId), m.sessionId);
  return Forward(raw);
}

BrowserVerdict Guard::ContextEventLocked(const Message& m, std::string_view raw) {
  std::string t = WorldTargetLocked(m.sessionId);
  std::optional<json::Value> params = DecodeObject(m.params);
  const json::Value* details = params ? params->Find("exceptionDetails") : nullptr;
  std::int64_t ctx = ContextID(params ? params->Find("executionContextId") : nullptr);
  std::int64_t inner = ContextID(details != nullptr && details->IsObject() ? details->Find("executionContextId")
                                                                           : nullptr);
  if (ContextHiddenLocked(t, ctx) || ContextHiddenLocked(t, inner)) return {};
  return Forward(raw);
}

BrowserVerdict Guard::ConsoleProfileEventLocked(const Message& m, std::string_view raw) {
  std::shared_ptr<Target> t = SessionTargetLocked(m.sessionId);
  const Session* s = SessionLocked(m.sessionId);
  std::string type = t ? t->typ : (s != nullptr ? s->typ : std::string());
  if (PageTargetType(type)) return {};
  return Forward(raw);
}

BrowserVerdict Guard::ConsoleMessageEventLocked(const Message& m, std::string_view raw) {
  std::shared_ptr<Target> t = SessionTargetLocked(m.sessionId);
  const Session* s = SessionLocked(m.sessionId);
  std::string type = t ? t->typ : (s != nullptr ? s->typ : std::string());
  if (!PageTargetType(type)) return Forward(raw);
  std::optional<json::Value> params = DecodeObject(m.params);
  const json::Value* message = params ? params->Find("message") : nullptr;
  std::string url = message != nullptr && message->IsObject() ? Text(message->Find("url")) : std::string();
  if (url.empty() || core_.o().URL(url)) return {};
  return Forward(raw);
}

// --- Command check -----------------------------------------------------------

std::string Guard::FrameContentCheckLocked(const Command& c, const std::string& target) const {
  if (!FramesProtectedLocked(target)) return {};
  if (std::string frame = c.Str("frameId"); !frame.empty()) {
    if (auto w = ev_.worlds.find(target); w != ev_.worlds.end()) {
      for (const auto& [id, ctx] : w->second.contexts) {
        if (ctx.protectedFrame == frame) return std::string(kOnProtectedOrigin);
      }
    }
    if (std::shared_ptr<Target> f = TargetLocked(frame);
        f && !f->gone && f->typ == "iframe" && (f->isProtected || core_.o().Loaded(f->url))) {
      return std::string(kOnProtectedOrigin);
    }
  }
  std::size_t dot = c.method.find('.');
  if (dot != std::string::npos) {
    std::string_view domain = std::string_view(c.method).substr(0, dot);
    std::string_view rest = std::string_view(c.method).substr(dot + 1);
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

std::string Guard::ContextCheckLocked(const Command& c, const std::string& target) const {
  if (!target.empty()) {
    if (const json::Value* u = c.Param("uniqueContextId"); u != nullptr && u->IsString()) {
      const std::string& unique = u->GetString();
      if (ev_.worldUniques.count(unique) != 0) return std::string(kExtensionContext);
      auto owner = ev_.shownUniques.find(unique);
      auto list = ev_.shown.find(target);
      bool shown = list != ev_.shown.end() &&
                   std::any_of(list->second.begin(), list->second.end(),
                               [&](const ShownContext& s) { return s.unique == unique; });
      if (!shown || (owner != ev_.shownUniques.end() && owner->second != target)) return std::string(kNotExposed);
    }
    for (std::string_view key : {"contextId", "executionContextId"}) {
      const json::Value* v = c.Param(key);
      if (v == nullptr || !v->IsNumber()) continue;
      // The browser reads 4.0 or 4e0 as context 4; any spelling but the
      // plain one is one the page was never shown.
      std::optional<std::int64_t> n = internal::PlainInteger(*v);
      if (!n) return std::string(kNotExposed);
      if (ContextHiddenLocked(target, *n)) return std::string(kExtensionContext);
      if (!ContextShownLocked(target, *n)) return std::string(kNotExposed);
    }
  }
  if (!ev_.worlds.empty() && c.params && WorldScanLocked(*c.params, target, 0)) {
    return std::string(kExtensionContext);
  }
  return {};
}

bool Guard::WorldScanLocked(const json::Value& v, const std::string& target, int depth) const {
  if (depth > kEventDepthLimit) return false;
  if (v.IsObject()) {
    for (const json::Member& m : v.Members()) {
      if (PayloadKey(m.key) && m.key != "arguments") continue;
      if (WorldKeyLocked(m.key, m.value, target) || WorldScanLocked(m.value, target, depth + 1)) return true;
    }
  } else if (v.IsArray()) {
    for (const json::Value& e : v.Items()) {
      if (WorldScanLocked(e, target, depth + 1)) return true;
    }
  }
  return false;
}

bool Guard::WorldKeyLocked(std::string_view key, const json::Value& v, const std::string& target) const {
  if (key == "uniqueContextId" && v.IsString()) return ev_.worldUniques.count(v.GetString()) != 0;
  auto w = ev_.worlds.find(target);
  if (w == ev_.worlds.end()) return false;
  // What the guard cannot read the way the browser does counts as hidden.
  if (key == "contextId" || key == "executionContextId") {
    if (!v.IsNumber()) return false;
    std::optional<std::int64_t> n = internal::PlainInteger(v);
    return !n || ContextHiddenLocked(target, *n);
  }
  if (!v.IsString()) return false;
  if (key == "objectId" || key.ends_with("ObjectId") || key == "callFrameId") {
    std::optional<std::int64_t> n = DebuggerRemoteContext(v.GetString());
    if (!n) return DebuggerRemoteIdForm(v.GetString());
    return ContextHiddenLocked(target, *n);
  }
  if (key == "scriptId") return w->second.full;
  if (key == "executionContextName") {
    const WorldSet& set = w->second;
    return set.full || std::any_of(set.contexts.begin(), set.contexts.end(),
                                   [&](const auto& c) { return c.second.name == v.GetString(); });
  }
  return false;
}

// --- Screencasts -------------------------------------------------------------

std::vector<std::string> Guard::CutCastsLocked(const std::string& target) {
  std::vector<std::string> out;
  if (misc_.casting.empty() || !FramesProtectedLocked(target)) return out;
  std::vector<std::string> cut;
  for (const std::string& s : misc_.casting) {
    const Session* session = SessionLocked(s);
    if (session != nullptr && session->target == target) cut.push_back(s);
  }
  for (const std::string& s : cut) {
    Logf("cdp: stopped a screencast on a target that now holds a protected frame");
    misc_.casting.erase(s);
    misc_.castCut.insert(s);
    out.push_back(NewCallLocked(s, "Page.stopScreencast", std::nullopt, false).bytes);
  }
  return out;
}

}  // namespace zelk::caps::cdp
