// The terminal UI in a real terminal: a tmux server of the test's own (its
// socket in a temporary folder) runs the demo program in a pane; keys go in
// with send-keys and the screen comes back with capture-pane.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "testkit/temp_dir.h"
#include "testkit/wait.h"
#include "zelk_paths.h"

namespace zelk::tui {
namespace {

std::string Quote(const std::string& s) {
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
  explicit Tmux(const testkit::TempDir& dir) : dir_(dir), sock_(dir / "tmux-0.sock") {}
  ~Tmux() { (void)Run("kill-server"); }

  // Ends this server and moves to a socket of its own for the next one:
  // kill-server returns before the old server has gone, and a new server
  // started on the same socket meanwhile can be taken down with it.
  void Next() {
    (void)Run("kill-server");
    sock_ = dir_ / ("tmux-" + std::to_string(++generation_) + ".sock");
  }

  // Runs a tmux command; gives its output.
  std::string Run(const std::string& args, int* status = nullptr) const {
    std::string cmd = "tmux -S " + Quote(sock_) + " " + args + " 2>&1";
    FILE* f = ::popen(cmd.c_str(), "r");
    if (!f) return "";
    std::string out;
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
    int st = ::pclose(f);
    if (status) *status = st;
    return out;
  }
  // The visible pane; with `history` its scrollback too (tmux moves a
  // screen erased from its top into the scrollback).
  std::string Screen(bool history = false) const {
    return Run(history ? "capture-pane -p -S -200 -t t" : "capture-pane -p -t t");
  }

 private:
  const testkit::TempDir& dir_;
  std::string sock_;
  int generation_ = 0;
};

std::string Read(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class TmuxTest : public ::testing::Test {
 protected:
  // Starts the demo in a pane of 80 by 24 cells: the pane's shell saves the
  // terminal's settings before and after it, then waits (the pane stays as
  // it is) until the server ends, which ends the pane's processes.
  void Start(const std::string& what, const std::string& env = "") {
    std::string demo = std::string(ZELK_BINARY_DIR) + "/src/tui/tui_demo";
    std::string script = "stty -g > " + Quote(dir_ / "before") + "; " + env + " " + Quote(demo) + " " + what +
                         "; stty -g > " + Quote(dir_ / "after") + "; echo finished; exec sleep 300";
    int status = 0;
    std::string out = tmux_.Run("-f /dev/null new-session -d -s t -x 80 -y 24 " + Quote("sh -c " + Quote(script)) +
                                    " \\; set-option -g set-clipboard on",
                                &status);
    ASSERT_EQ(status, 0) << out;
  }
  void Keys(const std::string& keys) { (void)tmux_.Run("send-keys -t t " + keys); }
  ::testing::AssertionResult Shows(const std::string& text) {
    return testkit::WaitUntil([&] { return tmux_.Screen(true).find(text) != std::string::npos; },
                              "\"" + text + "\" on screen")
           << "\n"
           << tmux_.Screen(true);
  }

  testkit::TempDir dir_{"zelk-tui"};
  Tmux tmux_{dir_};
};

TEST_F(TmuxTest, PickerKeysAndQuitLeaveTheTerminalAsItWas) {
  for (std::string quit : {"q", "C-c"}) {
    SCOPED_TRACE(quit);
    Start("picker", "NO_COLOR=");
    ASSERT_TRUE(Shows("choose where wendle runs"));
    ASSERT_TRUE(Shows("▌ ○  Google Chrome"));
    Keys("Down");
    ASSERT_TRUE(Shows("▌ ○  Chromium"));
    Keys(quit);
    ASSERT_TRUE(Shows("finished"));
    std::string screen = tmux_.Screen();
    EXPECT_TRUE(screen.starts_with("exit 0 mode done\n")) << "the picker leaves an empty screen:\n" << screen;
    EXPECT_EQ(Read(dir_ / "before"), Read(dir_ / "after"));
    EXPECT_FALSE(Read(dir_ / "before").empty());
    tmux_.Next();
  }
}

TEST_F(TmuxTest, StartingARunShowsTheDashboardAndCtrlCEndsIt) {
  Start("picker", "NO_COLOR=1");
  ASSERT_TRUE(Shows("› ○  Google Chrome")) << "without colour the cursor row is marked with ›";
  Keys("Enter");
  ASSERT_TRUE(Shows("zelk · ◌ starting"));
  Keys("C-c");
  ASSERT_TRUE(Shows("finished"));
  std::string screen = tmux_.Screen();
  EXPECT_TRUE(screen.starts_with("zelk · ◌ starting\n")) << "the dashboard stays as the last screen:\n" << screen;
  // Its keys are gone with the UI: the last row stands right above what
  // the program printed after it.
  EXPECT_EQ(screen.find("q quit"), std::string::npos) << screen;
  EXPECT_NE(screen.find("○ morrik  disabled\nexit 0 mode done\n"), std::string::npos) << screen;
  EXPECT_EQ(Read(dir_ / "before"), Read(dir_ / "after"));
}

// However the window is resized, the screen then shows one whole frame:
// rows of an earlier frame that the terminal brings back as the window
// grows, or rewraps as it narrows, are not left standing above it.
TEST_F(TmuxTest, ResizingLeavesOneWholeFrame) {
  Start("picker", "NO_COLOR=1");
  ASSERT_TRUE(Shows("q quit"));
  auto count = [](const std::string& screen, const std::string& text) {
    int n = 0;
    for (std::size_t at = screen.find(text); at != std::string::npos; at = screen.find(text, at + 1)) ++n;
    return n;
  };
  struct Step {
    const char* resize;
    bool titled;  // the window is tall enough for the whole view
  };
  const Step steps[] = {{"-y 8", false}, {"-y 24", true}, {"-x 40", true}, {"-x 80", true}};
  for (const Step& step : steps) {
    (void)tmux_.Run(std::string("resize-window -t t ") + step.resize);
    std::string screen;
    bool whole = testkit::WaitUntil(
        [&] {
          screen = tmux_.Screen();
          std::string end = screen.substr(0, screen.find_last_not_of('\n') + 1);
          return count(screen, "choose where wendle runs") == (step.titled ? 1 : 0) && count(screen, "↑↓ move") == 1 &&
                 end.substr(end.rfind('\n') + 1).find("↑↓ move") != std::string::npos;
        },
        std::string("one whole frame after resize-window ") + step.resize);
    EXPECT_TRUE(whole) << "\n" << screen;
  }
  Keys("q");
  ASSERT_TRUE(Shows("finished"));
}

TEST_F(TmuxTest, ClipboardWriteReachesTheTerminal) {
  Start("keys");
  ASSERT_TRUE(Shows("key: none"));
  Keys("Up");
  ASSERT_TRUE(Shows("key: up"));
  Keys("y");
  ASSERT_TRUE(testkit::WaitUntil([&] { return tmux_.Run("show-buffer") == "copied by zelk"; }, "the clipboard buffer"))
      << tmux_.Run("show-buffer");
  Keys("q");
  ASSERT_TRUE(Shows("finished"));
  EXPECT_EQ(Read(dir_ / "before"), Read(dir_ / "after"));
}

}  // namespace
}  // namespace zelk::tui
