/*
 * Reader methods share one sticky error. kind checks that a member is present and has the wanted
 * kind, fail keeps only the first problem, and every read still returns an empty value, so parsing
 * can go on and the caller checks ok() once at the end.
 */
#include "attest/reader.h"

#include "base/base64.h"

namespace zelk::attest {

std::string Reader::String(const json::Value& o, std::string_view key) {
  const json::Value* v = kind(o, key, json::Kind::kString);
  return v ? v->GetString() : std::string();
}

std::string Reader::Bytes(const json::Value& o, std::string_view key) {
  const json::Value* v = kind(o, key, json::Kind::kString);
  if (!v) return {};
  auto b = base::Base64Decode(v->GetString());
  if (!b.ok()) {
    fail(key, b.error().Text());
    return {};
  }
  return *b;
}

const json::Value* Reader::Item(const json::Value& item, std::string_view list) {
  if (item.IsObject()) return &item;
  fail(list, "an element is not an object");
  return nullptr;
}

const json::Value* Reader::kind(const json::Value& o, std::string_view key, json::Kind k) {
  const json::Value* v = o.IsObject() ? o.Find(key) : nullptr;
  // A missing or null member returns null without recording an error.
  if (!v || v->IsNull()) return nullptr;
  if (v->kind() != k) {
    fail(key, "want " + std::string(json::KindName(k)) + ", have " + std::string(json::KindName(v->kind())));
    return nullptr;
  }
  return v;
}

void Reader::fail(std::string_view key, const std::string& why) {
  if (!err_) err_ = base::Errorf("{}: {}", key, why);
}

}  // namespace zelk::attest
