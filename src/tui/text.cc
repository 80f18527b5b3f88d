#include "tui/text.h"

#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <memory>
#include <optional>
#include <vector>

namespace zelk::tui {

namespace {

// One piece of a terminal text: an escape sequence or a run of text.
struct Piece {
  std::string_view bytes;
  bool escape = false;
};

// The length of the escape sequence that starts at s[0] == ESC, or of the
// C1 control string starting with an 8-bit introducer; an unfinished one
// runs to the end of the text.
std::size_t EscapeLen(std::string_view s) {
  if (s.size() < 2) return s.size();
  unsigned char k = static_cast<unsigned char>(s[1]);
  if (k == '[') {
    // CSI: parameters and intermediates, then one final byte 0x40-0x7e.
    for (std::size_t i = 2; i < s.size(); ++i) {
      unsigned char c = static_cast<unsigned char>(s[i]);
      if (c >= 0x40 && c <= 0x7e) return i + 1;
      if (c < 0x20 || c > 0x3f) return i;  // not part of a CSI: end before it
    }
    return s.size();
  }
  if (k == ']' || k == 'P' || k == 'X' || k == '^' || k == '_') {
    // A string: ends with BEL (OSC only in practice) or ST (ESC \).
    for (std::size_t i = 2; i < s.size(); ++i) {
      unsigned char c = static_cast<unsigned char>(s[i]);
      if (c == 0x07) return i + 1;
      if (c == 0x1b) return (i + 1 < s.size() && s[i + 1] == '\\') ? i + 2 : i;
    }
    return s.size();
  }
  // Intermediates (0x20-0x2f) then a final byte.
  std::size_t i = 1;
  while (i < s.size() && static_cast<unsigned char>(s[i]) >= 0x20 && static_cast<unsigned char>(s[i]) <= 0x2f) ++i;
  if (i < s.size()) return i + 1;
  return s.size();
}

std::vector<Piece> Split(std::string_view s) {
  std::vector<Piece> out;
  std::size_t start = 0, i = 0;
  while (i < s.size()) {
    if (s[i] == '\x1b') {
      if (i > start) out.push_back({s.substr(start, i - start), false});
      std::size_t n = EscapeLen(s.substr(i));
      out.push_back({s.substr(i, n), true});
      i += n;
      start = i;
    } else {
      ++i;
    }
  }
  if (start < s.size()) out.push_back({s.substr(start), false});
  return out;
}

bool ZeroWidth(UChar32 c) {
  if (c == 0x200b || c == 0x200c || c == 0x200d || c == 0x2060 || c == 0xfeff) return true;
  int8_t t = u_charType(c);
  return t == U_NON_SPACING_MARK || t == U_ENCLOSING_MARK || t == U_FORMAT_CHAR || t == U_CONTROL_CHAR;
}

bool Wide(UChar32 c) {
  int w = u_getIntPropertyValue(c, UCHAR_EAST_ASIAN_WIDTH);
  if (w == U_EA_WIDE || w == U_EA_FULLWIDTH) return true;
  return u_hasBinaryProperty(c, UCHAR_EMOJI_PRESENTATION);
}

// The width of one grapheme cluster given as code points.
int ClusterWidth(const icu::UnicodeString& cluster) {
  int w = 0;
  bool any = false;
  for (int32_t i = 0; i < cluster.length();) {
    UChar32 c = cluster.char32At(i);
    i += U16_LENGTH(c);
    if (c == 0xfe0f && any) {
      w = 2;  // emoji presentation selector
      continue;
    }
    if (ZeroWidth(c)) continue;
    if (!any) {
      any = true;
      w = Wide(c) ? 2 : 1;
    }
  }
  return w;
}

bool Ascii(std::string_view s) {
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    if (u >= 0x80) return false;
  }
  return true;
}

// Calls fn(bytes, width) for each grapheme cluster of a text run; stops
// when fn returns false.
template <class Fn>
void Clusters(std::string_view run, Fn&& fn) {
  if (Ascii(run)) {
    for (std::size_t i = 0; i < run.size(); ++i) {
      auto u = static_cast<unsigned char>(run[i]);
      int w = (u < 0x20 || u == 0x7f) ? 0 : 1;
      if (!fn(run.substr(i, 1), w)) return;
    }
    return;
  }
  thread_local std::unique_ptr<icu::BreakIterator> it;
  UErrorCode status = U_ZERO_ERROR;
  if (!it) it.reset(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(run.data(), static_cast<int32_t>(run.size())));
  if (!it || U_FAILURE(status)) {
    // No break iterator: one cluster per code point.
    for (int32_t i = 0; i < u.length();) {
      UChar32 c = u.char32At(i);
      int32_t n = U16_LENGTH(c);
      std::string bytes;
      icu::UnicodeString(u, i, n).toUTF8String(bytes);
      if (!fn(std::string_view(bytes), ZeroWidth(c) ? 0 : (Wide(c) ? 2 : 1))) return;
      i += n;
    }
    return;
  }
  it->setText(u);
  // Map UTF-16 offsets back to the bytes of `run` by re-encoding each
  // cluster (the conversion replaced invalid bytes, so byte offsets in the
  // original may differ; the re-encoded cluster is what is drawn).
  int32_t start = it->first();
  for (int32_t end = it->next(); end != icu::BreakIterator::DONE; start = end, end = it->next()) {
    icu::UnicodeString cluster(u, start, end - start);
    std::string bytes;
    cluster.toUTF8String(bytes);
    if (!fn(std::string_view(bytes), ClusterWidth(cluster))) return;
  }
}

}  // namespace

