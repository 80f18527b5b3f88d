/*
 * Reads and writes the agent stream's event lines, each one JSON object. ParseEvent keeps a line
 * only when it is an object whose known fields have the expected types and whose "t" is non-empty.
 * Next to the fields it stores a copy of the line from TerminalSafeJSON, which escapes control and
 * bidirectional-format characters so the line can be shown on a terminal. EncodeEvent writes the
 * same fields back and leaves out the empty ones.
 */
#include "agent/event.h"

#include <fmt/format.h>

#include "json/fields.h"
#include "json/parse.h"
#include "json/utf8.h"
#include "json/writer.h"

namespace zelk::agent {

std::optional<Event> ParseEvent(std::string_view line) {
  if (line.empty()) return std::nullopt;
  // Cheap refusal of what cannot be an object, before building any tree.
  size_t first = line.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos || line[first] != '{') return std::nullopt;
  auto root = json::ParseValue(line, {.allowDuplicateKeys = true});
  if (!root.ok() || !root->IsObject()) return std::nullopt;
  Event ev;
  json::Fields f;
  f.String(*root, "t", ev.T);
  f.String(*root, "id", ev.ID);
  f.String(*root, "text", ev.Text);
  f.String(*root, "delta", ev.Delta);
  f.String(*root, "delivered", ev.Delivered);
  f.String(*root, "call", ev.Call);
  f.String(*root, "name", ev.Name);
  f.String(*root, "summary", ev.Summary);
  // "ok" has three states: when it is absent or null, ev.OK stays unset, so a missing "ok" is told
  // apart from false.
  bool ok = false;
  bool hasOK = false;
  if (const json::Value* v = root->Find("ok"); v && !v->IsNull()) hasOK = true;
  f.Bool(*root, "ok", ok);
  f.String(*root, "state", ev.State);
  f.String(*root, "reason", ev.Reason);
  f.String(*root, "message", ev.Message);
  f.String(*root, "detail", ev.Detail);
  f.Bool(*root, "busy", ev.Busy);
  // Any field of the wrong type that f records, or an empty "t", drops the whole line.
  if (!f.ok() || ev.T.empty()) return std::nullopt;
  if (hasOK) ev.OK = ok;
  ev.Line = TerminalSafeJSON(line);
  return ev;
}

std::string TerminalSafeJSON(std::string_view json) {
  std::string out;
  out.reserve(json.size());
  bool str = false, esc = false;
  for (size_t i = 0; i < json.size();) {
    auto c = static_cast<unsigned char>(json[i]);
    // Outside strings, tab, CR and LF become spaces and every other byte is copied; a quote starts
    // a string.
    if (!str) {
      if (c == '"') str = true;
      out.push_back(c == '\t' || c == '\r' || c == '\n' ? ' ' : static_cast<char>(c));
      i++;
      continue;
    }
    // esc makes sure an escaped quote does not end the string.
    if (c < 0x80) {
      if (esc) {
        esc = false;
      } else if (c == '\\') {
        esc = true;
      } else if (c == '"') {
        str = false;
      }
      if (c == 0x7f || c < 0x20) {
        out += fmt::format("\\u{:04x}", c);
      } else {
        out.push_back(static_cast<char>(c));
      }
      i++;
      continue;
    }
    size_t n = json::ValidRuneLength(json.substr(i));
    if (n == 0) {
      out += "\\ufffd";
      i++;
      continue;
    }
    auto c1 = static_cast<unsigned char>(json[i + 1]);
    bool control = n == 2 && c == 0xc2 && c1 <= 0x9f;
    // U+2028, U+2029 and U+202A to U+202E (E2 80 A8 to AE), U+2066 to
    // U+2069 (E2 81 A6 to A9).
    auto c2 = n == 3 ? static_cast<unsigned char>(json[i + 2]) : 0;
    bool format =
        n == 3 && c == 0xe2 && ((c1 == 0x80 && c2 >= 0xa8 && c2 <= 0xae) || (c1 == 0x81 && c2 >= 0xa6 && c2 <= 0xa9));
    if (control) {
      out += fmt::format("\\u{:04x}", c1);
    } else if (format) {
      out += fmt::format("\\u{:04x}", ((c & 0x0f) << 12) | ((c1 & 0x3f) << 6) | (c2 & 0x3f));
    } else {
      out.append(json, i, n);
    }
    i += n;
  }
  return out;
}

std::string EncodeEvent(const Event& ev) {
  json::ObjectWriter w;
  w.Field("t", ev.T);
  w.FieldOmitEmpty("id", ev.ID);
  w.FieldOmitEmpty("text", ev.Text);
  w.FieldOmitEmpty("delta", ev.Delta);
  w.FieldOmitEmpty("delivered", ev.Delivered);
  w.FieldOmitEmpty("call", ev.Call);
  w.FieldOmitEmpty("name", ev.Name);
  w.FieldOmitEmpty("summary", ev.Summary);
  // OK is written only when it is set, so parsing the output gives back the same three-state
  // value.
  if (ev.OK) w.Field("ok", *ev.OK);
  w.FieldOmitEmpty("state", ev.State);
  w.FieldOmitEmpty("reason", ev.Reason);
  w.FieldOmitEmpty("message", ev.Message);
  w.FieldOmitEmpty("detail", ev.Detail);
  w.FieldOmitEmpty("busy", ev.Busy);
  return w.Text();
}

}  // namespace zelk::agent
