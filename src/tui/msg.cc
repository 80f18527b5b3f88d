/*
 * Key-name selection for key messages and the darkness test for background colours.
 */
#include "tui/msg.h"

#include <algorithm>

namespace zelk::tui {

std::string KeyMsg::String() const {
  if (paste || text.empty() || text == " ") return name;
  return text;
}

bool BackgroundColorMsg::Dark() const {
  // Grey 128,128,128 sums to 256, so it is not dark.
  int hi = std::max({r, g, b});
  int lo = std::min({r, g, b});
  // Lightness (hi + lo) / 2 / 255 < 0.5.
  return hi + lo < 255;
}

}  // namespace zelk::tui
