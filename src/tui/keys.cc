/*
 * Decoder turns raw terminal input into messages: named keys such as "ctrl+a", "alt+x" and
 * "ctrl+up", printable characters, a bracketed paste as one paste KeyMsg, and background-colour
 * replies (OSC 11) as BackgroundColorMsg. Feed adds bytes to `buf_` and decodes what is complete.
 * An unfinished escape sequence or UTF-8 character stays buffered for the next Feed. Flush decodes
 * with `flush` set, so a lone ESC becomes "esc" and unfinished sequences are named or dropped. One
 * dispatches on the first byte and hands escape sequences to Csi or Osc; each returns the bytes it
 * used, with 0 meaning wait for more.
 */
#include "tui/keys.h"

#include <unicode/utf8.h>

#include <cstdlib>

#include "tui/text.h"

namespace zelk::tui {

namespace {

// A named key carries no text, so TextInput does not insert it.
KeyMsg Named(std::string name) { return KeyMsg{"", std::move(name), false}; }

std::string Modified(int mod, std::string name) {
  // xterm modifier parameter: 1 + (shift 1, alt 2, ctrl 4).
  if (mod <= 1) return name;
  // Parameter 5 gives m = 4, so "ctrl+"; parameter 3 gives "alt+"; parameter 6 gives
  // "ctrl+shift+".
  int m = mod - 1;
  std::string prefix;
  if (m & 4) prefix += "ctrl+";
  if (m & 2) prefix += "alt+";
  if (m & 1) prefix += "shift+";
  return prefix + name;
}

// "rgb:RRRR/GGGG/BBBB" (1 to 4 hex digits each) or "#RRGGBB".
bool ParseColor(std::string_view s, BackgroundColorMsg& out) {
  auto hex = [](std::string_view h, std::uint8_t& v) {
    if (h.empty() || h.size() > 4) return false;
    unsigned long x = 0;
    for (char c : h) {
      int d = (c >= '0' && c <= '9')   ? c - '0'
              : (c >= 'a' && c <= 'f') ? c - 'a' + 10
              : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                       : -1;
      if (d < 0) return false;
      x = x * 16 + static_cast<unsigned long>(d);
    }
    // Any count of hex digits is scaled to 0–255 against the all-ones value of that length. "f"
    // and "ffff" give 255; "8000" gives 32768 * 255 / 65535 = 127.
    unsigned long max = (1ul << (4 * h.size())) - 1;
    v = static_cast<std::uint8_t>(x * 255 / max);
    return true;
  };
  if (s.starts_with("rgb:")) {
    s.remove_prefix(4);
    auto a = s.find('/');
    if (a == std::string_view::npos) return false;
    auto b = s.find('/', a + 1);
    if (b == std::string_view::npos) return false;
    // The blue part runs to the end of the text, so an extra '/' makes it fail to parse.
    return hex(s.substr(0, a), out.r) && hex(s.substr(a + 1, b - a - 1), out.g) && hex(s.substr(b + 1), out.b);
  }
  if (s.size() == 7 && s[0] == '#') {
    return hex(s.substr(1, 2), out.r) && hex(s.substr(3, 2), out.g) && hex(s.substr(5, 2), out.b);
  }
  return false;
}

}  // namespace

std::vector<Msg> Decoder::Feed(std::string_view bytes) {
  std::vector<Msg> out;
  buf_.append(bytes);
  Decode(out, false);
  return out;
}

std::vector<Msg> Decoder::Flush() {
  std::vector<Msg> out;
  Decode(out, true);
  return out;
}

void Decoder::Decode(std::vector<Msg>& out, bool flush) {
  std::size_t i = 0;
  while (i < buf_.size()) {
    if (inPaste_) {
      auto end = buf_.find("\x1b[201~", i);
      std::size_t take = (end == std::string::npos) ? buf_.size() - i : end - i;
      // Keep up to five bytes that may start the end marker.
      if (end == std::string::npos) take = take > 5 ? take - 5 : 0;
      // Paste text past kMaxPaste is consumed but dropped.
      if (paste_.size() < kMaxPaste) paste_.append(buf_, i, std::min(take, kMaxPaste - paste_.size()));
      i += take;
      if (end == std::string::npos) break;
      i += 6;
      inPaste_ = false;
      // Control characters are cleaned out before the text leaves as one paste message.
      std::string text = Clean(paste_);
      paste_.clear();
      out.push_back(KeyMsg{std::move(text), "paste", true});
      continue;
    }
    std::size_t n = One(out, i, flush);
    if (n == 0) {
      // A tail longer than kMaxSequence that still waits for bytes is dropped, so `buf_` cannot
      // grow without bound.
      if (buf_.size() - i > kMaxSequence) {
        i = buf_.size();  // a runaway sequence: drop it
      }
      break;
    }
    i += n;
  }
  buf_.erase(0, i);
  // When flushing outside a paste, undecoded leftovers are dropped; inside a paste, the held-back
  // bytes stay for the end marker.
  if (flush && !inPaste_) buf_.clear();
}

std::size_t Decoder::One(std::vector<Msg>& out, std::size_t i, bool flush) {
  auto c = static_cast<unsigned char>(buf_[i]);
  if (c == 0x1b) {
    if (i + 1 >= buf_.size()) {
      // A trailing ESC may start a sequence, so it waits; only a flush makes it a lone "esc".
      if (!flush) return 0;
      out.push_back(Named("esc"));
      return 1;
    }
    auto k = static_cast<unsigned char>(buf_[i + 1]);
    if (k == '[') return Csi(out, i, flush);
    if (k == ']') return Osc(out, i, flush);
    if (k == 'O') {
      if (i + 2 >= buf_.size()) {
        if (!flush) return 0;
        out.push_back(Named("alt+O"));
        return 2;
      }
      switch (buf_[i + 2]) {
        case 'A':
          out.push_back(Named("up"));
          break;
        case 'B':
          out.push_back(Named("down"));
          break;
        case 'C':
          out.push_back(Named("right"));
          break;
        case 'D':
          out.push_back(Named("left"));
          break;
        case 'H':
          out.push_back(Named("home"));
          break;
        case 'F':
          out.push_back(Named("end"));
          break;
        default:
          break;  // function keys and the rest: ignored
      }
      // All three bytes are consumed, even for keys that are ignored.
      return 3;
    }
    // For ESC ESC, the first is "esc" and the second starts again on the next step.
    if (k == 0x1b) {
      out.push_back(Named("esc"));
      return 1;
    }
    if (k >= 0x20 && k < 0x7f) {
      out.push_back(Named(std::string("alt+") + static_cast<char>(k)));
      return 2;
    }
    // ESC followed by a control byte or by non-ASCII is "esc" alone, and the next byte is decoded
    // on its own.
    out.push_back(Named("esc"));
    return 1;
  }
  if (c < 0x20 || c == 0x7f) {
    switch (c) {
      // Because CR and LF are "enter", tab is "tab" and 0x08 is "backspace", ctrl+m, ctrl+j,
      // ctrl+i and ctrl+h never come from here.
      case '\r':
      case '\n':
        out.push_back(Named("enter"));
        break;
      case '\t':
        out.push_back(Named("tab"));
        break;
      case 0x7f:
      case 0x08:
        out.push_back(Named("backspace"));
        break;
      case 0x00:
        out.push_back(Named("ctrl+@"));
        break;
      default:
        // 0x01 gives "ctrl+a" and 0x17 gives "ctrl+w".
        out.push_back(Named(std::string("ctrl+") + static_cast<char>('a' + c - 1)));
        break;
    }
    return 1;
  }
  if (c == ' ') {
    out.push_back(KeyMsg{" ", "space", false});
    return 1;
  }
  // One UTF-8 character; an unfinished one waits for its bytes, a broken
  // one is dropped.
  const auto* s = reinterpret_cast<const uint8_t*>(buf_.data());
  auto len = static_cast<int32_t>(buf_.size());
  int32_t j = static_cast<int32_t>(i);
  UChar32 cp;
  U8_NEXT(s, j, len, cp);
  // U8_NEXT always moves at least one byte, and it leaves `j` past an ill-formed sequence. The
  // byte count comes from the lead byte; a stray trail byte needs 1 and is dropped.
  if (cp < 0) {
    int need = U8_COUNT_TRAIL_BYTES(c) + 1;
    if (!flush && static_cast<int32_t>(i) + need > len && need > 1) {
      // Possibly unfinished: wait, unless a byte so far is already wrong.
      bool ok = true;
      for (int32_t x = static_cast<int32_t>(i) + 1; x < len; ++x) ok = ok && U8_IS_TRAIL(s[x]);
      // For "\xe6\x97" at the end of the buffer, 3 bytes are needed, 2 are present and the second
      // is a trail byte, so decoding waits.
      if (ok) return 0;
    }
    return static_cast<std::size_t>(j) - i;
  }
  if (cp >= 0x80 && cp <= 0x9f) return static_cast<std::size_t>(j) - i;  // C1 control
  std::string text = buf_.substr(i, static_cast<std::size_t>(j) - i);
  // The character is both the key's text and its name.
  out.push_back(KeyMsg{text, text, false});
  return static_cast<std::size_t>(j) - i;
}

std::size_t Decoder::Csi(std::vector<Msg>& out, std::size_t i, bool flush) {
  std::size_t j = i + 2;
  while (j < buf_.size()) {
    auto c = static_cast<unsigned char>(buf_[j]);
    // Parameter and intermediate bytes (0x20–0x3f) run until a final byte in 0x40–0x7e.
    if (c >= 0x40 && c <= 0x7e) break;
    if (c < 0x20 || c > 0x3f) {
      // Not a CSI after all: the escape stands alone.
      out.push_back(Named("alt+["));
      // Only ESC [ is consumed here; the byte that broke the sequence is decoded next.
      return 2;
    }
    ++j;
  }
  if (j >= buf_.size()) {
    if (!flush) return 0;
    // On a flush, a bare "ESC [" is taken as alt+[, while a longer unfinished sequence is dropped.
    if (j == i + 2) {
      out.push_back(Named("alt+["));
      return 2;
    }
    return buf_.size() - i;  // unfinished: dropped
  }
  char final = buf_[j];
  std::string params = buf_.substr(i + 2, j - i - 2);
  std::size_t used = j + 1 - i;
  int a = 0, mod = 0;
  // `a` is the first number and `mod` the number after the first ';'. "1;5A" gives ctrl+up and
  // "3~" gives delete. Private parameters such as "?" leave both at 0.
  if (!params.empty() && params[0] >= '0' && params[0] <= '9') {
    a = std::atoi(params.c_str());
    auto semi = params.find(';');
    if (semi != std::string::npos) mod = std::atoi(params.c_str() + semi + 1);
  }
  switch (final) {
    case 'A':
      out.push_back(Named(Modified(mod, "up")));
      break;
    case 'B':
      out.push_back(Named(Modified(mod, "down")));
      break;
    case 'C':
      out.push_back(Named(Modified(mod, "right")));
      break;
    case 'D':
      out.push_back(Named(Modified(mod, "left")));
      break;
    case 'H':
      out.push_back(Named(Modified(mod, "home")));
      break;
    case 'F':
      out.push_back(Named(Modified(mod, "end")));
      break;
    case 'Z':
      // Shift+tab is named the same whatever modifier is sent.
      out.push_back(Named("shift+tab"));
      break;
    case '~':
      switch (a) {
        case 1:
        case 7:
          out.push_back(Named(Modified(mod, "home")));
          break;
        case 4:
        case 8:
          out.push_back(Named(Modified(mod, "end")));
          break;
        case 2:
          out.push_back(Named(Modified(mod, "insert")));
          break;
        case 3:
          out.push_back(Named(Modified(mod, "delete")));
          break;
        case 5:
          out.push_back(Named(Modified(mod, "pgup")));
          break;
        case 6:
          out.push_back(Named(Modified(mod, "pgdown")));
          break;
        case 200:
          // Start of a bracketed paste: Decode collects the following bytes as paste text. An end
          // marker seen outside a paste falls to the default case and is ignored.
          inPaste_ = true;
          break;
        default:
          break;
      }
      break;
    default:
      break;  // reports and keys this UI does not use
  }
  return used;
}

std::size_t Decoder::Osc(std::vector<Msg>& out, std::size_t i, bool flush) {
  std::size_t j = i + 2;
  std::size_t end = 0, used = 0;
  while (j < buf_.size()) {
    if (buf_[j] == '\x07') {
      end = j;
      used = j + 1 - i;
      break;
    }
    if (buf_[j] == '\x1b') {
      if (j + 1 >= buf_.size()) break;
      end = j;
      // An OSC ends at BEL or at ESC. When the ESC is part of ESC \, both bytes are consumed;
      // otherwise the OSC ends before that ESC, which is decoded afresh.
      used = (buf_[j + 1] == '\\' ? j + 2 : j) - i;
      break;
    }
    ++j;
  }
  if (used == 0) {
    // With no terminator yet, decoding waits; on a flush, the rest of the buffer is dropped.
    if (!flush) return 0;
    return buf_.size() - i;
  }
  std::string_view body(buf_.data() + i + 2, end - i - 2);
  // Only OSC 11 gives a message. "11;rgb:1e1e/1e1e/2e2e" gives r = g = 30 and b = 46. An
  // unparsable colour is consumed and emits nothing.
  if (body.starts_with("11;")) {
    BackgroundColorMsg bg;
    if (ParseColor(body.substr(3), bg)) out.push_back(bg);
  }
  return used;
}

}  // namespace zelk::tui
