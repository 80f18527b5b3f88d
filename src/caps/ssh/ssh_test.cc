// The SSH server through a link stream, driven by real OpenSSH clients.
#include "caps/ssh/ssh.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <random>

#include "caps/ssh/testutil_test.h"
#include "testkit/wait.h"

namespace zelk::caps::ssh {
namespace {

using testutil::SSHNode;

sshd::Config ShRunner() { return sshd::Config{.runner = {"/bin/sh", "-c"}}; }

TEST(SSHTest, CommandsReportOutputAndExitCodes) {
  SSHNode n(ShRunner());
  ASSERT_TRUE(n.ok());
  struct Case {
    std::string command;
    int code;
    std::string out, err;
  } cases[] = {
      {"echo hello", 0, "hello\n", ""},
      {"echo out; echo err >&2; exit 3", 3, "out\n", "err\n"},
      {"pwd", 0, n.dir() + "\n", ""},
      {"printf '%s' \"$0\"", 0, "/bin/sh", ""},
  };
  for (const auto& c : cases) {
    auto r = n.SSH(c.command);
    EXPECT_EQ(r.code, c.code) << c.command << ": " << r.err;
    EXPECT_EQ(r.out, c.out) << c.command;
    EXPECT_EQ(r.err, c.err) << c.command;
  }
}

TEST(SSHTest, InputReachesTheCommandWhole) {
  SSHNode n(ShRunner());
  ASSERT_TRUE(n.ok());
  std::string file = n.dir() + "/input.bin";
  {
    std::mt19937 rng(7);
    std::string data(3 * 1024 * 1024 + 17, '\0');
    for (auto& c : data) c = static_cast<char>(rng());
    std::ofstream(file, std::ios::binary) << data;
  }
  auto want = testutil::Shell(n.dir(), "sha256sum < " + file);
  auto got = n.SSH("sha256sum", "", file);
  EXPECT_EQ(got.code, 0) << got.err;
  EXPECT_EQ(got.out, want.out);
}

TEST(SSHTest, DeathBySignalIsNotAnExitCode) {
  SSHNode n(ShRunner());
  ASSERT_TRUE(n.ok());
  // OpenSSH reports an "exit-signal" as 255; an "exit-status" would be 143.
  auto r = n.SSH("kill -TERM $$");
  EXPECT_EQ(r.code, 255) << r.err;
}

TEST(SSHTest, EnvironmentTakesOnlyAllowedNames) {
  SSHNode n(ShRunner());
  ASSERT_TRUE(n.ok());
  auto r = n.SSH("echo \"$LC_ZELK|$LANG|$LD_PRELOAD|$BASH_ENV|$PATH_EXTRA\"",
                 "-o 'SetEnv=LC_ZELK=yes LANG=C.UTF-8 LD_PRELOAD=/nonexistent.so BASH_ENV=/tmp/x PATH_EXTRA=1'");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "yes|C.UTF-8|||\n");
  for (std::string name : {"LANG", "LC_ALL", "TERM", "COLORTERM"}) EXPECT_TRUE(sshd::EnvAllowed(name)) << name;
  for (std::string name : {"LD_PRELOAD", "BASH_ENV", "PATH", "LC_", "ENV", "lang"})
    EXPECT_FALSE(sshd::EnvAllowed(name)) << name;
}

TEST(SSHTest, RefusalsReachTheClient) {
  SSHNode missing(sshd::Config{.runner = {"/nonexistent/zelk-runner", "-c"}});
  ASSERT_TRUE(missing.ok());
  auto r = missing.SSH("true");
  EXPECT_EQ(r.code, 127);
  EXPECT_EQ(r.err, "zelk: cannot start /nonexistent/zelk-runner: no such file or directory\n");

  SSHNode none(sshd::Config{});
  ASSERT_TRUE(none.ok());
  r = none.SSH("true");
  // The session channel is refused: nothing runs and the client fails.
  EXPECT_EQ(r.code, 255);
  EXPECT_EQ(r.out, "");

  SSHNode noShell(sshd::Config{.runner = {"/bin/echo", "-e"}});
  ASSERT_TRUE(noShell.ok());
  r = noShell.SSH("", "-tt");
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("zelk: no interactive shell for the runner \"/bin/echo -e\"; run a command instead (ssh "
                       "<host> <command>)\r\n"),
            std::string::npos)
      << r.err;

