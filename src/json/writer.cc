/*
 * Turns strings, Value trees and field-by-field records into JSON text. AppendString is the one
 * escaping path: AppendValue and both writers send every string and key through it with their Html
 * setting. Each writer keeps an open buffer starting with "{" or "[", adds a comma whenever the
 * buffer holds more than that opening character, and Text appends the closer without changing the
 * buffer, so a writer can still be extended after Text. Indent and HTMLSafe work on finished JSON
 * text rather than on trees.
 */
#include "json/writer.h"

#include <algorithm>
#include <numeric>

#include "json/number.h"
#include "json/utf8.h"

namespace zelk::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void AppendUnicodeEscape(std::string& out, unsigned r) {
  out += "\\u";
  out += kHex[(r >> 12) & 0xF];
  out += kHex[(r >> 8) & 0xF];
  out += kHex[(r >> 4) & 0xF];
  out += kHex[r & 0xF];
}

void AppendFloatOrNull(std::string& out, double d) {
  if (!AppendFloat(out, d)) out += "null";
}

}  // namespace

void AppendString(std::string& out, std::string_view s, Html html) {
  out += '"';
  std::size_t i = 0;
  const std::size_t n = s.size();
  // Each round copies a run of plain bytes in one append, then handles exactly one byte or one
  // multibyte sequence that needs work.
  while (i < n) {
    // Copy a run of bytes that need nothing.
    std::size_t start = i;
    while (i < n) {
      unsigned char c = static_cast<unsigned char>(s[i]);
      // Bytes from 0x80 end the run so that every multibyte sequence is validated before it is
      // copied.
      if (c < 0x20 || c == '"' || c == '\\' || c >= 0x80) break;
      if (html == Html::kEscape && (c == '<' || c == '>' || c == '&')) break;
      ++i;
    }
    out.append(s.data() + start, i - start);
    if (i >= n) break;
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          AppendUnicodeEscape(out, c);  // other control characters, < > &
      }
      ++i;
      continue;
    }
    // substr(i) gives the validator the rest of the input, so a sequence cut off by the end of s
    // yields 0.
    std::size_t len = ValidRuneLength(s.substr(i));
    if (len == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    // U+2028 and U+2029 end lines in JavaScript; always escaped.
    if (len == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
      AppendUnicodeEscape(out, 0x2028 | (static_cast<unsigned char>(s[i + 2]) & 1));
    } else {
      out.append(s.data() + i, len);
    }
    i += len;
  }
  out += '"';
}

std::string Quote(std::string_view s, Html html) {
  std::string out;
  AppendString(out, s, html);
  return out;
}

void AppendValue(std::string& out, const Value& v, const EncodeOptions& options) {
  switch (v.kind()) {
    case Kind::kNull:
      out += "null";
      return;
    case Kind::kBool:
      out += v.GetBool() ? "true" : "false";
      return;
    case Kind::kNumber:
      // Number text is written verbatim, keeping forms such as "1.50" or 20-digit integers
      // byte-exact.
      out += v.NumberText();
      return;
    case Kind::kString:
      AppendString(out, v.GetString(), options.html);
      return;
    case Kind::kArray: {
      out += '[';
      bool first = true;
      for (const auto& item : v.Items()) {
        if (!first) out += ',';
        first = false;
        AppendValue(out, item, options);
      }
      out += ']';
      return;
    }
    case Kind::kObject: {
      const auto& members = v.Members();
      out += '{';
      bool first = true;
      auto write = [&](const Member& m) {
        if (!first) out += ',';
        first = false;
        AppendString(out, m.key, options.html);
        out += ':';
        AppendValue(out, m.value, options);
      };
      if (!options.sortKeys) {
        for (const auto& m : members) write(m);
      } else {
        // Sorting an index array leaves the members in place; stable_sort keeps equal keys in
        // source order, so the last index of a run of equal names is the latest member.
        std::vector<std::size_t> order(members.size());
        std::iota(order.begin(), order.end(), 0);
        std::stable_sort(order.begin(), order.end(),
                         [&](std::size_t a, std::size_t b) { return members[a].key < members[b].key; });
        for (std::size_t k = 0; k < order.size(); ++k) {
          // Of equal names only the last one (in source order) is written.
          if (k + 1 < order.size() && members[order[k + 1]].key == members[order[k]].key) continue;
          write(members[order[k]]);
        }
      }
      out += '}';
      return;
    }
  }
}

std::string Encode(const Value& v, const EncodeOptions& options) {
  std::string out;
  AppendValue(out, v, options);
  return out;
}

