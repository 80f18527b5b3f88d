// The program as a child process: stopped by signals (each of interrupt,
// terminate and hang-up ends a run cleanly with exit code 0, and signals
// that follow the first one while it shuts down change nothing), and the
// browsers command with its real discovery confined to nothing. Also the
// shipped file itself: it knows none of the tests' knobs.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "browser/hung_fixture_test.h"
#include "testkit/page_server.h"
#include "testkit/temp_dir.h"
#include "testkit/wait.h"

namespace {

struct Child {
  pid_t pid = -1;
  int in = -1;   // its standard input, kept open: the run waits on it
  int out = -1;  // its standard output: its hello waits there unread
  int err = -1;  // its standard error
};

Child StartAttach() {
  int in[2], out[2], err[2];
  EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    // The child starts with nothing blocked, as from a shell.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execl(ZELK_BINARY, ZELK_BINARY, "attach", "--signal", "stdio", "--no-kernel", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  return {pid, in[1], out[0], err[0]};
}

// Reads standard error until `want` shows up (or the shared deadline passes).
bool WaitFor(int fd, const std::string& want, std::string& seen) {
  auto deadline = std::chrono::steady_clock::now() + zelk::testkit::kWait;
  while (seen.find(want) == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[512];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    seen.append(buf, static_cast<size_t>(n));
  }
  return true;
}

// The exit status, or -1 when it did not end in time (the child is then
// killed and reaped).
int Reap(pid_t pid) {
  int status = 0;
  if (zelk::testkit::WaitUntil([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, "zelk to end")) return status;
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  return -1;
}

TEST(ProgramTest, EachStopSignalEndsTheRunCleanly) {
  struct Case {
    std::vector<int> signals;
  } cases[] = {
      {{SIGINT}}, {{SIGTERM}}, {{SIGHUP}}, {{SIGINT, SIGINT}}, {{SIGTERM, SIGHUP, SIGINT, SIGTERM}},
  };
  for (const auto& c : cases) {
    std::string label;
    for (int s : c.signals) label += std::string(strsignal(s)) + " ";
    Child child = StartAttach();
    ASSERT_GT(child.pid, 0);
    std::string seen;
    ASSERT_TRUE(WaitFor(child.err, "setup messages on stdin and stdout", seen)) << label << seen;
    for (int s : c.signals) ::kill(child.pid, s);
    int status = Reap(child.pid);
    ASSERT_NE(status, -1) << label << ": did not end";
    EXPECT_TRUE(WIFEXITED(status)) << label << ": killed by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    if (WIFEXITED(status)) {
      EXPECT_EQ(WEXITSTATUS(status), 0) << label;
    }
    for (int fd : {child.in, child.out, child.err}) ::close(fd);
  }
}

struct Run {
  int status = -1;
  std::string out, err;
};

// Runs the program with `env` added to the environment; output read to the
// end.
Run RunProgram(std::vector<std::string> args, std::vector<std::string> env) {
  int out[2], err[2];
  EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    for (auto& e : env) ::putenv(e.data());
    std::vector<char*> argv{const_cast<char*>(ZELK_BINARY)};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(ZELK_BINARY, argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  Run r;
  for (auto [fd, text] : {std::pair{out[0], &r.out}, std::pair{err[0], &r.err}}) {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) text->append(buf, static_cast<size_t>(n));
    ::close(fd);
  }
  r.status = Reap(pid);
  return r;
}

TEST(ProgramTest, BrowsersWithNothingToFind) {
  // Discovery confined to the user's own --cdp addresses.
  std::vector<std::string> env{"ZELK_DISCOVERY=none"};
  auto plain = RunProgram({"browsers", "--cdp", "127.0.0.1:1"}, env);
  ASSERT_TRUE(WIFEXITED(plain.status));
  EXPECT_EQ(WEXITSTATUS(plain.status), 0) << "discovery errors are reported, not fatal";
  EXPECT_EQ(plain.out, "no browsers found\n");
  EXPECT_EQ(plain.err.rfind("zelk browsers: http://127.0.0.1:1: ", 0), 0u) << plain.err;

  auto js = RunProgram({"browsers", "--json"}, env);
  ASSERT_TRUE(WIFEXITED(js.status));
  EXPECT_EQ(WEXITSTATUS(js.status), 0);
  EXPECT_EQ(js.out.rfind("{\n  \"schema\": 1,\n  \"minChromium\": ", 0), 0u) << js.out;
  EXPECT_TRUE(js.out.ends_with("  \"entries\": []\n}\n")) << js.out;
}

// Another account's processes whose command lines never answer (each
// holds its memory map's lock over a read of a mount that never answers)
// beside the user's own browser: the browsers command lists the browser,
// says once that it could not read them, and ends.
TEST(ProgramTest, BrowsersBesideAnotherAccountsStuckProcesses) {
  std::string why;
  auto hung = zelk::browser::testing::HungProcesses::Make(40, why);
  if (hung == nullptr) GTEST_SKIP() << why;
  zelk::testkit::TempDir files("zelk-endpoint");
  std::filesystem::create_directories(files / "json");
  auto server = zelk::testkit::PageServer::Start(files.path());
  ASSERT_TRUE(server.ok()) << server.error();
  const std::string port = std::to_string((*server)->Port());
  std::ofstream(files / "json/version") << R"({"Browser":"Chrome/130.0.0.0","User-Agent":"Mozilla/5.0 Chrome/130.0.0.0",)"
                                        << R"("webSocketDebuggerUrl":"ws://127.0.0.1:)" << port
                                        << R"(/devtools/browser/OWN"})";
  std::ofstream(files / "json/list") << "[]";
  zelk::browser::testing::Reaped own{
      zelk::browser::testing::Spawn({ZELK_STAND_IN, "--remote-debugging-port=" + port}, {})};
  ASSERT_GT(own.pid, 0);
  zelk::testkit::TempDir home("zelk-home");
  auto r = RunProgram({"browsers"}, {"HOME=" + home.path(), "ZELK_NO_UPDATE_CHECK=1"});
  ASSERT_TRUE(WIFEXITED(r.status)) << "status " << r.status << "\n" << r.err;
  EXPECT_EQ(WEXITSTATUS(r.status), 0) << r.err;
  EXPECT_NE(r.out.find("127.0.0.1:" + port), std::string::npos) << r.out << r.err;
  const std::string said = "zelk browsers: could not read ";
  EXPECT_EQ(r.err.find(said), r.err.rfind(said)) << "said once: " << r.err;
  EXPECT_NE(r.err.find(said), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("running processes (a file system that does not answer): browsers among them are not listed\n"),
            std::string::npos)
      << r.err;
}

