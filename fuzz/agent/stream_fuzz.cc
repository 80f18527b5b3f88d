// Reads arbitrary bytes as what wendle writes on an agent stream: event
// lines (split and trimmed as the stream reader splits them) go through the
// watcher's de-duplication and the renderer, and lines of the kind
// "inventory", as well as each line taken as an accept payload, through the
// snapshot decoder, the JSON line and the table of `zelk agents`. A line
// that is exactly "\x01" stands for a reconnect of the watch.
//
// What must hold for all of it: nothing crashes; what the renderer writes
// holds no control character but newline and tab, and with colours on no
// escape sequence but our own colours (ESC "[" digits and ";" "m"); an
// event the tracker hands on carries a line that is one JSON object; an
// inventory's JSON line is one JSON object that starts with "schema" 1 and
// "event" "inventory"; neither JSON line holds anything a terminal acts on;
// an inventory's table has one line per agent below the title and the
// column heads.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "agent/event.h"
#include "agent/inventory.h"
#include "agent/render.h"
#include "agent/stream.h"
#include "fuzz/check.h"
#include "json/parse.h"
#include "json/utf8.h"

namespace {

using zelk::fuzz::Check;

using namespace zelk;

// No C0 control but newline and tab, no DEL; with `colours`, an escape only
// as the start of a colour sequence.
void CheckDrawn(const std::string& out, bool colours, std::string_view in) {
  for (std::size_t i = 0; i < out.size(); ++i) {
    auto c = static_cast<unsigned char>(out[i]);
    if (c == 0x1b) {
      Check(colours, "an escape without colours", in);
      std::size_t j = i + 1;
      Check(j < out.size() && out[j] == '[', "an escape that is not a colour", in);
      for (++j; j < out.size() && ((out[j] >= '0' && out[j] <= '9') || out[j] == ';'); ++j) {
      }
      Check(j < out.size() && out[j] == 'm', "an escape that is not a colour", in);
      i = j;
      continue;
    }
    Check(c >= 0x20 || c == '\n' || c == '\t', "no C0 control", in);
    Check(c != 0x7f, "no DEL", in);
  }
}

// A JSON line as printed with --json: valid UTF-8 without a control
// character (C0, DEL, C1) or a line or paragraph separator.
void CheckQuiet(std::string_view out, std::string_view in) {
  for (std::size_t i = 0; i < out.size();) {
    auto c = static_cast<unsigned char>(out[i]);
    if (c < 0x80) {
      Check(c >= 0x20 && c != 0x7f, "no C0 control or DEL in a JSON line", in);
      i++;
      continue;
    }
    std::size_t n = json::ValidRuneLength(out.substr(i));
    Check(n > 0, "a JSON line is UTF-8", in);
    Check(!(n == 2 && c == 0xc2 && static_cast<unsigned char>(out[i + 1]) <= 0x9f), "no C1 control in a JSON line", in);
    Check(n != 3 || (out.substr(i, 3) != "\xe2\x80\xa8" && out.substr(i, 3) != "\xe2\x80\xa9"),
          "no separator in a JSON line", in);
    i += n;
  }
}

bool IsObject(std::string_view text) {
  auto v = json::ParseValue(text, {.allowDuplicateKeys = true});
  return v.ok() && v->IsObject();
}

void Inventory(std::string_view line) {
  auto snap = agent::ParseSnapshot(line);
  if (!snap.ok()) return;
  const auto at = std::chrono::system_clock::time_point(std::chrono::seconds(1767225600));
  std::string out = agent::InventoryLine(1, at, *snap);
  Check(out.starts_with(R"({"schema":1,"event":"inventory",)") && IsObject(out), "an inventory line is a JSON object",
        line);
  CheckQuiet(out, line);
  std::string table = agent::RenderInventory(at, *snap);
  CheckDrawn(table, false, line);
  std::size_t lines = 0;
  for (char c : table) lines += c == '\n';
  Check(lines == snap->Agents.size() + 2, "one table line per agent", line);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string plain, styled;
  agent::Renderer flat({.Out = [&](std::string s) { plain += s; },
                        .Err = [&](std::string s) { plain += s; },
                        .Thinking = true,
                        .Users = true,
                        .Runs = true});
  agent::Renderer tty({.Out = [&](std::string s) { styled += s; },
                       .Err = [&](std::string s) { styled += s; },
                       .OutStyle = {.TTY = true, .Color = true},
                       .ErrStyle = {.TTY = true, .Color = true},
                       .Thinking = true,
                       .Users = true,
                       .Runs = true});
  agent::Tracker tracker;
  for (std::string_view rest = in; !rest.empty();) {
    std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line == "\x01") {
      tracker.Reconnected();
      continue;
    }
    Inventory(line);
    auto ev = agent::ParseEvent(line);
    if (!ev) continue;
    auto shown = tracker.Filter(*ev);
    if (!shown) continue;
    Check(IsObject(shown->Line), "a shown event's line is a JSON object", line);
    CheckQuiet(shown->Line, line);
    flat.Render(*shown);
    tty.Render(*shown);
  }
  flat.Finish();
  tty.Finish();
  CheckDrawn(plain, false, in);
  CheckDrawn(styled, true, in);
  return 0;
}