// Works byte by byte on finished text; the three-byte test matches only E2 80 A8 or A9 and then
// skips the two bytes it consumed, while other multibyte bytes are copied unchanged.
std::string HTMLSafe(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xE2' && i + 2 < text.size() && text[i + 1] == '\x80' &&
               (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
      out += text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

std::string Indent(std::string_view json, std::string_view prefix, std::string_view indent) {
  std::string out;
  // Reserves half again the input size up front for the added newlines and indentation.
  out.reserve(json.size() + json.size() / 2);
  int depth = 0;
  bool needIndent = false;  // just opened a container; newline comes with its first element
  auto newline = [&] {
    out += '\n';
    out += prefix;
    for (int i = 0; i < depth; ++i) out += indent;
  };
  std::size_t i = 0;
  const std::size_t n = json.size();
  while (i < n) {
    char c = json[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      ++i;
      continue;
    }
    // The newline and deeper level of a container are delayed until its first element, so a
    // bracket that closes at once leaves {} or [] on one line.
    if (needIndent && c != ']' && c != '}') {
      needIndent = false;
      ++depth;
      newline();
    }
    // Strings are copied whole so brackets, commas and colons inside them are not taken as
    // structure; a backslash skips the byte after it, so an escaped quote does not end the string.
    if (c == '"') {
      std::size_t start = i++;
      while (i < n && json[i] != '"') i += json[i] == '\\' ? 2 : 1;
      // min keeps i within the text when a string is unterminated or a trailing backslash stepped
      // past n.
      i = std::min(i + 1, n);
      out.append(json.data() + start, i - start);
      continue;
    }
    switch (c) {
      case '{':
      case '[':
        out += c;
        needIndent = true;
        break;
      case ',':
        out += c;
        newline();
        break;
      case ':':
        // The layout puts one space after each key's colon.
        out += ": ";
        break;
      case '}':
      case ']':
        if (needIndent) {
          needIndent = false;  // empty container stays "{}" / "[]"
        } else {
          --depth;
          newline();
        }
        out += c;
        break;
      default:
        out += c;
    }
    ++i;
  }
  return out;
}

// ObjectWriter

void ObjectWriter::Key(std::string_view key) {
  // Before the first member buf_ holds only "{", so the comma is added from the second member on.
  if (buf_.size() > 1) buf_ += ',';
  AppendString(buf_, key, html_);
  buf_ += ':';
}

ObjectWriter& ObjectWriter::Field(std::string_view key, std::string_view text) {
  Key(key);
  AppendString(buf_, text, html_);
  return *this;
}

ObjectWriter& ObjectWriter::Field(std::string_view key, bool b) { return FieldRaw(key, b ? "true" : "false"); }

ObjectWriter& ObjectWriter::Field(std::string_view key, double d) {
  Key(key);
  AppendFloatOrNull(buf_, d);
  return *this;
}

ObjectWriter& ObjectWriter::Field(std::string_view key, const std::vector<std::string>& texts) {
  Key(key);
  buf_ += '[';
  for (std::size_t k = 0; k < texts.size(); ++k) {
    if (k) buf_ += ',';
    AppendString(buf_, texts[k], html_);
  }
  buf_ += ']';
  return *this;
}

ObjectWriter& ObjectWriter::Field(std::string_view key, const Value& v) {
  Key(key);
  AppendValue(buf_, v, EncodeOptions{.html = html_});
  return *this;
}

ObjectWriter& ObjectWriter::Field(std::string_view key, const ObjectWriter& object) {
  Key(key);
  // Appends the nested writer's open buffer plus its closer, the same text as object.Text().
  buf_ += object.buf_;
  buf_ += '}';
  return *this;
}

ObjectWriter& ObjectWriter::Field(std::string_view key, const ArrayWriter& array) {
  return FieldRaw(key, array.Text());
}

ObjectWriter& ObjectWriter::FieldNull(std::string_view key) { return FieldRaw(key, "null"); }

ObjectWriter& ObjectWriter::FieldRaw(std::string_view key, std::string_view json) {
  Key(key);
  buf_ += json;
  return *this;
}

ObjectWriter& ObjectWriter::FieldOmitEmpty(std::string_view key, std::string_view text) {
  return text.empty() ? *this : Field(key, text);
}

// false counts as empty, so this overload only ever writes true.
ObjectWriter& ObjectWriter::FieldOmitEmpty(std::string_view key, bool b) { return b ? Field(key, true) : *this; }

// Both 0 and -0 compare equal to 0 and are left out.
ObjectWriter& ObjectWriter::FieldOmitEmpty(std::string_view key, double d) { return d == 0 ? *this : Field(key, d); }

ObjectWriter& ObjectWriter::FieldOmitEmpty(std::string_view key, const std::vector<std::string>& texts) {
  return texts.empty() ? *this : Field(key, texts);
}

ObjectWriter& ObjectWriter::FieldOmitEmpty(std::string_view key, const Value& v) {
  return v.IsNull() ? *this : Field(key, v);
}

ObjectWriter& ObjectWriter::FieldRawOmitEmpty(std::string_view key, std::string_view json) {
  return json.empty() ? *this : FieldRaw(key, json);
}

// ArrayWriter

void ArrayWriter::Sep() {
  // As in ObjectWriter::Key, a comma goes in only once the buffer holds more than "[".
  if (buf_.size() > 1) buf_ += ',';
}

ArrayWriter& ArrayWriter::Add(std::string_view text) {
  Sep();
  AppendString(buf_, text, html_);
  return *this;
}

ArrayWriter& ArrayWriter::Add(bool b) { return AddRaw(b ? "true" : "false"); }

ArrayWriter& ArrayWriter::Add(double d) {
  Sep();
  AppendFloatOrNull(buf_, d);
  return *this;
}

ArrayWriter& ArrayWriter::Add(const Value& v) {
  Sep();
  AppendValue(buf_, v, EncodeOptions{.html = html_});
  return *this;
}

// Nested writers are copied as finished text; their own Html setting was applied when they were
// filled.
ArrayWriter& ArrayWriter::Add(const ObjectWriter& object) { return AddRaw(object.Text()); }

ArrayWriter& ArrayWriter::Add(const ArrayWriter& array) { return AddRaw(array.Text()); }

ArrayWriter& ArrayWriter::AddRaw(std::string_view json) {
  Sep();
  buf_ += json;
  return *this;
}

}  // namespace zelk::json
