/*
 * Puts the input terminal into raw mode and keeps its earlier settings in the file-scope `saved`,
 * so RestoreNow can restore them from atexit or a fatal-signal handler. Take saves and changes the
 * settings, registers RestoreNow with atexit once, installs the handlers and only then arms
 * `saved`. Give disarms, restores and removes the handlers. Whichever path first exchanges `armed`
 * from true to false does the restoring, so it happens at most once per Take.
 */
#include "tui/terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>

namespace zelk::tui {

namespace {

// The state RestoreNow reads. `armed` is set last when taking and cleared
// first when restoring, so a handler never reads half-written settings.
struct Saved {
  std::atomic<bool> armed{false};
  int in = -1;
  int out = -1;
  bool hasTermios = false;
  termios settings{};
};
Saved saved;

constexpr int kFatal[] = {SIGQUIT, SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
// previous[i] holds the action that was replaced for kFatal[i].
struct sigaction previous[sizeof kFatal / sizeof kFatal[0]];

void OnFatal(int sig) {
  RestoreNow();
  // The handler that was there before (often the default action) takes the
  // signal as if this one had never been installed.
  for (std::size_t i = 0; i < sizeof kFatal / sizeof kFatal[0]; ++i) {
    if (kFatal[i] == sig) ::sigaction(sig, &previous[i], nullptr);
  }
  ::raise(sig);
}

void InstallHandlers() {
  struct sigaction sa {};
  sa.sa_handler = OnFatal;
  sigemptyset(&sa.sa_mask);
  // SA_NODEFER lets the raise inside OnFatal be delivered at once instead of after the handler
  // returns.
  sa.sa_flags = SA_RESETHAND | SA_NODEFER;
  for (std::size_t i = 0; i < sizeof kFatal / sizeof kFatal[0]; ++i) ::sigaction(kFatal[i], &sa, &previous[i]);
}

void RemoveHandlers() {
  for (std::size_t i = 0; i < sizeof kFatal / sizeof kFatal[0]; ++i) ::sigaction(kFatal[i], &previous[i], nullptr);
}

std::once_flag atExit;

}  // namespace

void RestoreNow() {
  // Only the first caller after Take gets true and goes on.
  if (!saved.armed.exchange(false)) return;
  if (saved.hasTermios) ::tcsetattr(saved.in, TCSANOW, &saved.settings);
  if (saved.out >= 0) {
    pollfd p{saved.out, POLLOUT, 0};
    // The zero timeout keeps a signal handler from blocking; when the output is full, the mode
    // bytes are skipped.
    if (::poll(&p, 1, 0) == 1 && (p.revents & POLLOUT) != 0) {
      // The trailing NUL is left out.
      ssize_t n = ::write(saved.out, kRestoreModes, sizeof kRestoreModes - 1);
      (void)n;
    }
  }
}

base::Error Terminal::Take(int in, int out) {
  // Checking `armed` also refuses a second Terminal object while another holds the terminal.
  if (taken_ || saved.armed.load()) return base::Error::New("tui: the terminal is already in use");
  saved.in = in;
  saved.out = out;
  saved.hasTermios = ::tcgetattr(in, &saved.settings) == 0;
  if (saved.hasTermios) {
    termios raw = saved.settings;
    raw.c_iflag &= ~static_cast<tcflag_t>(IXON | ICRNL | INLCR | IGNCR | ISTRIP | BRKINT);
    raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ICANON | ISIG | IEXTEN);
    // VMIN 1 and VTIME 0 make a read wait for at least one byte, with no timer.
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    if (::tcsetattr(in, TCSANOW, &raw) != 0) return base::FromErrno(errno, "tui: set the terminal's mode");
  }
  // Registered once per process; once Give has disarmed, a later RestoreNow does nothing.
  std::call_once(atExit, [] { std::atexit(RestoreNow); });
  InstallHandlers();
  saved.armed.store(true);
  taken_ = true;
  return {};
}

void Terminal::Give() {
  if (!taken_) return;
  taken_ = false;
  // Writes no mode bytes; the caller sends kRestoreModes.
  if (saved.armed.exchange(false) && saved.hasTermios) ::tcsetattr(saved.in, TCSANOW, &saved.settings);
  RemoveHandlers();
}

}  // namespace zelk::tui
