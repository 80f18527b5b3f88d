// The guard's half of a held pause's verification: whether the paused page's
// frames are all ordinary web documents outside the protected origins,
// whether everything the pause names belongs to the page's own main-frame
// world, and what the page is shown when both hold.
#include <utility>
#include <vector>

#include "caps/cdp/debugger.h"
#include "caps/cdp/guard.h"
#include "caps/cdp/json_util.h"
#include "json/parse.h"
#include "protect/urls.h"

namespace zelk::caps::cdp {
namespace {

using internal::DecodeObject;
using internal::Text;

// True only when protect::Scheme reports http or https, so about:blank, data and any other scheme
// count as non-web here.
bool Web(std::string_view url) {
  std::string s = protect::Scheme(url);
  return s == "http" || s == "https";
}

// IDs uses this to catch every key ending in "ObjectId", besides plain "objectId".
bool EndsWith(std::string_view s, std::string_view suffix) { return s.ends_with(suffix); }

// The frame tree of an answer whose root is the state's target showing its
// current document, or null.
const json::Value* RootTree(const json::Value& result, const DebuggerState& st, const Target& t) {
  const json::Value* tree = result.Find("frameTree");
  if (tree == nullptr || !tree->IsObject()) return nullptr;
  const json::Value* frame = tree->Find("frame");
  if (frame == nullptr || !frame->IsObject()) return nullptr;
  // The answer must describe the state's own target, with a loaderId equal to the target's current
  // document, while the target's documentRevision still equals the state's generation; a tree read
  // before a navigation therefore yields null.
  if (Text(frame->Find("id")) != st.target || t.document.empty() || Text(frame->Find("loaderId")) != t.document ||
      t.documentRevision != st.generation) {
    return nullptr;
  }
  return tree;
}

}  // namespace

// True only while waiting again could help: the pause is current and before its deadline, the
// answer is error-free, the owner is admitted and not refused, the root is current, and some child
// frame is still uncommitted. Any other case gives false, which ends the wait rather than
// resuming.
bool Debugger::PlacementPending(const std::shared_ptr<DebuggerPause>& pause, const Message& m) {
  std::shared_ptr<DebuggerState> st = Current(*pause);
  if (!st || pause->generation != st->generation || Now() >= pause->deadline) return false;
  if (!m.error.empty() || !Admission(st->owner).empty() || r_.sessions.Refused(st->owner)) return false;
  std::shared_ptr<Target> t = r_.targets.Find(st->target);
  std::optional<json::Value> result = DecodeObject(m.result);
  const json::Value* tree = t && result ? RootTree(*result, *st, *t) : nullptr;
  return tree != nullptr && UnsettledTree(st->target, *tree);
}

// False means either that every frame is already settled or that some frame can never become an
// ordinary web document. True means no frame disqualifies the tree and at least one child is still
// blank.
bool Debugger::UnsettledTree(const std::string& target, const json::Value& tree) const {
  // Depth first without recursion: the tree is the browser's, and its depth
  // is not ours to trust.
  std::vector<const json::Value*> stack{&tree};
  bool unsettled = false;
  while (!stack.empty()) {
    const json::Value* node = stack.back();
    stack.pop_back();
    const json::Value* frame = node->Find("frame");
    std::string id = frame != nullptr ? Text(frame->Find("id")) : std::string();
    // A node without a frame or a frame id ends the walk as not worth waiting for.
    if (id.empty()) return false;
    std::string url = Text(frame->Find("url"));
    std::string origin = Text(frame->Find("securityOrigin"));
    // A frame under a protected origin, or one that failed to load, will not turn publishable by
    // waiting.
    if (r_.core.o().Loaded(url) || r_.core.o().Loaded(origin) || !Text(frame->Find("unreachableUrl")).empty())
      return false;
    if (!(Web(url) && Web(origin))) {
      // Only a child frame that has not committed anything yet may still
      // become an ordinary web document.
      if (id == target) return false;
      // Only an empty URL or about:blank, with an empty or "://" origin, counts as not yet
      // committed. Any other non-web value is final.
      if (!url.empty() && url != "about:blank") return false;
      if (!origin.empty() && origin != "://") return false;
      unsettled = true;
    }
    if (const json::Value* children = node->Find("childFrames"); children != nullptr && children->IsArray()) {
      const auto& items = children->Items();
      // Reversed so that children pop in document order. The result does not depend on the order,
      // only which frame stops the walk first.
      for (auto it = items.rbegin(); it != items.rend(); ++it) {
        if (!it->IsObject()) return false;
        stack.push_back(&*it);
      }
    }
  }
  // Example: an https root with one child whose URL is about:blank and whose origin is "://" gives
  // true. Once that child commits to https, the same walk gives false.
  return unsettled;
}

// Stricter than UnsettledTree: every frame, root and descendants, needs an http(s) URL and origin,
// neither protected, and no unreachableUrl. A childFrames member that is not an array fails here,
// while UnsettledTree ignores it.
bool Debugger::Tree(const DebuggerState& st, const Message& m) const {
  if (!m.error.empty() || !Admission(st.owner).empty() || r_.sessions.Refused(st.owner)) return false;
  std::shared_ptr<Target> t = r_.targets.Find(st.target);
  std::optional<json::Value> result = DecodeObject(m.result);
  const json::Value* tree = t && result ? RootTree(*result, st, *t) : nullptr;
  if (tree == nullptr) return false;
  std::vector<const json::Value*> stack{tree};
  while (!stack.empty()) {
    const json::Value* node = stack.back();
    stack.pop_back();
    const json::Value* frame = node->Find("frame");
    if (frame == nullptr || !frame->IsObject()) return false;
    std::string url = Text(frame->Find("url"));
    std::string origin = Text(frame->Find("securityOrigin"));
    if (!Web(url) || !Web(origin) || r_.core.o().Loaded(url) || r_.core.o().Loaded(origin) ||
        !Text(frame->Find("unreachableUrl")).empty()) {
      return false;
    }
    if (const json::Value* children = node->Find("childFrames"); children != nullptr) {
      if (!children->IsArray()) return false;
      for (const json::Value& child : children->Items()) {
        if (!child.IsObject()) return false;
        stack.push_back(&child);
      }
    }
  }
  return true;
}

// Walks every value of the paused event. Contexts named by Publish's call frames are already in
// pause.contexts, so an objectId passes only if its context came from a call frame or from a
// scriptId met earlier in the walk. In each case the context must still be the main shown world
// with the same unique.
bool Debugger::IDs(const DebuggerState& st, DebuggerPause& pause, const json::Value& event) const {
  std::vector<const json::Value*> stack{&event};
  while (!stack.empty()) {
    const json::Value* v = stack.back();
    stack.pop_back();
    if (v->IsArray()) {
      for (const json::Value& item : v->Items()) stack.push_back(&item);
      continue;
    }
    if (!v->IsObject()) continue;
    for (const json::Member& member : v->Members()) {
      const std::string& key = member.key;
      if (key == "scriptId") {
        if (!member.value.IsString()) return false;
        auto held = st.scripts.find(member.value.GetString());
        if (held == st.scripts.end()) return false;
        const ShownContext* c = r_.worlds.MainShown(st.target, held->second.context);
        if (c == nullptr || c->unique != held->second.unique) return false;
        // A scriptId found outside the call frames also adds its script to what the page is shown.
        pause.scripts.insert(held->first);
        pause.contexts[held->second.context] = c->unique;
      } else if (key == "callFrameId") {
        if (!member.value.IsString() || pause.frames.count(member.value.GetString()) == 0) return false;
      } else if (key == "objectId" || EndsWith(key, "ObjectId")) {
        std::optional<std::int64_t> context =
            member.value.IsString() ? DebuggerRemoteContext(member.value.GetString()) : std::nullopt;
        if (!context) return false;
        auto named = pause.contexts.find(*context);
        const ShownContext* c = r_.worlds.MainShown(st.target, *context);
        if (named == pause.contexts.end() || c == nullptr || named->second != c->unique) return false;
      }
      // Every member value, matched or not, is walked, so ids nested at any depth are checked.
      stack.push_back(&member.value);
    }
  }
  return true;
}

// On any failed check the verdict carries only the Resume command. On success v.page holds each
// named script's stored event, then the pause event last, with one reservation per message. An
// empty verdict means the state is gone or the bytes could not be held.
BrowserVerdict Debugger::Publish(const std::shared_ptr<DebuggerPause>& pause, const Message& m) {
  BrowserVerdict v;
  std::shared_ptr<DebuggerState> st = Current(*pause);
  if (!st) return v;
  auto resume = [&]() ZELK_REQUIRES(kGuardLock) {
    v.send.push_back(Resume(*st));
    return v;
  };
  if (pause->generation != st->generation || Now() >= pause->deadline || !Tree(*st, m)) {
    return resume();
  }
  std::optional<json::Value> event = DecodeObject(pause->data);
  const json::Value* params = event ? event->Find("params") : nullptr;
  const json::Value* frames = params != nullptr ? params->Find("callFrames") : nullptr;
  if (frames == nullptr || !frames->IsArray() || frames->Items().empty() || !r_.worlds.ShownSetUsable(st->target)) {
    return resume();
  }
  std::shared_ptr<Target> t = r_.targets.Find(st->target);
  // Recorded so that Publishable can later refuse if the target's document has changed.
  pause->document = t->document;
  pause->frames.clear();
  pause->scripts.clear();
  pause->contexts.clear();
  for (const json::Value& frame : frames->Items()) {
    const json::Value* location = frame.Find("location");
    auto held = st->scripts.find(location != nullptr ? Text(location->Find("scriptId")) : std::string());
    if (held == st->scripts.end()) return resume();
    std::string frameId = Text(frame.Find("callFrameId"));
    // A call frame id must decode to the same context as the script it runs in.
    if (frameId.empty() || DebuggerRemoteContext(frameId) != held->second.context) return resume();
    const ShownContext* c = r_.worlds.MainShown(st->target, held->second.context);
    if (c == nullptr || c->unique != held->second.unique) return resume();
    pause->frames.insert(frameId);
    pause->contexts[held->second.context] = c->unique;
    pause->scripts.insert(held->first);
  }
  if (!IDs(*st, *pause, *event)) return resume();
  std::vector<std::string> messages;
  for (const std::string& script : pause->scripts) messages.push_back(st->scripts.at(script).data);
  messages.push_back(pause->data);
  std::vector<Reservation> taken;
  for (const std::string& message : messages) {
    // Sized by capacity, the bytes each string actually holds. If one fails, the reservations
    // already taken are given back before returning.
    std::optional<Reservation> r = HoldBytes(message.capacity());
    if (!r) {
      ReleaseReservations(taken);
      return BrowserVerdict{};  // the relay is being killed
    }
    taken.push_back(std::move(*r));
  }
  v.page = std::move(messages);
  v.releases = std::move(taken);
  return v;
}

// Yields the resume command while the state still exists, and nothing once it is gone.
std::optional<std::string> Debugger::End(const std::shared_ptr<DebuggerPause>& pause) {
  std::shared_ptr<DebuggerState> st = Current(*pause);
  if (!st) return std::nullopt;
  return Resume(*st);
}

// Re-checked just before writing, under the guard's lock. A null message skips the frame-tree
// check and keeps only the document, generation, deadline, context and admission checks.
bool Debugger::Publishable(const DebuggerPause& pause, const Message* m) const {
  std::shared_ptr<DebuggerState> st = Current(pause);
  if (!st) return false;
  std::shared_ptr<Target> t = r_.targets.Find(st->target);
  if (!t || pause.generation != st->generation || t->documentRevision != st->generation ||
      t->document != pause.document || Now() >= pause.deadline) {
    return false;
  }
  if (!Contexts(*st, pause) || !Admission(st->owner).empty() || r_.sessions.Refused(st->owner)) {
    return false;
  }
  return m == nullptr || Tree(*st, *m);
}

// Copies the pause's contexts into the state's publishedContexts, overwriting any earlier unique
// recorded for the same context, and drops the cancel hook, since a published pause is no longer
// cancelled.
void Debugger::Published(DebuggerPause& pause) {
  pause.published = true;
  pause.cancel = nullptr;
  if (std::shared_ptr<DebuggerState> st = pause.state.lock()) {
    for (const auto& [context, unique] : pause.contexts) st->publishedContexts[context] = unique;
  }
}

}  // namespace zelk::caps::cdp
