/*
 * Scrubs protocol JSON in place, removing traces of scripts on protected origins. Scrub walks a
 * value depth-first with an explicit stack of pointers. ScrubObject handles each object: it
 * filters its call-frame and coverage lists through Kept and FrameOut, swaps a hidden profile
 * node's frame for a shared placeholder, strips initiator locations, and then pushes the children
 * still to walk. ScriptOut judges each frame, asking the origins about a URL and, in strict mode,
 * falling back on the script id. Every public method reports whether anything changed, so an
 * untouched message can pass on as it came.
 */
#include "caps/cdp/stacks.h"

#include <algorithm>
#include <string>

namespace zelk::caps::cdp {
namespace {

// Keys whose values are page data. ScrubObject neither filters nor descends into them, so a
// frame-like shape inside a remote object survives.
bool RemoteValueKey(std::string_view k) {
  return k == "value" || k == "preview" || k == "customPreview" || k == "arguments" || k == "returnValue";
}

// Returns empty for a missing or non-string value, so absent url and scriptId fields read as
// empty. The view points into `v` and lives only as long as it does.
std::string_view TextOf(const json::Value* v) {
  return v != nullptr && v->IsString() ? std::string_view(v->GetString()) : std::string_view();
}

// Built on first use and never freed, so the returned reference stays valid for the program's
// life, and each replacement copies it. ScriptOut never counts script id "0" as hidden, so the
// placeholder itself is never judged out.
const json::Value& PlaceholderCallFrame() {
  static const json::Value* const frame = [] {
    auto* v = new json::Value(json::Value::Object());
    v->Set("functionName", json::Value::String("(program)"));
    v->Set("scriptId", json::Value::String("0"));
    v->Set("url", json::Value::String(""));
    v->Set("lineNumber", json::Value::Int(-1));
    v->Set("columnNumber", json::Value::Int(-1));
    return v;
  }();
  return *frame;
}

}  // namespace

// Example: [{"scriptId":"42","functions":[]}] is a coverage list, but [{"scriptId":"42","url":""}]
// is not, since it has neither functions nor entries. Non-object elements are passed over, not
// rejected.
bool CoverageList(const json::Value& list) {
  for (const json::Value& e : list.Items()) {
    if (!e.IsObject() || e.Find("scriptId") == nullptr) continue;
    if (e.Find("functions") != nullptr || e.Find("entries") != nullptr) return true;
  }
  return false;
}

// Profiles and coverage use strict mode; stack traces do not. A frame with url "" and scriptId
// "42" is out only when strict, and scriptId "0" or "" is never out without a URL.
bool Stacks::ScriptOut(std::string_view url, std::string_view scriptId, bool strict) const {
  if (!url.empty()) return o_.URL(url);
  // Without a URL only the script id is left; in a profile or coverage
  // report that is a real script whose origin cannot be told.
  return strict && !scriptId.empty() && scriptId != "0";
}

bool Stacks::FrameOut(const json::Value& v, bool strict) const {
  if (!v.IsObject()) return false;
  return ScriptOut(TextOf(v.Find("url")), TextOf(v.Find("scriptId")), strict);
}

// Copies the kept elements into a fresh array in their original order. Callers swap it in only
// when `changed` is set, so an untouched list stays as it was.
json::Value Stacks::Kept(const json::Value& list, bool strict, bool& changed) const {
  json::Value kept = json::Value::Array();
  changed = false;
  for (const json::Value& e : list.Items()) {
    if (FrameOut(e, strict)) {
      changed = true;
      continue;
    }
    kept.Push(e);
  }
  return kept;
}

bool Stacks::ScrubObject(json::Value& object, std::vector<json::Value*>& next) const {
  bool changed = false;
  bool ticksGo = false;
  bool frameReplaced = false;
  for (json::Member& m : object.MutableMembers()) {
    // Page data is neither scrubbed here nor pushed in the second pass.
    if (RemoteValueKey(m.key)) continue;
    if (m.value.IsArray()) {
      bool removed = false;
      // Stack-trace frames are judged loosely, so a frame without a URL stays.
      if (m.key == "callFrames") {
        json::Value kept = Kept(m.value, false, removed);
        if (removed) m.value = std::move(kept);
      } else if (CoverageList(m.value)) {
        json::Value kept = Kept(m.value, true, removed);
        if (removed) m.value = std::move(kept);
      }
      changed = changed || removed;
    } else if (m.key == "callFrame" && FrameOut(m.value, true)) {
      m.value = PlaceholderCallFrame();
      ticksGo = true;
      frameReplaced = true;
      changed = true;
    } else if (m.key == "initiator") {
      changed = ScrubInitiator(m.value) || changed;
    }
  }
  // Members go only after the walk above, so pointers into the object stay
  // valid once handed out below.
  if (ticksGo) object.Erase("positionTicks");
  // Second pass: filtered callFrames lists and a fresh placeholder need no further walk, so only
  // the other containers are pushed.
  for (json::Member& m : object.MutableMembers()) {
    if (RemoteValueKey(m.key)) continue;
    if (m.key == "callFrames" && m.value.IsArray()) continue;
    if (m.key == "callFrame" && frameReplaced) continue;
    if (m.value.IsObject() || m.value.IsArray()) next.push_back(&m.value);
  }
  return changed;
}

// Uses an explicit stack instead of recursion, so deep nesting costs heap rather than call stack.
// The visiting order does not matter, because each object is scrubbed on its own.
bool Stacks::Scrub(json::Value& v) const {
  bool changed = false;
  std::vector<json::Value*> stack{&v};
  while (!stack.empty()) {
    json::Value* cur = stack.back();
    stack.pop_back();
    if (cur->IsObject()) {
      changed = ScrubObject(*cur, stack) || changed;
    } else if (cur->IsArray()) {
      for (json::Value& e : cur->MutableItems()) stack.push_back(&e);
    }
  }
  return changed;
}

// Only a non-empty URL on a protected origin counts. The type and any stack member stay.
bool Stacks::ScrubInitiator(json::Value& v) const {
  if (!v.IsObject()) return false;
  std::string_view url = TextOf(v.Find("url"));
  if (url.empty() || !o_.URL(url)) return false;
  v.Erase("url");
  v.Erase("lineNumber");
  v.Erase("columnNumber");
  return true;
}

// Returns false when params is not an object, or when its initiator is missing or not an object.
bool Stacks::ScrubInitiatorOf(json::Value& params) const {
  json::Value* initiator = params.IsObject() ? params.Find("initiator") : nullptr;
  if (initiator == nullptr || !initiator->IsObject()) return false;
  if (Scrub(*initiator)) return true;
  return ScrubInitiator(*initiator);
}

}  // namespace zelk::caps::cdp
