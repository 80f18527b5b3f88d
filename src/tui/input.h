// A single-line text input: placeholder, character limit, width, focus with
// a blinking cursor, value and suggestions.
//
// Suggestions: of the offered `suggestions`, those that begin with the value
// (letters compared in any case) are its matches, and one of them is
// highlighted: "up" and "down" highlight the previous or next match (round
// the list), "tab" takes the highlighted one into the value. A highlight
// stays on its suggestion while it still matches; otherwise the first match
// is highlighted. With `showSuggestions`, the view shows the rest of the
// highlighted match after the value while the cursor stands at its end.
//
// The view never writes what would drive the terminal: control characters
// never enter the value, and bidirectional controls, which may (the value
// can be a real path), show as U+FFFD, as do those in a suggestion.
//
// A value type like the models that hold it: Update gives the next input
// and at most one command (the next blink). Blinks carry the input's id and
// a tag that every edit renews, so a blink timer left over from before an
// edit is ignored and only one blink chain runs at a time.
//
// Thread-safety: values; no shared state.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "tui/msg.h"
#include "tui/style.h"

namespace zelk::tui {

// The message of the cursor's blink timer.
struct BlinkMsg {
  int id = 0;
  int tag = 0;
};

class TextInput {
 public:
  static constexpr std::chrono::milliseconds kBlink{530};

  TextInput();

  std::string prompt = "> ";
  std::string placeholder;
  int charLimit = 0;  // 0: no limit
  int width = 0;      // cells of text shown; 0: all
  Style placeholderStyle{.faint = true};
  Style cursorStyle{.reverse = true};
  Style completionStyle{.faint = true};
  std::vector<std::string> suggestions;
  bool showSuggestions = false;

  // Sets `width` to `want`, or less on a line of `columns` cells (0:
  // unknown) that puts `indent` cells before the input, so that the prompt,
  // the text and the cursor all stay on screen; at least one cell.
  void Fit(int want, int columns, int indent);

  // Takes focus: the cursor shows and starts blinking; the command is the
  // first blink.
  Cmd Focus();
  void Blur();
  bool Focused() const { return focused_; }

  std::string Value() const;
  void SetValue(std::string_view value);
  int Position() const { return pos_; }
  void SetPosition(int pos);
  // The blink command for the current tag (what Focus returns).
  Cmd BlinkCmd() const;
  // The suggestions that match the value, in their order, and the
  // highlighted one ("" when none matches).
  std::vector<std::string> Matches() const;
  std::string Highlighted() const;

  // Keys edit the value while focused; BlinkMsg of this input toggles the
  // cursor. Other messages change nothing.
  std::pair<TextInput, Cmd> Update(const Msg& msg) const;
  // The value's window of `width` cells around the cursor; it costs time in
  // proportion to the value's length (the view is drawn on every blink).
  std::string View() const;
  // The characters the views of this input (and of the copies it was made
  // from) have measured; for tests of the view's cost.
  std::size_t Measured() const { return measured_; }

 private:
  void Insert(std::u32string_view text);
  bool Key(const KeyMsg& k);
  std::vector<std::u32string> MatchList() const;
  int HighlightIndex(const std::vector<std::u32string>& matches) const;

  int id_;
  int tag_ = 0;
  bool focused_ = false;
  bool cursorOn_ = true;
  std::u32string value_;
  int pos_ = 0;
  std::u32string highlight_;  // the highlighted suggestion, as decoded
  mutable std::size_t measured_ = 0;
};

}  // namespace zelk::tui