// A listing watches no signals of its own: an interrupt while it waits on
// a process that does not answer ends it at once, as for any other program.
TEST(ProgramTest, InterruptEndsAListing) {
  char tmpl[] = "/tmp/zelk-program-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  std::string root = tmpl;
  std::string run = root + "/cache/zelk/run";
  ASSERT_EQ(::system(("mkdir -p -m 700 " + run).c_str()), 0);
  ASSERT_EQ(::chmod((root + "/cache").c_str(), 0700), 0);
  ASSERT_EQ(::chmod((root + "/cache/zelk").c_str(), 0700), 0);
  // Takes connections into its backlog and never answers.
  int l = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string sock = run + "/1.sock";
  std::memcpy(addr.sun_path, sock.data(), sock.size());
  ASSERT_EQ(::bind(l, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(l, 8), 0);

  pid_t pid = ::fork();
  if (pid == 0) {
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::setenv("XDG_CACHE_HOME", (root + "/cache").c_str(), 1);
    ::setenv("HOME", root.c_str(), 1);
    ::execl(ZELK_BINARY, ZELK_BINARY, "tray", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // Until the query has connected (its backlog entry is there).
  for (int i = 0; i < 2000; ++i) {
    pollfd p{l, POLLIN, 0};
    if (::poll(&p, 1, 10) > 0) break;
  }
  ::kill(pid, SIGINT);
  int status = Reap(pid);
  ::close(l);
  ::system(("rm -rf " + root).c_str());
  ASSERT_NE(status, -1);
  ASSERT_TRUE(WIFSIGNALED(status)) << "exited with " << WEXITSTATUS(status);
  EXPECT_EQ(WTERMSIG(status), SIGINT);
}

// The knobs that add browser switches or change what WebRTC gathers exist
// only in the program's test build: no environment variable of the tests
// reaches the shipped program's behaviour.
TEST(ProgramTest, TheShippedProgramReadsNoTestKnob) {
  int fd = ::open(ZELK_BINARY, O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  std::string bytes;
  char buf[1 << 16];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) bytes.append(buf, static_cast<size_t>(n));
  ::close(fd);
  ASSERT_GT(bytes.size(), 1u << 20);
  EXPECT_EQ(bytes.find("ZELK_TEST_"), std::string::npos);
}

}  // namespace
