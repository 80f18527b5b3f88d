/*
 * Keeps each top-level member of a JSON request object as its raw text and decodes a member only
 * when a reader asks for it, so every reader applies its own type and range rules to the same
 * stored text. Parse checks the whole payload once. Raw is the lookup the other readers build on,
 * and the integer readers share whole(), under which 7, 7.0 and 1e3 all count as whole numbers.
 * Str, Number and Truthy answer nullopt or false for a wrong type, while Path, Required, Offset,
 * Mode and Fh turn it into a coded folder error through Fail.
 */
#include "caps/fs/args.h"

#include <cmath>

#include "caps/fs/errno.h"
#include "json/parse.h"

namespace zelk::caps::fs {
namespace {

// Strips the four JSON whitespace characters from both ends, so a member whose raw text carries
// surrounding blanks still compares equal to null.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return s;
}

// A request is one small object; deep nesting buys the page nothing.
const json::ParseOptions kOptions{.maxDepth = 64, .allowDuplicateKeys = true};

// Re-parses one stored member text with the request's own options; any parse failure becomes
// nullopt, which each reader maps to its own fallback.
std::optional<json::Value> decode(std::string_view raw) {
  auto v = json::ParseValue(raw, kOptions);
  if (!v.ok()) return std::nullopt;
  return std::move(*v);
}

// A whole number within [lo, hi], from a JSON number such as 7, 7.0 or 7e0.
std::optional<int64_t> whole(const json::Value& v, int64_t lo, int64_t hi) {
  if (!v.IsNumber()) return std::nullopt;
  // The integer path comes first: 9007199254740992 is read exactly here and then refused because
  // it is above hi.
  if (auto i = v.Int64()) {
    if (*i < lo || *i > hi) return std::nullopt;
    return *i;
  }
  // Reached for texts such as 7.0 or 1e3. For 7.0, floor(7.0) == 7.0, so it returns 7; 1.5 fails
  // because floor gives 1. Infinities and NaN are refused before any comparison.
  auto d = v.Float64();
  if (!d || !std::isfinite(*d) || std::floor(*d) != *d) return std::nullopt;
  if (*d < static_cast<double>(lo) || *d > static_cast<double>(hi)) return std::nullopt;
  return static_cast<int64_t>(*d);
}

}  // namespace

base::Result<Args> Args::Parse(std::string_view payload) {
  auto doc = json::Parse(std::string(payload), kOptions);
  if (!doc.ok() || !doc->root().IsObject()) return Fail("EINVAL");
  Args a;
  // Because duplicate keys are allowed, a member met later in iteration overwrites an earlier one
  // with the same key in the map.
  for (const auto& m : doc->root().Members()) a.raw_[m.key] = std::string(doc->Raw(m.value));
  return a;
}

std::optional<std::string_view> Args::Raw(std::string_view key) const {
  auto it = raw_.find(key);
  if (it == raw_.end()) return std::nullopt;
  return std::string_view(it->second);
}

bool Args::Has(std::string_view key) const { return raw_.find(key) != raw_.end(); }

bool Args::IsNull(std::string_view key) const {
  auto r = Raw(key);
  return r && trim(*r) == "null";
}

std::optional<std::string> Args::Str(std::string_view key) const {
  auto r = Raw(key);
  // Null is detected on the trimmed raw text, so a null member yields nullopt without being
  // decoded.
  if (!r || IsNull(key)) return std::nullopt;
  auto v = decode(*r);
  if (!v || !v->IsString()) return std::nullopt;
  return v->GetString();
}

base::Result<std::string> Args::Path() const {
  if (!Has("path") || IsNull("path")) return std::string();
  if (auto s = Str("path")) return *s;
  return Fail("EINVAL");
}

base::Result<std::string> Args::Required(std::string_view key) const {
  if (auto s = Str(key)) return *s;
  return Fail("EINVAL");
}

bool Args::Truthy(std::string_view key) const {
  auto r = Raw(key);
  if (!r) return false;
  auto v = decode(*r);
  if (!v) return false;
  switch (v->kind()) {
    case json::Kind::kNull:
      return false;
    case json::Kind::kBool:
      return v->GetBool();
    case json::Kind::kNumber: {
      auto d = v->Float64();
      // A number that Float64 cannot give counts as truthy; 0 and 0.0 compare equal to zero and
      // are false, while -0.5 is true.
      return !d || *d != 0;
    }
    case json::Kind::kString:
      return !v->GetString().empty();
    default:
      // Objects and arrays, even {} and [], are truthy.
      return true;
  }
}

std::optional<double> Args::Number(std::string_view key) const {
  auto r = Raw(key);
  if (!r) return std::nullopt;
  auto t = trim(*r);
  // Quoted and null texts are refused before decoding, so "5" stays nullopt even though it holds
  // digits.
  if (t.starts_with('"') || t == "null") return std::nullopt;
  auto v = decode(t);
  if (!v || !v->IsNumber()) return std::nullopt;
  return v->Float64();
}

base::Result<int64_t> Args::Offset(std::string_view key) const {
  auto r = Raw(key);
  // An absent offset is EINVAL, whereas Mode treats an absent member as no value.
  if (!r) return Fail("EINVAL");
  auto v = decode(*r);
  if (!v) return Fail("EINVAL");
  if (auto n = whole(*v, 0, kMaxSafe)) return *n;
  return Fail("EINVAL");
}

base::Result<std::optional<uint32_t>> Args::Mode(std::string_view key) const {
  auto r = Raw(key);
  if (!r) return std::optional<uint32_t>();
  auto v = decode(*r);
  if (!v) return Fail("EINVAL");
  // Present but null, fractional, negative or above 4095 all give EINVAL; only absence yields an
  // empty optional.
  if (auto n = whole(*v, 0, 4095)) return std::optional<uint32_t>(static_cast<uint32_t>(*n));
  return Fail("EINVAL");
}

base::Result<int64_t> Args::Fh() const {
  auto r = Raw("fh");
  if (!r) return Fail("EBADF");
  auto v = decode(*r);
  if (!v) return Fail("EBADF");
  // The lower bound of 1 makes 0 invalid, and every failure here, including absence and bad JSON,
  // reads EBADF rather than EINVAL.
  if (auto n = whole(*v, 1, kMaxSafe)) return *n;
  return Fail("EBADF");
}

bool Args::WantsWrite() const {
  // Stops at the first truthy flag; other keys such as "mode" never count toward a write.
  return Truthy("write") || Truthy("create") || Truthy("truncate") || Truthy("exclusive");
}

}  // namespace zelk::caps::fs
