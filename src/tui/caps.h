// The capability editor's state.
#pragma once

#include <string>

#include "tui/input.h"

namespace zelk::tui {

// Which value an editor input edits.
enum class capsInput { none, shell, kernel, folder };

struct capsEditor {
  std::string back;  // the mode to return to
  capsInput editing = capsInput::none;
  int index = -1;  // the folder edited; -1 for a new one
  TextInput input;

  bool inputOpen() const { return editing != capsInput::none; }
};

}  // namespace zelk::tui
