// Typed reads of the members of a JSON document the verifier takes apart:
// a member of the wrong kind, or Base64 that does not decode, marks the
// document as not parsing (the first such member is named); a missing or
// null member reads as empty.
//
// Thread-safety: a plain value.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "json/value.h"

namespace zelk::attest {

class Reader {
 public:
  const json::Value* Object(const json::Value& o, std::string_view key) { return kind(o, key, json::Kind::kObject); }
  const json::Value* Array(const json::Value& o, std::string_view key) { return kind(o, key, json::Kind::kArray); }
  std::string String(const json::Value& o, std::string_view key);
  // Standard Base64 with padding.
  std::string Bytes(const json::Value& o, std::string_view key);
  // An element of a list that must be an object; null when it is not.
  const json::Value* Item(const json::Value& item, std::string_view list);

  bool ok() const { return !err_; }
  const base::Error& err() const { return err_; }

 private:
  const json::Value* kind(const json::Value& o, std::string_view key, json::Kind k);
  void fail(std::string_view key, const std::string& why);
  base::Error err_;
};

}  // namespace zelk::attest
