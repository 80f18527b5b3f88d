// Small readers of the browser's JSON messages that the guard's sources
// share. Internal to the package; pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "json/number.h"
#include "json/parse.h"

namespace zelk::caps::cdp::internal {

// The text of a string value; empty when it is absent or of another type.
[[nodiscard]] inline std::string Text(const json::Value* v) {
  return v != nullptr && v->IsString() ? v->GetString() : std::string();
}

// A message part (params, result, error) as a JSON object; nullopt when it
// is empty, unreadable or not an object.
[[nodiscard]] inline std::optional<json::Value> DecodeObject(std::string_view raw) {
  if (raw.empty()) return std::nullopt;
  base::Result<json::Value> v = json::ParseValue(raw);
  if (!v.ok() || !v->IsObject()) return std::nullopt;
  return std::move(*v);
}

// A whole number written the one way it can be read: an optional '-' and
// digits without a leading zero ("0" alone, never "-0"), fitting 64 bits.
// The browser also takes "4.0", "4e0" or " +04" (in an object id) for 4;
// judging only this spelling keeps the guard's reading and the browser's
// the same.
[[nodiscard]] inline std::optional<std::int64_t> PlainInteger(std::string_view text) {
  std::string_view digits = text.starts_with('-') ? text.substr(1) : text;
  if (digits.empty() || (digits[0] == '0' && (digits.size() > 1 || text.size() > 1))) return std::nullopt;
  return json::ParseInt64(text);
}

// A JSON number read as PlainInteger; nullopt for other numbers and values.
[[nodiscard]] inline std::optional<std::int64_t> PlainInteger(const json::Value& v) {
  return v.IsNumber() ? PlainInteger(v.NumberText()) : std::nullopt;
}

// Whether `m` is one of `set`.
[[nodiscard]] inline bool In(std::string_view m, std::initializer_list<std::string_view> set) {
  for (std::string_view s : set) {
    if (s == m) return true;
  }
  return false;
}

// Whether `visit` says yes to every node's "frame" (null when absent) of a
// frame tree whose nodes and "childFrames" lists are all well formed. Depth
// first without recursion: the tree is the browser's, and its depth is not
// ours to trust.
template <class Visit>
[[nodiscard]] bool EveryFrame(const json::Value& tree, Visit visit) {
  std::vector<const json::Value*> stack{&tree};
  while (!stack.empty()) {
    const json::Value* node = stack.back();
    stack.pop_back();
    if (!visit(node->Find("frame"))) return false;
    const json::Value* children = node->Find("childFrames");
    if (children == nullptr) continue;
    if (!children->IsArray()) return false;
    for (const json::Value& child : children->Items()) {
      if (!child.IsObject()) return false;
      stack.push_back(&child);
    }
  }
  return true;
}

}  // namespace zelk::caps::cdp::internal
