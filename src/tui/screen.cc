#include "tui/screen.h"

#include "tui/text.h"

namespace zelk::tui {

std::string Screen::Frame(std::string_view view, int width, int height) {
  std::vector<std::string> next;
  if (!view.empty()) {
    std::size_t start = 0;
    for (;;) {
      std::size_t nl = view.find('\n', start);
      if (nl == std::string_view::npos) {
        if (start < view.size()) next.emplace_back(view.substr(start));
        break;
      }
      next.emplace_back(view.substr(start, nl - start));
      start = nl + 1;
    }
  }
  for (std::string& line : next) {
    // A carriage return would move the cursor off the line's start.
    for (char& c : line) {
      if (c == '\r') c = ' ';
    }
    if (width > 0 && Width(line) > width) line = Truncate(line, width);
  }
  if (height > 0 && static_cast<int>(next.size()) > height) {
    next.erase(next.begin(), next.end() - height);
  }
  const bool resized = drawn_ && (width != width_ || height != height_);
  width_ = width;
  height_ = height;
  drawn_ = true;
  if (resized) {
    std::string out = "\x1b[H";
    for (std::size_t i = 0; i < next.size(); ++i) {
      if (i > 0) out += "\r\n";
      out += "\r";
      // Before the last line's text: with a line that fills the width the
      // cursor waits to wrap after it, and an erase there would take its
      // last character.
      if (i + 1 == next.size()) out += "\x1b[J";
      out += next[i];
      if (i + 1 < next.size() && (width <= 0 || Width(next[i]) < width)) out += "\x1b[K";
    }
    if (next.empty()) out += "\x1b[J";
    lines_ = std::move(next);
    repaint_ = false;
    return out;
  }
  if (!repaint_ && next == lines_) return "";

  // The window is the one the last lines were drawn in (a resize is drawn
  // above), so every one of them is on screen, the last at the cursor.
  const std::size_t old = lines_.size();
  std::string out;
  if (old > 1) out += "\x1b[" + std::to_string(old - 1) + "A";
  if (old > 0) out += "\r";
  for (std::size_t i = 0; i < next.size(); ++i) {
    if (i > 0) out += i < old ? "\x1b[B" : "\r\n";
    if (!repaint_ && i < old && lines_[i] == next[i]) continue;
    out += "\r";
    out += next[i];
    // A line that fills the width leaves the cursor waiting to wrap; an
    // erase there would take the last character.
    if (width <= 0 || Width(next[i]) < width) out += "\x1b[K";
  }
  if (next.empty() && old > 0) {
    out += "\x1b[J";
  } else if (next.size() < old) {
    // Rows of the old lines stand below the last one drawn, so the cursor
    // has a row to step down to (at the bottom row the step would not move
    // it, and the erase would take the last line drawn).
    out += "\x1b[B\r\x1b[J\x1b[A";
  }
  lines_ = std::move(next);
  repaint_ = false;
  return out;
}

std::string Screen::End() {
  if (lines_.empty()) return "";
  lines_.clear();
  return "\r\n";
}

}  // namespace zelk::tui
