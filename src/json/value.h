// A JSON tree that keeps what a byte-exact relay needs: every number as the
// text it was written with ("1.50", "1e3", "-0" and 20-digit integers survive
// unchanged), object members in their source order, and for parsed values the
// byte range they came from (see Document::Raw in "json/parse.h").
//
//   Value v = Value::Object();
//   v.Set("id", Value::Int(7));
//   v.Set("params", Value::Object());
//   if (const Value* id = v.Find("id")) id->Int64();   // 7
//
// Lookups treat an object as a map whose last member of a name wins; parsing
// refuses duplicate names by default, so that case only arises when a caller
// asks for it. Thread-safety: a plain value; const use from several threads
// is safe.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zelk::json {

enum class Kind : std::uint8_t { kNull, kBool, kNumber, kString, kArray, kObject };

// "null", "bool", "number", "string", "array" or "object".
std::string_view KindName(Kind kind);

struct Member;

class Value {
 public:
  // null.
  Value();
  ~Value();
  Value(const Value&);
  Value(Value&&) noexcept;
  Value& operator=(const Value&);
  Value& operator=(Value&&) noexcept;

  static Value Null() { return Value(); }
  static Value Bool(bool b);
  // A number written as `text`, which must be a JSON number; anything else
  // gives null so that encoding never emits invalid JSON.
  static Value Number(std::string text);
  static Value Int(std::int64_t n);
  static Value Uint(std::uint64_t n);
  // Written the way Go's encoder writes a float64 ("1e-7", "100", "0.5");
  // NaN and infinities give null.
  static Value Float(double d);
  static Value String(std::string s);
  static Value Array();
  static Value Object();

  Kind kind() const { return kind_; }
  bool IsNull() const { return kind_ == Kind::kNull; }
  bool IsBool() const { return kind_ == Kind::kBool; }
  bool IsNumber() const { return kind_ == Kind::kNumber; }
  bool IsString() const { return kind_ == Kind::kString; }
  bool IsArray() const { return kind_ == Kind::kArray; }
  bool IsObject() const { return kind_ == Kind::kObject; }

  // The flag; false for anything but a bool.
  bool GetBool() const { return kind_ == Kind::kBool && bool_; }
  // The decoded text of a string; "" for anything but a string.
  const std::string& GetString() const;
  // A number's source text; "" for anything but a number.
  const std::string& NumberText() const;
  // The number as a whole decimal number that fits (no fraction, no
  // exponent: "1.0" and "1e3" give nullopt, as Go's json.Number.Int64 does).
  std::optional<std::int64_t> Int64() const;
  std::optional<std::uint64_t> Uint64() const;
  // The number as the nearest double; nullopt for non-numbers and for
  // numbers out of double's range.
  std::optional<double> Float64() const;

  // Elements of an array; empty for anything else.
  const std::vector<Value>& Items() const;
  // Members of an object in order; empty for anything else.
  const std::vector<Member>& Members() const;
  // Mutable views; they turn a value of another kind into an empty array
  // (or object) first.
  std::vector<Value>& MutableItems();
  std::vector<Member>& MutableMembers();

  // The last member named `key`, or nullptr (also for non-objects).
  const Value* Find(std::string_view key) const;
  Value* Find(std::string_view key);
  // Replaces the value of the last member named `key`, or appends a member.
  // Turns a non-object into an empty object first. Returns the stored value.
  Value& Set(std::string_view key, Value value);
  // Removes every member named `key`; returns whether any was there.
  bool Erase(std::string_view key);
  // Appends an element; turns a non-array into an empty array first.
  Value& Push(Value value);

  // Where a parsed value lies in its document's source: [SourceBegin,
  // SourceEnd). Values built in code, or changed after parsing through the
  // mutators above, keep what they had; HasSource is false for built ones.
  bool HasSource() const { return end_ != 0; }
  std::size_t SourceBegin() const { return begin_; }
  std::size_t SourceEnd() const { return end_; }
  void SetSource(std::size_t begin, std::size_t end);

  // Structural equality: same kinds, numbers by source text, objects by
  // members in order. Source ranges are ignored.
  friend bool operator==(const Value& a, const Value& b);

 private:
  void Reset(Kind kind);

  Kind kind_ = Kind::kNull;
  bool bool_ = false;
  // Source range; 32 bits keep the tree small, documents are limited well
  // below 4 GiB by the parser.
  std::uint32_t begin_ = 0;
  std::uint32_t end_ = 0;
  // string value or number text / array elements / object members.
  std::variant<std::monostate, std::string, std::vector<Value>, std::vector<Member>> data_;
};

struct Member {
  std::string key;
  Value value;
  friend bool operator==(const Member&, const Member&) = default;
};

// True when `text` is exactly one JSON number (RFC 8259 grammar).
bool IsNumberText(std::string_view text);

}  // namespace zelk::json
