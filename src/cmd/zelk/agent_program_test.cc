// The agent verbs as a process, before any browser is involved: an
// interrupt while the prompt is read, or while the DevTools endpoint is
// dialled, ends the verb at once with the code an interrupt has for it.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "testkit/tcp_servers.h"
#include "testkit/temp_dir.h"
#include "testkit/wait.h"
#include "testpeer/process.h"
#include "zelk_paths.h"

namespace zelk::cmd {
namespace {

using namespace std::chrono_literals;

const std::string kZelk = std::string(ZELK_BINARY_DIR) + "/src/cmd/zelk/zelk_testing";
// Well inside the 30 s after which a stuck process gives up by itself (with
// status 1): an interrupt that is heard ends the verb long before.
constexpr auto kPromptly = 20s;

// Whether a descriptor of process `pid` is `target` (a path, or a kind such
// as "anon_inode:[signalfd]").
bool HasOpen(pid_t pid, const std::string& target) {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code lec;
    if (std::filesystem::read_symlink(e.path(), lec).string() == target) return true;
  }
  return false;
}

class AgentProgramTest : public ::testing::Test {
 protected:
  std::vector<std::string> Env() const {
    return {"HOME=" + dir_ / "home", "XDG_CONFIG_HOME=" + dir_ / "config", "XDG_CACHE_HOME=" + dir_ / "cache",
            "ZELK_NO_TELEMETRY=1", "ZELK_NO_UPDATE_CHECK=1"};
  }
  testkit::TempDir dir_{"zelk-agent-program"};
};

TEST_F(AgentProgramTest, AnInterruptWhileThePromptIsReadEndsAtOnce) {
  const std::string fifo = dir_ / "prompt.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Standard input is a pipe the test never writes to; the FIFO has no
  // writer at all.
  struct Case {
    std::string source;
    std::string waitsOn;  // what it has open while it waits, besides its signals
  } cases[] = {{"-", ""}, {"@-", ""}, {"@" + fifo, fifo}};
  for (const auto& c : cases) {
    auto p = testpeer::ZelkProcess::Start(kZelk, {"prompt", "--cdp", "127.0.0.1:9", c.source}, Env());
    ASSERT_TRUE(p.ok()) << p.error();
    const pid_t pid = (*p)->pid();
    ASSERT_TRUE(testkit::WaitUntil(
        [&] { return HasOpen(pid, "anon_inode:[signalfd]") && (c.waitsOn.empty() || HasOpen(pid, c.waitsOn)); },
        "the prompt to wait for its text"))
        << c.source;
    (*p)->Kill(SIGINT);
    auto code = (*p)->Wait(kPromptly);
    ASSERT_TRUE(code.ok()) << c.source << ": " << code.error() << "\n" << (*p)->Stderr();
    EXPECT_EQ(*code, 130) << c.source << "\n" << (*p)->Stderr();
    EXPECT_EQ((*p)->Stderr(), "") << c.source;
  }
}

TEST_F(AgentProgramTest, AnInterruptWhileTheDevToolsEndpointIsDialledEndsWithTheVerbsCode) {
  // An endpoint that takes the connection and never answers: the dial
  // would wait its 10 s.
  auto endpoint = testkit::HoldServer::Start();
  ASSERT_TRUE(endpoint.ok()) << endpoint.error();
  const std::string port = std::to_string((*endpoint)->port());
  struct Case {
    std::vector<std::string> words;  // the verb, then its words after --cdp
    int code;
  } cases[] = {
      {{"prompt", "hi"}, 130},    {{"wait"}, 130}, {{"abort"}, 130}, {{"agents"}, 130},
      {{"agents", "--watch"}, 0}, {{"watch"}, 0},
  };
  for (const auto& c : cases) {
    std::string label = ::testing::PrintToString(c.words);
    ASSERT_TRUE(testkit::WaitUntil([&] { return (*endpoint)->held() == 0; }, "the last case's connection to close"));
    std::vector<std::string> args{c.words[0], "--cdp", port};
    args.insert(args.end(), c.words.begin() + 1, c.words.end());
    auto p = testpeer::ZelkProcess::Start(kZelk, args, Env());
    ASSERT_TRUE(p.ok()) << p.error();
    ASSERT_TRUE(testkit::WaitUntil([&] { return (*endpoint)->held() > 0; }, "the dial to reach the endpoint")) << label;
    (*p)->Kill(SIGINT);
    auto code = (*p)->Wait(kPromptly);
    ASSERT_TRUE(code.ok()) << label << ": " << code.error();
    EXPECT_EQ(*code, c.code) << label << "\n" << (*p)->Stderr();
    EXPECT_EQ((*p)->Stderr().find("context canceled"), std::string::npos) << label << "\n" << (*p)->Stderr();
  }
}

}  // namespace
}  // namespace zelk::cmd
