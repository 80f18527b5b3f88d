// The default run in a terminal, driven as a person would in tmux: the
// picker with real browser discovery, the dashboard of a linked reference
// page, the capability editor relinking with new settings, the pairing
// view, and the terminal given back as it was on "q", Ctrl+C, a stop
// signal and a pairing session that fails.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testkit/free_port.h"
#include "testkit/local_addresses.h"
#include "testkit/page_server.h"
#include "testkit/processes.h"
#include "testkit/skip.h"
#include "testkit/tcp_servers.h"
#include "tui/testing/tmux.h"
#include "zelk_paths.h"

namespace zelk::cmd {
namespace {

using namespace std::chrono_literals;
using tui::testing::Tmux;

const std::string kZelk = std::string(ZELK_BINARY_DIR) + "/src/cmd/zelk/zelk_testing";
const std::string kPages = std::string(ZELK_SOURCE_DIR) + "/src/testpeer/page";
// A link over a launched browser takes seconds on a quiet machine; a busy
// one needs more.
constexpr auto kLinkWait = 120s;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class TUIRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto server = testkit::PageServer::Start(kPages);
    ASSERT_TRUE(server.ok()) << server.error();
    pages_ = std::move(*server);
    home_ = std::filesystem::temp_directory_path() / ("zelk-tui-" + std::to_string(::getpid()) + "-" +
                                                      ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(home_);
    std::filesystem::create_directories(home_);
  }
  void TearDown() override {
    tmux_.reset();
    for (pid_t pid : testkit::ProcessesMentioning(home_.string())) ::kill(pid, SIGKILL);
    std::filesystem::remove_all(home_);
  }

  std::string URL() {
    std::string allow;
    for (const std::string& a : testkit::LocalAddresses()) allow += (allow.empty() ? "" : ",") + a;
    return "http://127.0.0.1:" + std::to_string(pages_->Port()) + "/wendle.html?allow=" + allow;
  }

  std::vector<std::string> Env() {
    std::string h = home_.string();
    std::vector<std::string> env{"HOME=" + h, "XDG_CONFIG_HOME=" + h + "/config", "XDG_STATE_HOME=" + h + "/state",
                                 "XDG_DATA_HOME=" + h + "/data", "XDG_CACHE_HOME=" + h + "/cache",
                                 "XDG_RUNTIME_DIR=" + h + "/run", "ZELK_DISCOVERY=installed", "ZELK_NO_UPDATE_CHECK=1",
                                 "ZELK_NO_TELEMETRY=1", "ZELK_TEST_LOOPBACK_ONLY=1",
                                 // Opening the pairing URL opens nothing.
                                 "ZELK_OPEN_COMMAND=true", "NO_COLOR="};
    if (::geteuid() == 0) env.push_back("ZELK_TEST_BROWSER_ARGS=--no-sandbox");
    return env;
  }

  void Run(std::vector<std::string> args, std::vector<std::string> extraEnv = {}) {
    args.insert(args.begin(), kZelk);
    args_ = args;
    std::vector<std::string> env = Env();
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    tmux_ = Tmux::Start(args, env, home_.string());
    ASSERT_TRUE(tmux_) << "tmux did not start";
  }

  // The zelk process itself: its command line is the program and its
  // arguments, each ended by a NUL, where the shell and tmux that started
  // it name them only inside one longer argument.
  std::vector<pid_t> Zelk() {
    std::string cmdline;
    for (const auto& a : args_) cmdline += a + std::string(1, '\0');
    return testkit::ProcessesMentioning(cmdline);
  }