  SSHNode n(ShRunner());
  ASSERT_TRUE(n.ok());
  r = n.SSH("nonexistent-subsystem", "-s");
  EXPECT_EQ(r.code, 255);
  EXPECT_NE(r.err.find("subsystem request failed"), std::string::npos) << r.err;
}

TEST(SSHTest, TerminalSessionsGetTheirSize) {
  SSHNode n(ShRunner());
  ASSERT_TRUE(n.ok());
  // Without a terminal of its own the client asks for 0 by 0: 80 by 24.
  auto r = n.SSH("stty size; echo \"$TERM\"; tty >/dev/null && echo tty", "-tt -o SetEnv=TERM=xterm-zelk");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "24 80\r\nxterm-zelk\r\ntty\r\n");
}

TEST(SSHTest, HostKeyIsOwnerOnlyAndTheOneServed) {
  SSHNode n(ShRunner());
  ASSERT_TRUE(n.ok());
  std::string path = n.dir() + "/ssh_host_ed25519_key";
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto scan = testutil::Shell(n.dir(), "ssh-keyscan -t ed25519 -p " + std::to_string(n.port()) + " 127.0.0.1");
  EXPECT_EQ(scan.out, "[127.0.0.1]:" + std::to_string(n.port()) + " " + n.server().config().hostKey.authorized + "\n");
  EXPECT_NE(scan.err.find("SSH-2.0-zelk"), std::string::npos) << scan.err;

  // ssh-keygen reads the stored private key and agrees on its fingerprint.
  auto fromFile = testutil::Shell(n.dir(), "ssh-keygen -l -f " + path);
  std::ofstream(n.dir() + "/served.pub") << n.server().config().hostKey.authorized << "\n";
  auto served = testutil::Shell(n.dir(), "ssh-keygen -l -f " + n.dir() + "/served.pub");
  ASSERT_EQ(fromFile.code, 0) << fromFile.err;
  EXPECT_EQ(fromFile.out.substr(0, fromFile.out.find(' ', 4)), served.out.substr(0, served.out.find(' ', 4)));
  EXPECT_NE(fromFile.out.find("(ED25519)"), std::string::npos) << fromFile.out;
}

TEST(SSHTest, SessionLimitRefusesFurtherStreams) {
  SSHNode n(sshd::Config{.runner = {"/bin/sh", "-c"}, .maxSessions = 1});
  ASSERT_TRUE(n.ok());
  auto first = n.page().Open(base::Context::Background(), R"({"kind":"ssh"})");
  ASSERT_TRUE(first.ok()) << first.error();
  auto second = n.page().Open(base::Context::Background(), R"({"kind":"ssh"})");
  ASSERT_FALSE(second.ok());
  EXPECT_TRUE(second.error().Text().ends_with(": EBUSY: sshd: too many SSH sessions")) << second.error();

  // The slot comes back once the first connection has ended.
  (void)(*first)->Reset("ECONNRESET");
  EXPECT_TRUE(testkit::WaitUntil([&] { return n.SSH("echo again").out == "again\n"; }, "a command to be served again"));
}

