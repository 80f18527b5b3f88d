// Cleans and decodes arbitrary page text (as wendle's events may carry it)
// and checks what must hold for all of it: nothing crashes; a cleaned text
// is valid UTF-8 with no escape, no control character other than newline
// and tab, no C1 control and no line or paragraph separator; cleaning twice
// changes nothing; a one-line text holds no white space but single blanks
// between words; and a decoded event encodes to an event that decodes the
// same, from a line that holds nothing a terminal acts on.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "agent/event.h"
#include "agent/render.h"
#include "fuzz/check.h"
#include "json/utf8.h"

namespace {

using zelk::fuzz::Check;

using namespace zelk;

void CheckClean(std::string_view in, const std::string& out) {
  for (size_t i = 0; i < out.size();) {
    auto c = static_cast<unsigned char>(out[i]);
    if (c < 0x80) {
      Check(c >= 0x20 || c == '\n' || c == '\t', "no C0 control", in);
      Check(c != 0x7f, "no DEL", in);
      i++;
      continue;
    }
    size_t n = json::ValidRuneLength(std::string_view(out).substr(i));
    Check(n > 0, "valid UTF-8", in);
    if (n == 2) Check(!(c == 0xc2 && static_cast<unsigned char>(out[i + 1]) <= 0x9f), "no C1 control", in);
    if (n == 3) {
      Check(out.compare(i, 3, "\xe2\x80\xa8") != 0 && out.compare(i, 3, "\xe2\x80\xa9") != 0, "no separator", in);
    }
    i += n;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string clean = agent::Clean(in);
  CheckClean(in, clean);
  Check(agent::Clean(clean) == clean, "cleaning is idempotent", in);
  std::string line = agent::OneLineFull(in);
  CheckClean(in, line);
  Check(line.find_first_of("\n\t") == std::string::npos, "one line", in);
  Check(line.find("  ") == std::string::npos && (line.empty() || (line.front() != ' ' && line.back() != ' ')),
        "single blanks between words", in);
  if (auto ev = agent::ParseEvent(in)) {
    // The line handed on holds nothing a terminal acts on.
    CheckClean(in, ev->Line);
    Check(ev->Line.find_first_of("\n\t") == std::string::npos, "a line without breaks or tabs", in);
    auto again = agent::ParseEvent(agent::EncodeEvent(*ev));
    Check(again.has_value(), "an encoded event decodes", in);
    again->Line = ev->Line;
    Check(*again == *ev, "an encoded event decodes the same", in);
  }
  return 0;
}