  // Moves the picker's cursor to the "Default browser" row (first when
  // nothing can host wendle, else ahead of the Electron tier; "▌" marks the
  // cursor in colour) and starts it.
  void StartDefaultBrowserRow() {
    ASSERT_TRUE(tmux_->WaitFor("Default browser", 60s));
    auto cursorLine = [&] {
      std::istringstream screen(tmux_->Screen());
      for (std::string line; std::getline(screen, line);) {
        if (line.starts_with("▌") || line.starts_with("› ")) return line;
      }
      return std::string();
    };
    ASSERT_TRUE(testkit::WaitUntil([&] { return !cursorLine().empty(); }, 30s, "a cursor row"));
    for (int i = 0; i < 30 && cursorLine().find("Default browser") == std::string::npos; ++i) {
      std::string was = cursorLine();
      ASSERT_TRUE(tmux_->Keys({"Down"}));
      (void)testkit::WaitUntil([&] { return cursorLine() != was; }, 5s, "the cursor to move");
    }
    ASSERT_NE(cursorLine().find("Default browser"), std::string::npos) << tmux_->Screen();
    ASSERT_TRUE(tmux_->Keys({"Enter"}));
    ASSERT_TRUE(tmux_->WaitFor("paired over loopback · no cdp"));
  }

  // The program ended with `code` and left the terminal's settings as they
  // were.
  void ExpectEnded(int code) {
    ASSERT_TRUE(tmux_->WaitFor("[exited " + std::to_string(code) + "]"));
    std::string before = ReadFile(home_.string() + "/stty-before");
    EXPECT_FALSE(before.empty());
    EXPECT_EQ(ReadFile(home_.string() + "/stty-after"), before);
  }

