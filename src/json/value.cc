/*
 * Implements the JSON tree. A Value holds a kind tag, a bool slot, a 32-bit source range and a
 * variant carrying a string (shared by strings and number text), an element vector or a member
 * vector. The factories other than Null and Bool go through Reset, which pairs kind_ with the
 * matching variant alternative so later std::get calls agree with the tag. Const accessors hand
 * out shared static empties for other kinds, while the mutators convert the value first. Objects
 * are plain vectors searched from the back, so the last member of a name wins in Find and Set.
 */
#include "json/value.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <utility>

#include "json/number.h"

namespace zelk::json {

std::string_view KindName(Kind kind) {
  switch (kind) {
    case Kind::kNull:
      return "null";
    case Kind::kBool:
      return "bool";
    case Kind::kNumber:
      return "number";
    case Kind::kString:
      return "string";
    case Kind::kArray:
      return "array";
    case Kind::kObject:
      return "object";
  }
  // Reached only if kind holds a value outside the listed enumerators; such a value reads as null.
  return "null";
}

Value::Value() = default;
Value::~Value() = default;
Value::Value(const Value&) = default;
Value::Value(Value&&) noexcept = default;
Value& Value::operator=(const Value&) = default;
Value& Value::operator=(Value&&) noexcept = default;

// Drops any previous payload and clears bool_, so a change of kind never leaves a stale flag or
// container behind; kNull and kBool get monostate.
void Value::Reset(Kind kind) {
  kind_ = kind;
  bool_ = false;
  switch (kind) {
    case Kind::kNumber:
    case Kind::kString:
      data_.emplace<std::string>();
      break;
    case Kind::kArray:
      data_.emplace<std::vector<Value>>();
      break;
    case Kind::kObject:
      data_.emplace<std::vector<Member>>();
      break;
    default:
      data_.emplace<std::monostate>();
  }
}

Value Value::Bool(bool b) {
  Value v;
  v.kind_ = Kind::kBool;
  v.bool_ = b;
  return v;
}

Value Value::Number(std::string text) {
  Value v;
  // Text failing the grammar check returns the default null, e.g. "01" or "1.".
  if (!IsNumberText(text)) return v;
  v.Reset(Kind::kNumber);
  std::get<std::string>(v.data_) = std::move(text);
  return v;
}

Value Value::Int(std::int64_t n) {
  Value v;
  v.Reset(Kind::kNumber);
  std::get<std::string>(v.data_) = std::to_string(n);
  return v;
}

Value Value::Uint(std::uint64_t n) {
  Value v;
  v.Reset(Kind::kNumber);
  std::get<std::string>(v.data_) = std::to_string(n);
  return v;
}

Value Value::Float(double d) {
  Value v;
  std::string text;
  // The text is built in a local first, so when AppendFloat refuses the value (NaN or an infinity)
  // v is returned as null with nothing stored.
  if (!AppendFloat(text, d)) return v;
  v.Reset(Kind::kNumber);
  std::get<std::string>(v.data_) = std::move(text);
  return v;
}

Value Value::String(std::string s) {
  Value v;
  v.Reset(Kind::kString);
  std::get<std::string>(v.data_) = std::move(s);
  return v;
}

Value Value::Array() {
  Value v;
  v.Reset(Kind::kArray);
  return v;
}

Value Value::Object() {
  Value v;
  v.Reset(Kind::kObject);
  return v;
}

const std::string& Value::GetString() const {
  // A function-local static gives callers a reference that stays valid after a kind mismatch.
  static const std::string empty;
  return kind_ == Kind::kString ? std::get<std::string>(data_) : empty;
}

const std::string& Value::NumberText() const {
  static const std::string empty;
  return kind_ == Kind::kNumber ? std::get<std::string>(data_) : empty;
}

std::optional<std::int64_t> Value::Int64() const {
  if (kind_ != Kind::kNumber) return std::nullopt;
  // Each call parses the stored text anew; nothing numeric is cached in the Value.
  return ParseInt64(NumberText());
}

std::optional<std::uint64_t> Value::Uint64() const {
  if (kind_ != Kind::kNumber) return std::nullopt;
  return ParseUint64(NumberText());
}

std::optional<double> Value::Float64() const {
  if (kind_ != Kind::kNumber) return std::nullopt;
  return ParseFloat64(NumberText());
}

const std::vector<Value>& Value::Items() const {
  static const std::vector<Value> empty;
  return kind_ == Kind::kArray ? std::get<std::vector<Value>>(data_) : empty;
}

const std::vector<Member>& Value::Members() const {
  static const std::vector<Member> empty;
  return kind_ == Kind::kObject ? std::get<std::vector<Member>>(data_) : empty;
}

std::vector<Value>& Value::MutableItems() {
  // Reset discards the old payload, so a string turned into an array loses its text.
  if (kind_ != Kind::kArray) Reset(Kind::kArray);
  return std::get<std::vector<Value>>(data_);
}

std::vector<Member>& Value::MutableMembers() {
  if (kind_ != Kind::kObject) Reset(Kind::kObject);
  return std::get<std::vector<Member>>(data_);
}

const Value* Value::Find(std::string_view key) const {
  const auto& members = Members();
  // Scanning from the back makes the last of several equal names win, the same member Encode keeps
  // when sorting keys.
  for (auto it = members.rbegin(); it != members.rend(); ++it) {
    if (it->key == key) return &it->value;
  }
  return nullptr;
}

Value* Value::Find(std::string_view key) {
  // This overload checks kind_ itself, since Members() would hand back the shared const empty
  // vector rather than something mutable.
  if (kind_ != Kind::kObject) return nullptr;
  auto& members = std::get<std::vector<Member>>(data_);
  for (auto it = members.rbegin(); it != members.rend(); ++it) {
    if (it->key == key) return &it->value;
  }
  return nullptr;
}

Value& Value::Set(std::string_view key, Value value) {
  // Find returns nullptr for a non-object as well, so that case falls through to MutableMembers,
  // which converts the value before appending.
  if (Value* existing = Find(key)) {
    *existing = std::move(value);
    return *existing;
  }
  auto& members = MutableMembers();
  members.push_back(Member{std::string(key), std::move(value)});
  // The returned reference points into the vector and is invalidated by a later append to the same
  // object.
  return members.back().value;
}

bool Value::Erase(std::string_view key) {
  if (kind_ != Kind::kObject) return false;
  auto& members = std::get<std::vector<Member>>(data_);
  auto before = members.size();
  // Removes every member with the key, not just the last; comparing sizes before and after tells
  // whether any was there.
  std::erase_if(members, [&](const Member& m) { return m.key == key; });
  return members.size() != before;
}

Value& Value::Push(Value value) {
  auto& items = MutableItems();
  items.push_back(std::move(value));
  return items.back();
}

void Value::SetSource(std::size_t begin, std::size_t end) {
  // HasSource tests end_ != 0, so a range ending at offset 0 counts as no source.
  begin_ = static_cast<std::uint32_t>(begin);
  end_ = static_cast<std::uint32_t>(end);
}

bool operator==(const Value& a, const Value& b) {
  if (a.kind_ != b.kind_) return false;
  switch (a.kind_) {
    case Kind::kNull:
      return true;
    case Kind::kBool:
      return a.bool_ == b.bool_;
    case Kind::kNumber:
    case Kind::kString:
      return std::get<std::string>(a.data_) == std::get<std::string>(b.data_);
    case Kind::kArray:
      // Vector equality compares element by element in order, calling back into this operator for
      // each nested Value and Member.
      return std::get<std::vector<Value>>(a.data_) == std::get<std::vector<Value>>(b.data_);
    case Kind::kObject:
      return std::get<std::vector<Member>>(a.data_) == std::get<std::vector<Member>>(b.data_);
  }
  return false;
}

}  // namespace zelk::json
