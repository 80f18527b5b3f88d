// JSON writers.
//
// Records are written field by field in their declared order, the way Go's
// encoding/json writes a struct, with omit-empty decided per field:
//
//   json::ObjectWriter w;                         // HTML-escaping, compact
//   w.Field("schema", 1);
//   w.Field("event", kind);
//   w.FieldOmitEmpty("reason", reason);           // left out when ""
//   w.Field("browsers", browserIds);              // [] when empty
//   std::string line = w.Text();                  // {"schema":1,...}
//
// Strings are escaped as Go does: the standard escapes (\" \\ \b \f \n \r
// \t, \u00XX for other control characters), U+2028 and U+2029 as \u2028 and
// \u2029, each byte of invalid UTF-8 as \ufffd, and with Html::kEscape also
// "<", ">" and "&" as \u003c, \u003e and \u0026.
//
// Trees (json::Value) are written with Encode: numbers exactly as their
// source text, objects with sorted keys by default (the DevTools relay's
// form is Encode(v, {.html = Html::kKeep})). Indent turns compact JSON into
// Go's MarshalIndent layout for state files and listings.
//
// Thread-safety: writers are plain values; the functions are reentrant.
#pragma once

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.h"

namespace zelk::json {

enum class Html { kEscape, kKeep };

// Appends `s` as a quoted JSON string.
void AppendString(std::string& out, std::string_view s, Html html = Html::kEscape);
// `s` as a quoted JSON string.
std::string Quote(std::string_view s, Html html = Html::kEscape);

struct EncodeOptions {
  Html html = Html::kEscape;
  // Object members by key in byte order, the last of equal names winning (as
  // Go writes a map). Off: members in their stored order, duplicates kept.
  bool sortKeys = true;
};

// Compact JSON for `v`, without a trailing newline.
std::string Encode(const Value& v, const EncodeOptions& options = {});
void AppendValue(std::string& out, const Value& v, const EncodeOptions& options = {});

// Re-lays out JSON text as Go's json.Indent does: each element on its own
// line starting with `prefix` and one `indent` per level, ": " after keys,
// empty arrays and objects kept as [] and {}; no newline at the start or the
// end. `json` must be valid JSON (white space outside strings is dropped).
std::string Indent(std::string_view json, std::string_view prefix = "", std::string_view indent = "  ");

// JSON text from another encoder with "<", ">", "&", U+2028 and U+2029
// escaped as this package's writers escape them. They occur in JSON text
// only inside strings, so the text stays valid and safe to embed in HTML.
std::string HTMLSafe(std::string_view json);

class ArrayWriter;

template <class T>
concept Integer = std::integral<T> && !std::same_as<T, bool> && !std::same_as<T, char>;

// One JSON object, written member by member in call order.
class ObjectWriter {
 public:
  explicit ObjectWriter(Html html = Html::kEscape) : html_(html) {}

  ObjectWriter& Field(std::string_view key, std::string_view text);
  ObjectWriter& Field(std::string_view key, const char* text) { return Field(key, std::string_view(text)); }
  ObjectWriter& Field(std::string_view key, const std::string& text) { return Field(key, std::string_view(text)); }
  ObjectWriter& Field(std::string_view key, bool b);
  template <Integer T>
  ObjectWriter& Field(std::string_view key, T n) {
    return FieldRaw(key, std::to_string(n));
  }
  // Go's float64 form; NaN and infinities are written as null.
  ObjectWriter& Field(std::string_view key, double d);
  // A list of texts; [] when empty.
  ObjectWriter& Field(std::string_view key, const std::vector<std::string>& texts);
  // A tree, written with Encode (sorted keys) and this writer's escaping.
  ObjectWriter& Field(std::string_view key, const Value& v);
  ObjectWriter& Field(std::string_view key, const ObjectWriter& object);
  ObjectWriter& Field(std::string_view key, const ArrayWriter& array);
  ObjectWriter& FieldNull(std::string_view key);
  // Already-encoded JSON, written as it is (it must be valid JSON).
  ObjectWriter& FieldRaw(std::string_view key, std::string_view json);

  // The same, left out when the value is empty: "", false, 0, an empty
  // list, a null tree or empty raw text.
  ObjectWriter& FieldOmitEmpty(std::string_view key, std::string_view text);
  ObjectWriter& FieldOmitEmpty(std::string_view key, const char* text) {
    return FieldOmitEmpty(key, std::string_view(text));
  }
  ObjectWriter& FieldOmitEmpty(std::string_view key, const std::string& text) {
    return FieldOmitEmpty(key, std::string_view(text));
  }
  ObjectWriter& FieldOmitEmpty(std::string_view key, bool b);
  template <Integer T>
  ObjectWriter& FieldOmitEmpty(std::string_view key, T n) {
    return n == 0 ? *this : Field(key, n);
  }
  ObjectWriter& FieldOmitEmpty(std::string_view key, double d);
  ObjectWriter& FieldOmitEmpty(std::string_view key, const std::vector<std::string>& texts);
  ObjectWriter& FieldOmitEmpty(std::string_view key, const Value& v);
  ObjectWriter& FieldRawOmitEmpty(std::string_view key, std::string_view json);

  // No member written yet.
  bool empty() const { return buf_.size() == 1; }
  Html html() const { return html_; }
  // The object's text, "{...}".
  std::string Text() const { return buf_ + "}"; }

 private:
  void Key(std::string_view key);

  Html html_;
  std::string buf_ = "{";
};

// One JSON array, written element by element.
class ArrayWriter {
 public:
  explicit ArrayWriter(Html html = Html::kEscape) : html_(html) {}

  ArrayWriter& Add(std::string_view text);
  ArrayWriter& Add(const char* text) { return Add(std::string_view(text)); }
  ArrayWriter& Add(const std::string& text) { return Add(std::string_view(text)); }
  ArrayWriter& Add(bool b);
  template <Integer T>
  ArrayWriter& Add(T n) {
    return AddRaw(std::to_string(n));
  }
  ArrayWriter& Add(double d);
  ArrayWriter& Add(const Value& v);
  ArrayWriter& Add(const ObjectWriter& object);
  ArrayWriter& Add(const ArrayWriter& array);
  ArrayWriter& AddRaw(std::string_view json);

  bool empty() const { return buf_.size() == 1; }
  Html html() const { return html_; }
  // The array's text, "[...]".
  std::string Text() const { return buf_ + "]"; }

 private:
  void Sep();

  Html html_;
  std::string buf_ = "[";
};

}  // namespace zelk::json
