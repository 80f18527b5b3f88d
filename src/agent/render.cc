/*
 * Makes text from wendle fit for a terminal and draws agent events through two writer sides. Clean
 * works in two passes: it cuts whole escape sequences out of the raw bytes, then decodes the rest
 * into code points and drops the unsafe ones. OneLineFull and OneLine then fold whitespace and cut
 * the result. Each public Renderer method takes mu_ and calls locked helpers, and renderLocked
 * picks the drawing by the event's T. Each Side records whether its last text ended mid-line, and
 * that decides the newlines written before the next text.
 */
#include "agent/render.h"

#include <cstdint>
#include <utility>
#include <vector>

#include "agent/id_key.h"
#include "base/mutex.h"
#include "json/utf8.h"

namespace zelk::agent {

namespace {

constexpr char kEsc = 0x1B;
constexpr char kBel = 0x07;
// How many tool names wait for their results at most.
constexpr size_t kMaxTools = 4096;

bool in(unsigned char c, unsigned char lo, unsigned char hi) { return c >= lo && c <= hi; }

// The length of the escape sequence at s[i] (s[i] is ESC), or 0 when none
// starts there.
size_t escapeLength(std::string_view s, size_t i) {
  // At least one byte must follow the ESC. A lone ESC at the end gives 0, so this pass keeps it
  // and Clean's second pass drops it as a control.
  size_t n = s.size();
  if (i + 1 >= n) return 0;
  auto c = static_cast<unsigned char>(s[i + 1]);
  // CSI has parameter bytes 0x30–0x3F, then intermediate bytes 0x20–0x2F, then one final byte
  // 0x40–0x7E. For "\x1b[31m", j skips '3' and '1' and stops on 'm', so the length is 5.
  if (c == '[') {
    size_t j = i + 2;
    while (j < n && in(static_cast<unsigned char>(s[j]), 0x30, 0x3F)) j++;
    while (j < n && in(static_cast<unsigned char>(s[j]), 0x20, 0x2F)) j++;
    if (j < n && in(static_cast<unsigned char>(s[j]), 0x40, 0x7E)) return j + 1 - i;
    // With no final byte only the ESC goes later, so "\x1b[31" leaves "[31" in the text.
    return 0;  // no two-byte escape starts with '['
  }
  // OSC runs to BEL or to ESC followed by a backslash. With neither, everything up to the end is
  // removed, so an unterminated title takes the rest of the text.
  if (c == ']') {
    size_t j = i + 2;
    while (j < n && s[j] != kBel && s[j] != kEsc) j++;
    if (j < n && s[j] == kBel) return j + 1 - i;
    if (j + 1 < n && s[j] == kEsc && s[j + 1] == '\\') return j + 2 - i;
    // An ESC not followed by a backslash ends the cut just before it, and Clean then tries that
    // ESC as a new start.
    return j - i;
  }
  // Two-byte escapes are ESC followed by 0x40–0x5F, with '[' and ']' handled above. Any other byte
  // gives 0, so "ESC 7" loses only the ESC.
  if (in(c, 0x40, 0x5A) || in(c, 0x5C, 0x5F)) return 2;
  return 0;
}

bool dropped(uint32_t r) {
  if (r == '\n' || r == '\t') return false;
  // The bidi controls reorder what is around them on the screen, so that a
  // line could read otherwise than it is: the embeddings, overrides and
  // isolates, and the marks (left-to-right, right-to-left, Arabic letter),
  // which move the characters next to them.
  return r <= 0x1F || (r >= 0x7F && r <= 0x9F) || r == 0x2028 || r == 0x2029 || (r >= 0x202A && r <= 0x202E) ||
         (r >= 0x2066 && r <= 0x2069) || r == 0x200E || r == 0x200F || r == 0x061C;
}

// Decodes the character at s[i]: its code point and length; an invalid
// byte is U+FFFD of length 1.
std::pair<uint32_t, size_t> decode(std::string_view s, size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return {c, 1};
  // A length of 0 means no valid sequence starts here. Taking length 1 lets the next byte be tried
  // on its own, so "\xff\x9b" becomes two U+FFFD.
  size_t n = json::ValidRuneLength(s.substr(i));
  if (n == 0) return {json::kReplacementRune, 1};
  // Keeps the low 7-n bits of the lead byte and 6 bits of each continuation byte. "\xc3\xa9" gives
  // (0x03 << 6) | 0x29 = 0xE9.
  uint32_t r = c & (0xFF >> (n + 1));
  for (size_t k = 1; k < n; k++) r = (r << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return {r, n};
}

// Some of these, such as '\r', U+0085 and U+2028, are already dropped by Clean and never reach
// OneLineFull.
bool isSpace(uint32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// Strips only ASCII blanks at the end, such as the trailing space of "  ↳ " when a result has no
// summary.
std::string trimRightBlanks(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.pop_back();
  return s;
}

// Trims only the ends, so inner runs stay: a result with no known name reads "tool  ok".
std::string_view trimSpace(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\n\r\v\f");
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(" \t\n\r\v\f");
  return s.substr(b, e - b + 1);
}

}  // namespace

std::string Clean(std::string_view text) {
  std::string bare;
  bare.reserve(text.size());
  // Escapes are cut before code points are dropped. Dropping the ESC first would leave "[31m" and
  // OSC bodies in the text.
  for (size_t i = 0; i < text.size();) {
    if (text[i] == kEsc) {
      if (size_t n = escapeLength(text, i)) {
        i += n;
        continue;
      }
    }
    bare.push_back(text[i]);
    i++;
  }
  std::string out;
  out.reserve(bare.size());
  for (size_t i = 0; i < bare.size();) {
    std::pair<uint32_t, size_t> rn = decode(bare, i);
    if (!dropped(rn.first)) {
      // Only an invalid byte, of length 1, becomes an encoded U+FFFD. A real U+FFFD in the input
      // has length 3 and is copied like any other character.
      if (rn.first == json::kReplacementRune && rn.second == 1) {
        json::AppendRune(out, rn.first);
      } else {
        out.append(bare, i, rn.second);
      }
    }
    i += rn.second;
  }
  return out;
}

std::string OneLineFull(std::string_view text) {
  std::string clean = Clean(text);
  std::string out;
  out.reserve(clean.size());
  // gap is set only once out holds a character, so leading whitespace adds nothing, and trailing
  // whitespace never gets written. "  a\n\tb " gives "a b".
  bool gap = false;
  for (size_t i = 0; i < clean.size();) {
    std::pair<uint32_t, size_t> rn = decode(clean, i);
    if (isSpace(rn.first)) {
      gap = !out.empty();
    } else {
      if (gap) out.push_back(' ');
      gap = false;
      out.append(clean, i, rn.second);
    }
    i += rn.second;
  }
  return out;
}

std::string OneLine(std::string_view text) {
  std::string full = OneLineFull(text);
  size_t chars = 0;
  for (size_t i = 0; i < full.size();) {
    // The check runs before each character, so a cut happens only when a 201st character exists.
    // Counting is by code point, so 201 two-byte characters are cut at byte 400.
    if (chars == 200) return full.substr(0, i) + "…";
    i += decode(full, i).second;
    chars++;
  }
  return full;
}

// ---- Renderer ----

void Renderer::Side::write(std::string text) {
  if (text.empty()) return;
  wrote = true;
  // Empty text returns above and leaves mid and wrote unchanged.
  mid = text.back() != '\n';
  if (w) w(std::move(text));
}

std::string Renderer::Side::paint(std::string_view codes, std::string_view text) const {
  // Adds codes only when colour is allowed and there is text to paint, and resets all attributes
  // after it.
  if (!style.Color || text.empty() || codes.empty()) return std::string(text);
  std::string s = "\x1b[";
  s.append(codes);
  s.push_back('m');
  s.append(text);
  s.append("\x1b[0m");
  return s;
}

Renderer::Renderer(RenderOptions options) : opts_(std::move(options)) {
  out_.w = opts_.Out;
  out_.style = opts_.OutStyle;
  err_.w = opts_.Err;
  err_.style = opts_.ErrStyle;
}

void Renderer::toOut(std::string text) {
  // err's open line is ended only when both outputs share a screen; into a file, each output gets
  // only its own bytes.
  if (err_.mid && sameScreen()) err_.write("\n");
  out_.write(std::move(text));
}

void Renderer::errLine(std::string line) {
  if (out_.mid && sameScreen()) out_.write("\n");
  // Every error-side line is written whole, so an open line there, such as a thinking block, is
  // ended first.
  if (err_.mid) err_.write("\n");
  line.push_back('\n');
  err_.write(std::move(line));
}

void Renderer::endThinking() {
  // Thinking deltas carry no newline of their own, so the block is closed here. Clearing thinking_
  // makes a later delta with the same id start a new block.
  thinking_.clear();
  if (err_.mid) err_.write("\n");
}

void Renderer::noticeLocked(std::string_view text) {
  std::string t = OneLineFull(text);
  if (err_.style.TTY) {
    errLine(err_.paint("33", "• " + t));
  } else {
    errLine("notice: " + t);
  }
}

void Renderer::Render(const Event& ev) {
  base::MutexLock lock(mu_);
  renderLocked(ev);
}

void Renderer::renderLocked(const Event& ev) {
  if (ev.T != "thinking") endThinking();
  const bool term = err_.style.TTY;
  if (ev.T == "text") {
    std::string id = IDKey(ev.ID);
    // A new message id after earlier text gets a blank line: "one more" followed by id b writes
    // "\n\n" before "two".
    if (id != lastText_ && !lastText_.empty() && out_.wrote) {
      if (out_.mid) out_.write("\n");
      out_.write("\n");
    }
    lastText_ = std::move(id);
    toOut(Clean(ev.Delta));
  } else if (ev.T == "thinking") {
    if (!opts_.Thinking) return;
    // A new thinking id starts a block and ends open lines as errLine does. Only a non-terminal
    // gets the "thinking: " prefix; a terminal gets styling instead.
    if (std::string id = IDKey(ev.ID); id != thinking_) {
      thinking_.clear();
      if (err_.mid) err_.write("\n");
      if (sameScreen() && out_.mid) out_.write("\n");
      if (!term) err_.write("thinking: ");
      thinking_ = std::move(id);
    }
    err_.write(err_.paint("2;3", Clean(ev.Delta)));
  } else if (ev.T == "user") {
    if (!opts_.Users) return;
    if (out_.mid) out_.write("\n");
    // lastText_ is cleared below, so the next text, of any id, adds no second separator.
    if (out_.wrote) out_.write("\n");
    out_.write(out_.paint("1", "> " + OneLineFull(ev.Text)) + "\n");
    lastText_.clear();
  } else if (ev.T == "tool") {
    std::string name = OneLine(ev.Name);
    if (!ev.Call.empty()) {
      std::string call = IDKey(ev.Call);
      // When full, an unseen call evicts the entry with the smallest key in map order, not the
      // oldest one. A call that is already held is just overwritten.
      if (tools_.size() >= kMaxTools && !tools_.contains(call)) tools_.erase(tools_.begin());
      tools_[std::move(call)] = name;
    }
    std::string summary = OneLine(ev.Summary);
    std::string line;
    if (term) {
      line = "⚙ " + err_.paint("1;36", name);
      if (!summary.empty()) line += " " + err_.paint("2", summary);
    } else {
      line = "tool " + name;
      if (!summary.empty()) line += ": " + summary;
    }
    errLine(std::move(line));
  } else if (ev.T == "tool-result") {
    std::string name;
    // The result removes the entry; an unknown call leaves the name empty.
    if (auto it = tools_.find(IDKey(ev.Call)); it != tools_.end()) {
      name = std::move(it->second);
      tools_.erase(it);
    }
    bool ok = ev.OK.value_or(true);
    std::string summary = OneLine(ev.Summary);
    std::string line;
    if (term) {
      // The terminal form shows no tool name, only the mark and the summary.
      line = err_.paint(ok ? "2" : "31", trimRightBlanks((ok ? "  ↳ " : "  ✗ ") + summary));
    } else {
      line = std::string(trimSpace("tool " + name + " " + (ok ? "ok" : "failed")));
      if (!summary.empty()) line += ": " + summary;
    }
    errLine(std::move(line));
  } else if (ev.T == "notice") {
    noticeLocked(Clean(ev.Text));
  } else if (ev.T == "error") {
    std::string message = OneLineFull(ev.Message);
    std::string detail = OneLine(ev.Detail);
    std::string line;
    if (term) {
      line = err_.paint("31", "✗ " + message);
      if (!detail.empty()) line += " " + err_.paint("2", detail);
    } else {
      line = "error: " + message;
      if (!detail.empty()) line += " (" + detail + ")";
    }
    errLine(std::move(line));
  } else if (ev.T == "run") {
    // Only the end of a run is drawn. An empty reason or "stop" only ends the line; any other
    // reason becomes a notice.
    if (!opts_.Runs || ev.State != "end") return;
    if (out_.mid) out_.write("\n");
    lastText_.clear();
    if (!ev.Reason.empty() && ev.Reason != "stop") noticeLocked("run ended: " + Clean(ev.Reason));
  }
}

void Renderer::Notice(std::string_view text) {
  base::MutexLock lock(mu_);
  noticeLocked(text);
}

void Renderer::Status(std::string_view text) {
  base::MutexLock lock(mu_);
  errLine(err_.paint("2", "zelk: " + std::string(text)));
}

void Renderer::Finish() {
  base::MutexLock lock(mu_);
  endThinking();
  if (out_.mid) out_.write("\n");
  if (err_.mid) err_.write("\n");
}

}  // namespace zelk::agent
