// Stack traces, profiles, coverage and request initiators can name the
// scripts of browser extensions and protected frames. Their frames are
// removed (or, in profile nodes, replaced by a neutral one) before the page
// sees them; the same pass over a request's initiator tells whether a
// hidden world made the request.
#include <algorithm>

#include "caps/cdp/guard.h"

namespace zelk::caps::cdp {
namespace {

std::string Text(const json::Value* v) { return v != nullptr && v->IsString() ? v->GetString() : std::string(); }

// Page data: never a stack of the browser's making.
bool RemoteValueKey(std::string_view k) {
  return k == "value" || k == "preview" || k == "customPreview" || k == "arguments" || k == "returnValue";
}

json::Value PlaceholderCallFrame() {
  json::Value f = json::Value::Object();
  f.Set("functionName", json::Value::String("(program)"));
  f.Set("scriptId", json::Value::String("0"));
  f.Set("url", json::Value::String(""));
  f.Set("lineNumber", json::Value::Int(-1));
  f.Set("columnNumber", json::Value::Int(-1));
  return f;
}

// Per-script entries of coverage and type profiles.
bool CoverageList(const json::Value& list) {
  return std::any_of(list.Items().begin(), list.Items().end(), [](const json::Value& e) {
    return e.IsObject() && e.Find("scriptId") != nullptr &&
           (e.Find("functions") != nullptr || e.Find("entries") != nullptr);
  });
}

}  // namespace

namespace {
// A script that is out: on a protected origin, or (strict) without a url
// but with a real script id, which only hidden worlds' scripts lack.
bool ScriptOut(const protect::Origins& o, const std::string& url, const std::string& script, bool strict) {
  if (!url.empty() && o.URL(url)) return true;
  return strict && url.empty() && !script.empty() && script != "0";
}

bool FrameOut(const protect::Origins& o, const json::Value& v, bool strict) {
  if (!v.IsObject()) return false;
  return ScriptOut(o, Text(v.Find("url")), Text(v.Find("scriptId")), strict);
}

bool Kept(const protect::Origins& o, json::Value& list, bool strict) {
  auto& items = list.MutableItems();
  std::size_t before = items.size();
  std::erase_if(items, [&](const json::Value& e) { return FrameOut(o, e, strict); });
  return items.size() != before;
}

bool ScrubInitiator(const protect::Origins& o, json::Value& v) {
  if (!v.IsObject()) return false;
  std::string url = Text(v.Find("url"));
  if (url.empty() || !o.URL(url)) return false;
  v.Erase("url");
  v.Erase("lineNumber");
  v.Erase("columnNumber");
  return true;
}
}  // namespace

bool Guard::ScrubStacksLocked(json::Value& root) const {
  bool changed = false;
  std::vector<json::Value*> stack{&root};
  while (!stack.empty()) {
    json::Value* v = stack.back();
    stack.pop_back();
    if (v->IsArray()) {
      for (json::Value& e : v->MutableItems()) stack.push_back(&e);
      continue;
    }
    if (!v->IsObject()) continue;
    // Profile nodes first: dropping their ticks moves the members that the
    // walk below holds on to.
    json::Value* frame = v->Find("callFrame");
    if (frame != nullptr && frame->IsObject() && FrameOut(core_.o, *frame, true)) {
      *frame = PlaceholderCallFrame();
      v->Erase("positionTicks");
      changed = true;
    }
    for (json::Member& m : v->MutableMembers()) {
      if (RemoteValueKey(m.key) || m.key == "callFrame") {
        if (m.key == "callFrame") stack.push_back(&m.value);
        continue;
      }
      if (m.key == "callFrames" && m.value.IsArray()) {
        changed = Kept(core_.o, m.value, false) || changed;
        continue;
      }
      if (m.value.IsArray() && CoverageList(m.value)) {
        changed = Kept(core_.o, m.value, true) || changed;
      } else if (m.key == "initiator") {
        changed = ScrubInitiator(core_.o, m.value) || changed;
      }
      stack.push_back(&m.value);
    }
  }
  return changed;
}

bool Guard::InitiatorOfLocked(json::Value& params) const {
  json::Value* initiator = params.IsObject() ? params.Find("initiator") : nullptr;
  if (initiator == nullptr || !initiator->IsObject()) return false;
  if (ScrubStacksLocked(*initiator)) return true;
  return ScrubInitiator(core_.o, *initiator);
}

}  // namespace zelk::caps::cdp
