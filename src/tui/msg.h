// The messages a UI model receives and the commands its Update returns.
//
// A message is any copyable value (std::any): the toolkit's own below, and
// whatever the program's tasks send. A model tests for the kinds it knows
// with std::any_cast and ignores the rest.
//
// Thread-safety: values.
#pragma once

#include <any>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "loop/task.h"

namespace zelk::tui {

using Msg = std::any;

// One key press. `text` is what the key produced (empty for keys that
// produce none); `name` is the keystroke's name: "up", "down", "left",
// "right", "enter", "esc", "space", "tab", "shift+tab", "backspace",
// "delete", "home", "end", "pgup", "pgdown", "ctrl+<letter>", "alt+<key>",
// the character itself for plain text, or "paste" for text pasted at once
// (bracketed paste), whose text has its control characters removed.
struct KeyMsg {
  std::string text;
  std::string name;
  bool paste = false;

  // The name a model matches keys by: the text when it is neither empty,
  // a single space nor pasted; else the keystroke's name. So a pasted "q"
  // is never the "q" key.
  std::string String() const;
  friend bool operator==(const KeyMsg&, const KeyMsg&) = default;
};

// The terminal's size in cells.
struct WindowSizeMsg {
  int width = 0;
  int height = 0;
  friend bool operator==(const WindowSizeMsg&, const WindowSizeMsg&) = default;
};

// The terminal's answer to the background-colour query.
struct BackgroundColorMsg {
  std::uint8_t r = 0, g = 0, b = 0;
  // The darkness test: the colour's lightness (HSL) is below one half.
  bool Dark() const;
};

// A command for the toolkit: at most one per Update (Batch joins several).
struct Cmd {
  enum class Kind : std::uint8_t {
    None,
    Timer,            // after `after`, `fire(now)` becomes a message
    Quit,             // end the program after drawing the current view
    QueryBackground,  // ask the terminal for its background colour (OSC 11)
    Clipboard,        // write `text` to the system clipboard (OSC 52)
    Batch,            // each of `batch`, in order
    Task,             // `task()` runs on the loop; the message it ends with
                      // is handed to the model (work that may wait)
  };
  Kind kind = Kind::None;
  std::chrono::nanoseconds after{0};
  std::function<Msg(std::chrono::system_clock::time_point)> fire;
  std::string text;
  std::vector<Cmd> batch;
  std::function<loop::Task<Msg>()> task;

  explicit operator bool() const { return kind != Kind::None; }

  static Cmd None() { return Cmd{}; }
  static Cmd Timer(std::chrono::nanoseconds after, std::function<Msg(std::chrono::system_clock::time_point)> fire) {
    return Cmd{Kind::Timer, after, std::move(fire), {}};
  }
  static Cmd Quit() { return Cmd{Kind::Quit}; }
  static Cmd QueryBackground() { return Cmd{Kind::QueryBackground}; }
  static Cmd Clipboard(std::string text) { return Cmd{Kind::Clipboard, {}, nullptr, std::move(text)}; }
  // The commands that are not None; one alone is itself.
  static Cmd Batch(std::vector<Cmd> cmds) {
    std::erase_if(cmds, [](const Cmd& c) { return !c; });
    if (cmds.empty()) return Cmd{};
    if (cmds.size() == 1) return std::move(cmds.front());
    Cmd c{Kind::Batch};
    c.batch = std::move(cmds);
    return c;
  }
  // The task must not wait without a deadline of its own; its message is
  // dropped once the program has ended.
  static Cmd Task(std::function<loop::Task<Msg>()> task) {
    Cmd c{Kind::Task};
    c.task = std::move(task);
    return c;
  }
};

}  // namespace zelk::tui
