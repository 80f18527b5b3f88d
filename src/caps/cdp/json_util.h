// Small readers of the browser's JSON messages that the guard's sources
// share. Internal to the package; pure functions, safe from any thread.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.h"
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

// Whether `m` is one of `set`.
[[nodiscard]] inline bool In(std::string_view m, std::initializer_list<std::string_view> set) {
  for (std::string_view s : set) {
    if (s == m) return true;
  }
  return false;
}

}  // namespace zelk::caps::cdp::internal
