/*
 * Reads typed values from the members of a JSON object for record decoders. Every reader goes
 * through members(), which collects the non-null members matching the key in document order, with
 * case folded or not as the options say. Each reader then writes them to the output one after
 * another, so the last one wins. On the first member of the wrong kind, a reader calls Fail and
 * stops. Fail keeps only the first failure, and Text turns it into a message.
 */
#include "json/fields.h"

#include <fmt/format.h>

#include <limits>

namespace zelk::json {

namespace {

// Folds only the ASCII letters A to Z, and other bytes must match exactly, so names outside ASCII
// are compared as written.
bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

std::vector<const Member*> Fields::members(const Value& object, std::string_view key) const {
  std::vector<const Member*> out;
  for (const auto& m : object.Members()) {
    // Null is skipped here, so every reader treats a null member like a missing one and leaves its
    // output alone.
    if (m.value.IsNull()) continue;
    if (options_.foldCase ? equalFold(m.key, key) : m.key == key) out.push_back(&m);
  }
  return out;
}

// A later failure never overwrites the first. The recorded key is the member's own spelling, which
// may differ in case from the key that was asked for.
void Fields::Fail(std::string_view key, Want want) {
  if (failed_) return;
  failed_ = true;
  key_ = std::string(key);
  want_ = want;
}

// Output written by earlier members stays when a later one has the wrong kind. For example,
// {"a":"x","a":1} leaves "x" in out and records a failure.
void Fields::String(const Value& object, std::string_view key, std::string& out) {
  for (const Member* m : members(object, key)) {
    if (!m->value.IsString()) return Fail(m->key, Want::kString);
    out = m->value.GetString();
  }
}

void Fields::Bool(const Value& object, std::string_view key, bool& out) {
  for (const Member* m : members(object, key)) {
    if (!m->value.IsBool()) return Fail(m->key, Want::kBool);
    out = m->value.GetBool();
  }
}

// With saturate, a value that Int64 refuses but Uint64 accepts becomes INT64_MAX. Any other
// refused number fails.
void Fields::Int64(const Value& object, std::string_view key, std::int64_t& out) {
  for (const Member* m : members(object, key)) {
    if (auto n = m->value.Int64()) {
      out = *n;
    } else if (options_.saturate && m->value.Uint64()) {
      // No reader of these cares how far above the range a number lies.
      out = std::numeric_limits<std::int64_t>::max();
    } else {
      return Fail(m->key, Want::kInteger);
    }
  }
}

// One non-string element fails the whole member and leaves out as earlier members set it. An empty
// array sets an empty list.
void Fields::StringList(const Value& object, std::string_view key, std::optional<std::vector<std::string>>& out) {
  for (const Member* m : members(object, key)) {
    if (!m->value.IsArray()) return Fail(m->key, Want::kStringList);
    std::vector<std::string> items;
    items.reserve(m->value.Items().size());
    for (const auto& e : m->value.Items()) {
      if (!e.IsString()) return Fail(m->key, Want::kStringList);
      items.push_back(e.GetString());
    }
    out = std::move(items);
  }
}

// is points to a Value kind test, such as IsObject. Any member of the wrong kind gives nullptr,
// even when an earlier member of the same key was fine.
const Value* Fields::last(const Value& object, std::string_view key, bool (Value::*is)() const, Want want) {
  const Value* found = nullptr;
  for (const Member* m : members(object, key)) {
    if (!(m->value.*is)()) {
      Fail(m->key, want);
      return nullptr;
    }
    found = &m->value;
  }
  return found;
}

const Value* Fields::Object(const Value& object, std::string_view key) {
  return last(object, key, &Value::IsObject, Want::kObject);
}

const Value* Fields::Array(const Value& object, std::string_view key) {
  return last(object, key, &Value::IsArray, Want::kList);
}

// The final return covers a Want value outside the enum's listed values.
std::string_view Fields::WantName(Want want) {
  switch (want) {
    case Want::kString:
      return "a string";
    case Want::kBool:
      return "a boolean";
    case Want::kInteger:
      return "an integer";
    case Want::kStringList:
      return "a list of strings";
    case Want::kObject:
      return "an object";
    case Want::kList:
      return "a list";
    case Want::kObjectList:
      return "a list of objects";
  }
  return "a value";
}

// Built from the first recorded failure only.
std::string Fields::Text() const {
  if (!failed_) return {};
  return fmt::format("cannot read \"{}\" as {}", key_, WantName(want_));
}

}  // namespace zelk::json