  std::unique_ptr<testkit::PageServer> pages_;
  std::filesystem::path home_;
  std::unique_ptr<Tmux> tmux_;
  std::vector<std::string> args_;
};

TEST_F(TUIRunTest, PickerStartsTheRunAndTheDashboardShowsTheLink) {
  ZELK_REQUIRE_CHROMIUM();
  Run({"--no-fallback", "--headless", "--no-kernel", "--page", URL()});
  ASSERT_TRUE(tmux_->WaitFor("Chromium", 60s));
  ASSERT_TRUE(tmux_->Keys({"Enter"}));
  ASSERT_TRUE(tmux_->WaitFor("● linked", kLinkWait));
  std::string screen = tmux_->Screen();
  EXPECT_NE(screen.find("launched · CDP :"), std::string::npos) << screen;
  EXPECT_NE(screen.find("linked with \"wendle test page\""), std::string::npos) << screen;
  EXPECT_NE(screen.find("c capabilities   m share a folder   q quit"), std::string::npos) << screen;
  ASSERT_TRUE(tmux_->Keys({"q"}));
  ExpectEnded(0);
}

TEST_F(TUIRunTest, TheEditorAddsAFolderAndRelinksWithNewSettings) {
  ZELK_REQUIRE_CHROMIUM();
  std::filesystem::create_directories(home_ / "papers");
  std::filesystem::create_directories(home_ / "notes");
  Run({"--no-fallback", "--headless", "--no-kernel", "--mount", (home_ / "papers").string(), "--page", URL()});
  ASSERT_TRUE(tmux_->WaitFor("Chromium", 60s));
  ASSERT_TRUE(tmux_->Keys({"Enter"}));
  ASSERT_TRUE(tmux_->WaitFor("● linked", kLinkWait));

  // "m" opens the editor with its new-folder input; tab completes.
  ASSERT_TRUE(tmux_->Keys({"m"}));
  ASSERT_TRUE(tmux_->WaitFor("share a folder: path[:name][:ro]"));
  ASSERT_TRUE(tmux_->Type(home_.string() + "/no"));
  ASSERT_TRUE(tmux_->Keys({"Tab"}));
  // The input shows the end of a long value.
  ASSERT_TRUE(tmux_->WaitFor("/notes/"));
  ASSERT_TRUE(tmux_->Type(":ro"));
  ASSERT_TRUE(tmux_->Keys({"Enter"}));
  ASSERT_TRUE(tmux_->WaitFor("1 change pending"));
  ASSERT_TRUE(tmux_->Keys({"s"}));
  // The reference page takes no mount pushes: the addition relinks.
  ASSERT_TRUE(tmux_->WaitFor("relinking wendle: + folder notes"));
  ASSERT_TRUE(tmux_->WaitFor("said bye to wendle to relink", kLinkWait));
  ASSERT_TRUE(tmux_->WaitFor("● linked", kLinkWait));
  EXPECT_TRUE(tmux_->WaitFor("notes ~/notes read-only"));

  // The shell switched on relinks too, and the next cycle offers it.
  ASSERT_TRUE(tmux_->Keys({"c"}));
  ASSERT_TRUE(tmux_->WaitFor("THIS MACHINE"));
  ASSERT_TRUE(tmux_->Keys({"Space", "s"}));
  ASSERT_TRUE(tmux_->WaitFor("relinking wendle: + shell"));
  ASSERT_TRUE(tmux_->WaitFor("ssh via", kLinkWait));
  ASSERT_TRUE(tmux_->WaitFor("● linked", kLinkWait));

  ASSERT_TRUE(tmux_->Keys({"C-c"}));
  ExpectEnded(0);
}

TEST_F(TUIRunTest, TheDefaultBrowserRowShowsThePairingView) {
  Run({"--headless", "--page", URL()});
  ASSERT_NO_FATAL_FAILURE(StartDefaultBrowserRow());
  ASSERT_TRUE(tmux_->WaitFor("pairing   http://127.0.0.1:", 60s));
  EXPECT_TRUE(tmux_->WaitFor("works once, for 10 minutes"));
  ASSERT_TRUE(tmux_->Keys({"y"}));
  ASSERT_TRUE(tmux_->WaitFor("copied the pairing URL"));
  ASSERT_TRUE(tmux_->Keys({"q"}));
  ExpectEnded(0);
}

// The dashboard's pairing session ends with the run: one stop signal ends
// both, cleanly, and a session that cannot start (its one port taken) ends
// the dashboard by itself.
TEST_F(TUIRunTest, TheDefaultBrowserRowEndsAtOneStopSignalOrItsFailure) {
  const struct {
    const char* name;
    bool portTaken;
    int code;
  } cases[] = {
      {"a stop signal while pairing", false, 0},
      {"a session that cannot listen", true, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int port = 0;
    int held = -1;
    if (c.portTaken) {
      auto listening = testkit::ListenLoopback(&port);
      ASSERT_TRUE(listening.ok()) << listening.error();
      held = *listening;
    } else {
      port = testkit::FreePort();
      ASSERT_NE(port, 0);
    }
    struct Close {
      int fd;
      ~Close() {
        if (fd >= 0) ::close(fd);
      }
    } close{held};
    const std::string ports = std::to_string(port) + "-" + std::to_string(port);
    Run({"--headless", "--page", URL()}, {"ZELK_LOOPBACK_PORTS=" + ports});
    ASSERT_NO_FATAL_FAILURE(StartDefaultBrowserRow());
    if (c.portTaken) {
      ASSERT_TRUE(tmux_->WaitFor("error: no free port in " + ports));
    } else {
      ASSERT_TRUE(tmux_->WaitFor("listening on 127.0.0.1:" + std::to_string(port) + " ", 60s));
      // A child it forks shows the same command line until it execs.
      std::vector<pid_t> zelk;
      ASSERT_TRUE(testkit::WaitUntil([&] { return (zelk = Zelk()).size() == 1; }, "one zelk process"));
      ASSERT_EQ(::kill(zelk[0], SIGTERM), 0);
    }
    ExpectEnded(c.code);
    tmux_.reset();
  }
}

TEST_F(TUIRunTest, QuittingThePickerGivesTheTerminalBack) {
  for (const char* key : {"q", "C-c"}) {
    Run({"--no-fallback", "--headless", "--page", URL()});
    ASSERT_TRUE(tmux_->WaitFor("quit", 60s));
    ASSERT_TRUE(tmux_->Keys({key}));
    ExpectEnded(0);
    tmux_.reset();
  }
}

}  // namespace
}  // namespace zelk::cmd
