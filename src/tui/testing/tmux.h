// A program in a terminal for tests: a tmux server of the test's own
// (its socket named after the test process), one window of a fixed size,
// keys sent with send-keys and the screen read with capture-pane.
//
//   auto t = tui::testing::Tmux::Start({"sh", "-c", "..."}, env);
//   ASSERT_TRUE(t->WaitFor("looking for browsers"));
//   t->Keys({"Enter"});
//
// The window stays after its program ends, so a test can read the last
// screen. The server, and whatever still runs in it, is
// killed when the object goes.
//
// Thread-safety: one test thread.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "testkit/wait.h"

namespace zelk::tui::testing {

// `s` as one word for sh.
inline std::string ShellQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

class Tmux {
 public:
  // Starts `argv` with `env` (NAME=value entries added to the environment)
  // in a new window of `width` x `height` cells, through a shell that
  // records the terminal's settings (stty -g) before and after the program
  // in `dir`/stty-before and `dir`/stty-after, then prints
  // "[exited <code>]" and keeps the window open. Null when tmux cannot
  // start.
  static std::unique_ptr<Tmux> Start(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                                     const std::string& dir, int width = 120, int height = 50) {
    static std::atomic<int> seq{0};
    auto t = std::unique_ptr<Tmux>(new Tmux());
    t->socket_ = "zelk-test-" + std::to_string(::getpid()) + "-" + std::to_string(seq++);
    std::string cmd = "env";
    for (const auto& e : env) cmd += " " + ShellQuote(e);
    for (const auto& a : argv) cmd += " " + ShellQuote(a);
    std::string script = "stty -g > " + ShellQuote(dir + "/stty-before") + "; " + cmd + "; code=$?; stty -g > " +
                         ShellQuote(dir + "/stty-after") + "; echo \"[exited $code]\"; exec sleep 3600";
    std::string run = t->Tmux_() + " -f /dev/null new-session -d -x " + std::to_string(width) + " -y " +
                      std::to_string(height) + " " + ShellQuote("sh -c " + ShellQuote(script));
    if (!Sh(run)) return nullptr;
    return t;
  }

  ~Tmux() { (void)Sh(Tmux_() + " kill-server"); }
  Tmux(const Tmux&) = delete;
  Tmux& operator=(const Tmux&) = delete;

  // tmux key names ("Enter", "C-c", "Escape", "Space", "Down") or literal
  // text with `literal`.
  bool Keys(const std::vector<std::string>& keys, bool literal = false) {
    std::string cmd = Tmux_() + " send-keys -t 0" + (literal ? " -l" : "");
    for (const auto& k : keys) cmd += " " + ShellQuote(k);
    return Sh(cmd);
  }
  bool Type(const std::string& text) { return Keys({text}, true); }

  // The visible screen, lines without trailing spaces.
  std::string Screen() const { return Out(Tmux_() + " capture-pane -p -t 0"); }
  // The screen with its colours and attributes as escape sequences.
  std::string StyledScreen() const { return Out(Tmux_() + " capture-pane -p -e -t 0"); }
  // The tmux paste buffer (what a clipboard write put there).
  std::string Buffer() const { return Out(Tmux_() + " show-buffer 2>/dev/null"); }

  // Waits until the screen holds `text`.
  ::testing::AssertionResult WaitFor(std::string_view text,
                                     std::chrono::steady_clock::duration limit = testkit::kWait) {
    std::string last;
    auto r = testkit::WaitUntil(
        [&] {
          last = Screen();
          return last.find(text) != std::string::npos;
        },
        limit, std::string("the screen to show ") + std::string(text));
    if (!r) return r << "\nscreen:\n" << last;
    return r;
  }

 private:
  Tmux() = default;
  std::string Tmux_() const { return "tmux -L " + socket_; }

  static bool Sh(const std::string& cmd) {
    int rc = std::system((cmd + " >/dev/null 2>&1").c_str());
    return rc != -1 && WIFEXITED(rc) && WEXITSTATUS(rc) == 0;
  }
  static std::string Out(const std::string& cmd) {
    std::string out;
    FILE* f = ::popen(cmd.c_str(), "r");
    if (!f) return out;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    ::pclose(f);
    return out;
  }

  std::string socket_;
};

}  // namespace zelk::tui::testing
