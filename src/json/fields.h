// Typed reads of an object's members, for decoders of records that arrive as
// JSON (a peer's HELLO, an OPEN payload), with errors that name the key:
//
//   auto root = json::ParseValue(text, {.allowDuplicateKeys = true});
//   json::Fields f;
//   f.String(*root, "name", hello.Name);
//   f.Int64(*root, "v", hello.V);
//   if (const json::Value* r = f.Object(*root, "routes")) f.Bool(*r, "exit", exit);
//   if (!f.ok()) return base::Error::New("bad HELLO: " + f.Text());
//
// Members are read the way Go's encoding/json fills a struct: every member
// of the name is read in order and the last one wins; a member that is
// null, like a missing one, leaves the output as it was; a member of the
// wrong kind is an error. With `foldCase` names match whatever their ASCII
// case. Only the first error is kept; reads after it still run, so the
// caller decides once at the end.
//
// Thread-safety: a plain value.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.h"

namespace zelk::json {

class Fields {
 public:
  // What a member should have been.
  enum class Want { kString, kBool, kInteger, kStringList, kObject, kList, kObjectList };

  struct Options {
    bool foldCase = false;
    // Int64 reads a whole number above the int64 range as INT64_MAX instead
    // of failing.
    bool saturate = false;
  };

  Fields() = default;
  explicit Fields(Options options) : options_(options) {}

  void String(const Value& object, std::string_view key, std::string& out);
  void Bool(const Value& object, std::string_view key, bool& out);
  // A whole decimal number ("1.0" and "1e3" are not) in the int64 range
  // (see Options::saturate).
  void Int64(const Value& object, std::string_view key, std::int64_t& out);
  void StringList(const Value& object, std::string_view key, std::optional<std::vector<std::string>>& out);
  // The member when it is an object (or array); nullptr when missing, null
  // or (an error) of another kind.
  const Value* Object(const Value& object, std::string_view key);
  const Value* Array(const Value& object, std::string_view key);

  // Records that the member `key` is not what was wanted (the first call
  // only).
  void Fail(std::string_view key, Want want);

  bool ok() const { return !failed_; }
  // The member's name as written in the document, and what it should have
  // been; meaningful once not ok().
  const std::string& key() const { return key_; }
  Want want() const { return want_; }
  // "cannot read \"<key>\" as <WantName>"; empty while ok().
  std::string Text() const;

  // "a string", "a boolean", "an integer", "a list of strings", "an object",
  // "a list", "a list of objects".
  static std::string_view WantName(Want want);

 private:
  // The members of `object` named `key`, in order, that are not null.
  std::vector<const Member*> members(const Value& object, std::string_view key) const;
  // The last such member's value when every one is of the kind `is` tests,
  // else Fail(want) and null.
  const Value* last(const Value& object, std::string_view key, bool (Value::*is)() const, Want want);

  Options options_;
  bool failed_ = false;
  std::string key_;
  Want want_ = Want::kString;
};

}  // namespace zelk::json