TEST(SSHTest, OneConnectionServesChannelAfterChannel) {
  SSHNode n(ShRunner());
  ASSERT_TRUE(n.ok());
  // A multiplexing client keeps one connection for every command; finished
  // channels must not count against the connection's channel limit.
  std::string sock = n.dir() + "/mux";
  auto master =
      testutil::Shell(n.dir(), n.Client("ssh", "-M -S " + sock + " -f -N -o ControlPersist=60") + "zelk@127.0.0.1");
  ASSERT_EQ(master.code, 0) << master.err;
  auto check = testutil::Shell(n.dir(), n.Client("ssh", "-S " + sock + " -O check") + "zelk@127.0.0.1");
  ASSERT_EQ(check.code, 0) << check.err;
  int ok = 0;
  for (int i = 0; i < 40; ++i) {
    // A refused channel would send the client around the master, with a
    // complaint on standard error.
    auto r = n.SSH("echo " + std::to_string(i), "-S " + sock);
    if (r.code == 0 && r.out == std::to_string(i) + "\n" && r.err.empty()) ++ok;
  }
  (void)testutil::Shell(n.dir(), n.Client("ssh", "-S " + sock + " -O exit") + "zelk@127.0.0.1");
  EXPECT_EQ(ok, 40);
}

TEST(SSHTest, CloseEndsRunningCommandsAndRefusesNewStreams) {
  SSHNode n(ShRunner());
  ASSERT_TRUE(n.ok());
  std::string marker = n.dir() + "/started";
  std::jthread closer([&] {
    EXPECT_TRUE(testkit::WaitUntil([&] { return ::access(marker.c_str(), F_OK) == 0; }, "the command to start"));
    n.server().Close();
  });
  auto r = n.SSH("touch " + marker + "; sleep 60");
  closer.join();
  EXPECT_EQ(r.code, 255);  // killed: "exit-signal"
  // A new stream is taken and closed at once: the page reads its end.
  auto s = n.page().Open(base::Context::Background(), R"({"kind":"ssh"})");
  ASSERT_TRUE(s.ok()) << s.error();
  uint8_t buf[64];
  auto read = (*s)->Read(buf);
  EXPECT_EQ(read.n, 0u);
  EXPECT_TRUE(base::Is(read.err, base::ErrEOF)) << read.err;
  EXPECT_TRUE(n.logs.WaitFor("ssh stream " + std::to_string((*s)->ID()) + ": sshd: server closed"));
}

// Whether process `pid` has ended (gone, or a zombie nobody reaped yet).
bool Ended(pid_t pid) {
  std::string stat = testutil::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  return stat.empty() || stat.find(") Z") != std::string::npos;
}

TEST(SSHTest, NothingACommandStartsOutlivesItsSession) {
  SSHNode n(ShRunner());
  ASSERT_TRUE(n.ok());
  // Each leaves a process behind that has left the command's process group:
  // a session of its own, and one whose parent is gone as well.
  struct Case {
    std::string name, command;
  } cases[] = {
      {"setsid", "setsid sleep 600 </dev/null >/dev/null 2>&1 & echo $!"},
      {"orphan", "sh -c 'setsid sleep 600 </dev/null >/dev/null 2>&1 & echo $!' </dev/null"},
  };
  for (const auto& c : cases) {
    auto r = n.SSH(c.command);
    ASSERT_EQ(r.code, 0) << c.name << ": " << r.err;
    pid_t left = std::stoi(r.out);
    EXPECT_TRUE(testkit::WaitUntil([&] { return Ended(left); }, c.name + " ended"));
    if (!Ended(left)) ::kill(left, SIGKILL);
  }
}

TEST(SSHTest, CloseEndsKeyExchangesUnderWay) {
  SSHNode n(ShRunner());
  ASSERT_TRUE(n.ok());
  // A client that opens a stream and never answers the server's greeting.
  auto s = n.page().Open(base::Context::Background(), R"({"kind":"ssh"})");
  ASSERT_TRUE(s.ok()) << s.error();
  uint8_t buf[256];
  auto greeting = (*s)->Read(buf);
  ASSERT_GT(greeting.n, 0u) << greeting.err;
  EXPECT_TRUE(std::string(reinterpret_cast<char*>(buf), greeting.n).starts_with("SSH-2.0-zelk"));
  n.server().Close();
  // The exchange ended with Close, not at its own time limit.
  EXPECT_TRUE(
      n.logs.WaitFor("ssh stream " + std::to_string((*s)->ID()) + ": sshd: handshake", 1, std::chrono::seconds(10)))
      << n.logs.Dump();
}

}  // namespace
}  // namespace zelk::caps::ssh