int Width(std::string_view text) {
  int w = 0;
  for (const Piece& p : Split(text)) {
    if (p.escape) continue;
    Clusters(p.bytes, [&](std::string_view, int cw) {
      w += cw;
      return true;
    });
  }
  return w;
}

std::vector<int> CodePointCells(std::string_view text) {
  std::vector<int> out;
  out.reserve(text.size());
  Clusters(text, [&](std::string_view bytes, int cw) {
    bool first = true;
    for (char c : bytes) {
      if ((static_cast<unsigned char>(c) & 0xc0) == 0x80) continue;  // a continuation byte
      out.push_back(first ? cw : 0);
      first = false;
    }
    return true;
  });
  return out;
}

std::string Truncate(std::string_view text, int width) {
  std::string out;
  int w = 0;
  bool styled = false, linked = false, cut = false;
  for (const Piece& p : Split(text)) {
    if (cut) break;
    if (p.escape) {
      out += p.bytes;
      if (p.bytes.starts_with("\x1b[") && p.bytes.ends_with("m")) styled = p.bytes != "\x1b[0m" && p.bytes != "\x1b[m";
      if (p.bytes.starts_with("\x1b]8;")) linked = !(p.bytes == "\x1b]8;;\x1b\\" || p.bytes == "\x1b]8;;\x07");
      continue;
    }
    Clusters(p.bytes, [&](std::string_view bytes, int cw) {
      if (w + cw > width) {
        cut = true;
        return false;
      }
      w += cw;
      out += bytes;
      return true;
    });
  }
  if (cut) {
    if (styled) out += "\x1b[0m";
    if (linked) out += "\x1b]8;;\x1b\\";
  }
  return out;
}

std::string StripEscapes(std::string_view text) {
  std::string out;
  for (const Piece& p : Split(text)) {
    if (!p.escape) out += p.bytes;
  }
  return out;
}

std::string Clean(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  int32_t len = static_cast<int32_t>(text.size());
  int32_t i = 0;
  while (i < len) {
    if (s[i] == 0x1b) {
      i += static_cast<int32_t>(EscapeLen(text.substr(static_cast<std::size_t>(i))));
      continue;
    }
    int32_t at = i;
    UChar32 c;
    U8_NEXT(s, i, len, c);
    if (c < 0) continue;  // not valid UTF-8
    if (c == '\n' || c == '\r' || c == '\t') {
      out += ' ';
      continue;
    }
    if (c < 0x20 || c == 0x7f) continue;
    if (c >= 0x80 && c <= 0x9f) {
      // A C1 introducer of a string (DCS, SOS, OSC, PM, APC) swallows the
      // string up to its terminator, as the terminal would.
      if (c == 0x90 || c == 0x98 || c == 0x9d || c == 0x9e || c == 0x9f) {
        while (i < len) {
          int32_t j = i;
          UChar32 d;
          U8_NEXT(s, j, len, d);
          i = j;
          if (d == 0x07 || d == 0x9c) break;
          if (d == 0x1b) {
            if (i < len && s[i] == '\\') ++i;
            break;
          }
        }
      } else if (c == 0x9b) {
        // CSI: up to its final byte.
        while (i < len) {
          uint8_t b = s[i++];
          if (b >= 0x40 && b <= 0x7e) break;
        }
      }
      continue;
    }
    if ((c >= 0x202a && c <= 0x202e) || (c >= 0x2066 && c <= 0x2069)) continue;
    out.append(text.substr(static_cast<std::size_t>(at), static_cast<std::size_t>(i - at)));
  }
  return out;
}

}  // namespace zelk::tui
