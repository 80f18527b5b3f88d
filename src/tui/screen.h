// Inline drawing in the terminal's normal screen: the bytes that turn the
// lines drawn last into a new view, rewriting only the lines that changed.
//
// The drawn lines stay in the scrollback like any program's output; the
// cursor rests at the end of the last drawn line. Each line is cut to the
// terminal's width, so a long line never wraps and throws the count of
// drawn lines off; a view taller than the terminal keeps its last lines.
// When the window's size changes, the frame is drawn afresh from the top of
// the screen, everything below it erased: where the last frame now stands
// cannot be told (a terminal may rewrap its lines to a new width, or bring
// rows it had scrolled away back from the scrollback as the window grows),
// and a frame drawn where it was thought to stand would leave rows of the
// old one above it. What the screen showed above the frame is drawn over;
// the scrollback keeps what it held.
//
// Thread-safety: none; one program owns a Screen.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zelk::tui {

class Screen {
 public:
  // The bytes that draw `view` (lines separated by line feeds; one final
  // line feed ends the last line) over what was drawn before; empty when
  // nothing changed. A width or height of 0 or less is unknown: lines are
  // not cut. A width or height other than the last frame's is a resize.
  std::string Frame(std::string_view view, int width, int height);
  // The next frame rewrites every line (after a resize).
  void Repaint() { repaint_ = true; }
  // The bytes that leave the drawn lines behind for good: the cursor moves
  // to the start of the line below them (nothing when none are drawn).
  std::string End();
  int Lines() const { return static_cast<int>(lines_.size()); }

 private:
  // The lines drawn last, cut to the window, and the window they were
  // drawn in.
  std::vector<std::string> lines_;
  int width_ = 0, height_ = 0;
  bool drawn_ = false;
  bool repaint_ = false;
};

}  // namespace zelk::tui
