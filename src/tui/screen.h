// Inline drawing in the terminal's normal screen: the bytes that turn the
// lines drawn last into a new view, rewriting only the lines that changed.
//
// The drawn lines stay in the scrollback like any program's output; the
// cursor rests at the end of the last drawn line. Each line is cut to the
// terminal's width, so a long line never wraps and throws the count of
// drawn lines off; a view taller than the terminal keeps its last lines.
// After the window shrinks, the frame is drawn from the top of what the
// terminal still shows of the last one; the lines scrolled away stay in the
// scrollback.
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
  // not cut.
  std::string Frame(std::string_view view, int width, int height);
  // The next frame rewrites every line (after a resize).
  void Repaint() { repaint_ = true; }
  // The bytes that leave the drawn lines behind for good: the cursor moves
  // to the start of the line below them (nothing when none are drawn).
  std::string End();
  int Lines() const { return static_cast<int>(lines_.size()); }

 private:
  std::vector<std::string> lines_;
  bool repaint_ = false;
};

}  // namespace zelk::tui
