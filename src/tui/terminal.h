// The terminal's mode while a UI runs, and its restoration.
//
// Taking the terminal saves its settings, turns off line editing, echo,
// the keys that raise signals and flow control (Ctrl+C then reaches the UI
// as a key), hides the cursor and turns on bracketed paste. Giving it back
// undoes all of it. Until then the saved state is also kept where
// RestoreNow can reach it without locks or allocation, so every way out of
// the process restores the terminal: the normal end, exit(), a fatal
// signal (the handlers restore, then let the signal take its course), and
// the stop limit's _exit, which calls RestoreNow itself.
//
// One terminal is taken at a time per process.
//
// Thread-safety: Take and Give from one thread; RestoreNow from any
// thread and from signal handlers.
#pragma once

#include <termios.h>

#include "base/error.h"

namespace zelk::tui {

// The bytes that set up and put back the terminal's screen modes.
inline constexpr char kSetupModes[] = "\x1b[?25l\x1b[?2004h";
inline constexpr char kRestoreModes[] = "\x1b[?2004l\x1b[?25h";

class Terminal {
 public:
  // `in` is the terminal read for keys (its settings are changed; a
  // descriptor that is not a terminal is left as it is); `out` is where the
  // restore bytes go from RestoreNow. Neither is closed here. Fails when
  // another terminal is taken.
  base::Error Take(int in, int out);
  // Restores the saved settings (at once, not after the output drains);
  // nothing when not taken. The caller writes kRestoreModes itself,
  // ordered after its last frame.
  void Give();
  bool Taken() const { return taken_; }
  ~Terminal() { Give(); }

 private:
  bool taken_ = false;
};

// Restores the terminal taken by this process, if any, with only calls safe
// in a signal handler: its settings, then kRestoreModes written to its
// output when that takes them without waiting. Later calls do nothing.
void RestoreNow();

}  // namespace zelk::tui
