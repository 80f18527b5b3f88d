// Styled terminal text: bold, faint, ANSI-numbered and RGB colours, one
// style laid over another, and terminal hyperlinks (OSC 8).
//
// A style renders text as SGR sequences around it; the empty style renders
// text unchanged, so a UI without colour builds every style empty.
//
// Thread-safety: values; pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zelk::tui {

// A colour: none, an ANSI colour number (0-255) or an RGB colour.
struct Color {
  enum class Kind : std::uint8_t { None, ANSI, RGB };
  Kind kind = Kind::None;
  std::uint8_t n = 0;  // ANSI number
  std::uint8_t r = 0, g = 0, b = 0;

  static Color ANSI(int n) { return Color{Kind::ANSI, static_cast<std::uint8_t>(n)}; }
  // "#rrggbb"; an unreadable text gives no colour.
  static Color Hex(std::string_view hex);
  bool IsSet() const { return kind != Kind::None; }
  friend bool operator==(const Color&, const Color&) = default;
};

struct Style {
  bool bold = false;
  bool faint = false;
  bool reverse = false;
  Color fg;
  Color bg;

  bool Empty() const { return !bold && !faint && !reverse && !fg.IsSet() && !bg.IsSet(); }
  // The text between this style's SGR sequence and a reset; each line of a
  // multi-line text on its own, so a line feed never carries a background
  // into the next line. The empty style gives the text unchanged.
  std::string Render(std::string_view text) const;
  // This style laid over `base`: this style's settings win; a colour this
  // style leaves unset comes from `base`; bold and faint add up.
  Style Over(const Style& base) const;

  friend bool operator==(const Style&, const Style&) = default;
};

// Whether output to `fd` may use colour: it is a terminal and NO_COLOR is
// unset or empty.
bool ColorAllowed(int fd);

// `text` as a terminal hyperlink to `url` (OSC 8). Control characters in
// the address are dropped, so it cannot end the sequence early.
std::string Hyperlink(std::string_view url, std::string_view text);

}  // namespace zelk::tui
