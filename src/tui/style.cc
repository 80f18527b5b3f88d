/*
 * Turns Style values into terminal SGR escape sequences and wraps text in OSC 8 hyperlinks. Render
 * collects the bold, faint and reverse codes, then lets AppendColor add each set colour, and wraps
 * every non-empty line in that sequence and a reset. Color::Hex parses "#rrggbb" digit by digit,
 * and Over merges two styles field by field.
 */
#include "tui/style.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cstdlib>

namespace zelk::tui {

namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void AppendColor(std::string& out, const Color& c, bool background) {
  // The separator goes in only after an earlier code, so bold with red foreground gives "1;31".
  if (!out.empty()) out += ';';
  switch (c.kind) {
    case Color::Kind::None:
      break;
    case Color::Kind::ANSI:
      // Numbers 0-7 use the basic codes (3 gives 33 or 43), 8-15 the bright ones (12 gives 94 or
      // 104), and the rest "38;5;n" or "48;5;n".
      if (c.n < 8) {
        out += std::to_string((background ? 40 : 30) + c.n);
      } else if (c.n < 16) {
        out += std::to_string((background ? 100 : 90) + c.n - 8);
      } else {
        out += fmt::format("{};5;{}", background ? 48 : 38, c.n);
      }
      break;
    case Color::Kind::RGB:
      out += fmt::format("{};2;{};{};{}", background ? 48 : 38, c.r, c.g, c.b);
      break;
  }
}

}  // namespace

Color Color::Hex(std::string_view hex) {
  if (hex.size() != 7 || hex[0] != '#') return Color{};
  int v[6];
  for (int i = 0; i < 6; ++i) {
    v[i] = HexDigit(hex[i + 1]);
    if (v[i] < 0) return Color{};
  }
  Color c;
  c.kind = Kind::RGB;
  // Each pair of digits is one byte: "#1a2b3c" gives r = 1*16+10 = 26.
  c.r = static_cast<std::uint8_t>(v[0] * 16 + v[1]);
  c.g = static_cast<std::uint8_t>(v[2] * 16 + v[3]);
  c.b = static_cast<std::uint8_t>(v[4] * 16 + v[5]);
  return c;
}

std::string Style::Render(std::string_view text) const {
  // Adds no escape bytes at all, so colourless output stays plain text.
  if (Empty()) return std::string(text);
  std::string codes;
  if (bold) codes += "1";
  if (faint) codes += codes.empty() ? "2" : ";2";
  if (reverse) codes += codes.empty() ? "7" : ";7";
  if (fg.IsSet()) AppendColor(codes, fg, false);
  if (bg.IsSet()) AppendColor(codes, bg, true);
  const std::string open = "\x1b[" + codes + "m";
  std::string out;
  std::size_t start = 0;
  for (;;) {
    std::size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    // Empty lines get no open-and-reset pair.
    if (!line.empty()) {
      out += open;
      out += line;
      out += "\x1b[0m";
    }
    if (nl == std::string_view::npos) break;
    // The line feed sits between two resets, outside any styled span.
    out += '\n';
    start = nl + 1;
  }
  return out;
}

Style Style::Over(const Style& base) const {
  Style s = *this;
  // The flags are ORed, so an overlay cannot clear a flag the base sets.
  s.bold = bold || base.bold;
  s.faint = faint || base.faint;
  s.reverse = reverse || base.reverse;
  if (!s.fg.IsSet()) s.fg = base.fg;
  if (!s.bg.IsSet()) s.bg = base.bg;
  return s;
}

bool ColorAllowed(int fd) {
  const char* no = std::getenv("NO_COLOR");
  return ::isatty(fd) == 1 && (no == nullptr || *no == '\0');
}

std::string Hyperlink(std::string_view url, std::string_view text) {
  std::string clean;
  for (std::size_t i = 0; i < url.size(); ++i) {
    auto u = static_cast<unsigned char>(url[i]);
    // Drops C0 controls and DEL, among them ESC and BEL, which could end the OSC string.
    if (u < 0x20 || u == 0x7f) continue;
    // C1 controls, U+0080 to U+009F (ST among them), in UTF-8.
    if (u == 0xc2 && i + 1 < url.size() && static_cast<unsigned char>(url[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(url[i + 1]) <= 0x9f) {
      // Skips the second byte too, so the whole two-byte C1 character goes.
      ++i;
      continue;
    }
    clean += url[i];
  }
  // The closing OSC 8 with an empty address ends the link after `text`.
  return "\x1b]8;;" + clean + "\x1b\\" + std::string(text) + "\x1b]8;;\x1b\\";
}

}  // namespace zelk::tui
