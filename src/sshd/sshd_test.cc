#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <sstream>
#include <string_view>
#include <thread>
#include <vector>

#include "sshd/argv.h"
#include "sshd/hostkey.h"
#include "sshd/server.h"
#include "sshd/spawn.h"
#include "testkit/wait.h"

namespace zelk::sshd {
namespace {

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class KeyDir : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "zelk-sshd-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  std::string dir;
};

TEST_F(KeyDir, CreatesAPrivateKeyOnceAndReadsItAgain) {
  std::string path = dir + "/conf/zelk/ssh_host_ed25519_key";
  auto first = LoadHostKey(path);
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_TRUE(first->authorized.starts_with("ssh-ed25519 AAAA")) << first->authorized;
  EXPECT_TRUE(first->privatePEM.starts_with("-----BEGIN OPENSSH PRIVATE KEY-----")) << first->privatePEM;
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir + "/conf/zelk").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  auto again = LoadHostKey(path);
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(again->authorized, first->authorized);
  // OpenSSH reads the file as its own and finds the key's comment.
  std::string listed = dir + "/listed";
  ASSERT_EQ(std::system(("ssh-keygen -l -f " + path + " >" + listed).c_str()), 0);
  std::ifstream in(listed);
  std::string line((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_TRUE(line.ends_with(" zelk host key (ED25519)\n")) << line;
  std::filesystem::remove(listed);
  // No temporary file is left beside the key.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir + "/conf/zelk"), {}), 1);
}

TEST_F(KeyDir, ConcurrentCreatorsAgreeOnOneKey) {
  std::string path = dir + "/ssh_host_ed25519_key";
  std::vector<std::string> keys(8);
  {
    std::vector<std::jthread> ts;
    for (auto& k : keys) {
      ts.emplace_back([&] {
        auto r = LoadHostKey(path);
        if (r.ok()) k = r->authorized;
      });
    }
  }
  for (const auto& k : keys) EXPECT_EQ(k, keys[0]);
  EXPECT_FALSE(keys[0].empty());
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 1);
}

TEST_F(KeyDir, RefusesOtherKeysAndGarbage) {
  std::string rsa = dir + "/rsa";
  ASSERT_EQ(std::system(("ssh-keygen -q -t rsa -b 2048 -N '' -f " + rsa + " >/dev/null").c_str()), 0);
  auto r = LoadHostKey(rsa);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "sshd: host key " + rsa + " is ssh-rsa, not ed25519");

  // Files that are no key libssh reads say what is wrong with them.
  std::string locked = dir + "/locked";
  ASSERT_EQ(std::system(("ssh-keygen -q -t ed25519 -N secret -f " + locked + " >/dev/null").c_str()), 0);
  std::string whole = ReadAll(locked);
  // Whole Base64 groups, too few for the key.
  size_t cut = whole.find('\n') + 1 + 56;
  struct Case {
    std::string name, text, cause;
  } cases[] = {
      {"junk", "not a key\n", "no private key in the file"},
      {"encrypted", whole, "it is encrypted with a passphrase"},
      {"cut short", whole.substr(0, cut) + "\n-----END OPENSSH PRIVATE KEY-----\n", "it is cut short"},
      {"damaged", "-----BEGIN OPENSSH PRIVATE KEY-----\n$$$$\n-----END OPENSSH PRIVATE KEY-----\n",
       "its Base64 text is damaged"},
  };
  for (const auto& c : cases) {
    std::string path = dir + "/case";
    std::ofstream(path, std::ios::trunc) << c.text;
    r = LoadHostKey(path);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_TRUE(r.error().Text().starts_with("sshd: host key " + path + ": " + c.cause)) << c.name << ": " << r.error();
  }

  ASSERT_EQ(::chmod(dir.c_str(), 0500), 0);
  if (::geteuid() != 0) {
    r = LoadHostKey(dir + "/new_key");
    EXPECT_FALSE(r.ok());
  }
  ASSERT_EQ(::chmod(dir.c_str(), 0700), 0);
}

TEST(ServerTest, NeedsAHostKey) {
  auto s = Server::New(Config{.runner = {"/bin/sh", "-c"}});
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Text(), "sshd: a host key is required");
}

TEST(ArgvTest, RunnersShellsAndTransfer) {
  using W = std::vector<std::string>;
  EXPECT_EQ(ExecArgv({"bash", "-c"}, "echo a b"), (W{"bash", "-c", "echo a b"}));
  EXPECT_EQ(ShellFor({"/usr/bin/zsh", "-c"}), (W{"/usr/bin/zsh", "-l"}));
  EXPECT_EQ(ShellFor({"wsl", "bash", "-c"}), (W{"wsl", "bash", "-l"}));
  EXPECT_EQ(ShellFor({"pwsh", "-NoProfile", "-Command"}), (W{"pwsh", "-NoProfile"}));
  EXPECT_EQ(ShellFor({"node", "-e"}), W{});
  EXPECT_EQ(ShellName("/bin/Bash.EXE"), "bash");
  struct {
    W runner;
    bool on;
  } cases[] = {{{"cmd", "/c"}, true},          {{"pwsh", "-Command"}, true}, {{"node", "-e"}, false},
               {{"wsl", "bash", "-c"}, false}, {{"/bin/dash", "-c"}, false}, {{}, false}};
  for (const auto& c : cases) EXPECT_EQ(SFTPDefault(c.runner), c.on) << (c.runner.empty() ? "" : c.runner[0]);

  ::setenv("SHELL", "relative/bash", 1);
  EXPECT_EQ(DefaultRunner(), (W{"/bin/sh", "-c"}));
  ::setenv("SHELL", "/bin/sh", 1);
  EXPECT_EQ(DefaultRunner(), (W{"/bin/sh", "-c"}));
}

// Whether process `pid` has ended (gone, or a zombie nobody reaped yet).
// A process that ends between the open and the read fails the read with
// ESRCH, which counts as ended too.
bool Ended(pid_t pid) {
  int fd = ::open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return true;
  char buf[512];
  ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return true;
  return std::string_view(buf, static_cast<size_t>(n)).find(") Z") != std::string_view::npos;
}

TEST(TreeTest, AProgramThatDiesTakesItsCommandsWithIt) {
  // A stand-in for the program: starts a command that leaves a process of
  // its own session behind, reports both ids and dies without a word.
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  pid_t program = ::fork();
  ASSERT_GE(program, 0);
  if (program == 0) {
    ::close(report[0]);
    char sh[] = "/bin/sh", c[] = "-c", cmd[] = "setsid sleep 600 </dev/null >/dev/null 2>&1 & echo $!; exec sleep 600";
    char* argv[] = {sh, c, cmd, nullptr};
    auto sp = internal::Spawn(argv, environ, "", nullptr);
    if (!sp.ok()) ::_exit(1);
    char line[32] = {};
    ssize_t n = ::read(sp->out, line, sizeof line - 1);
    pid_t ids[2] = {sp->tree->pid(), n > 0 ? static_cast<pid_t>(std::atoi(line)) : 0};
    [[maybe_unused]] auto w = ::write(report[1], ids, sizeof ids);
    ::_exit(0);
  }
  ::close(report[1]);
  pid_t ids[2] = {0, 0};
  ASSERT_EQ(::read(report[0], ids, sizeof ids), static_cast<ssize_t>(sizeof ids));
  ::close(report[0]);
  ::waitpid(program, nullptr, 0);
  ASSERT_GT(ids[0], 0);
  ASSERT_GT(ids[1], 0);
  for (pid_t pid : ids) {
    EXPECT_TRUE(testkit::WaitUntil([&] { return Ended(pid); }, "the command's process to end")) << pid;
    if (!Ended(pid)) ::kill(pid, SIGKILL);
  }
}

// A command gets its three streams and nothing else of the program's, also
// descriptors the program holds without close-on-exec (as a library may
// leave a socket): a command left running must not keep them open.
TEST(TreeTest, ACommandGetsOnlyItsStreams) {
  int pair[2], p[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  ASSERT_EQ(::pipe(p), 0);
  for (bool terminal : {false, true}) {
    SCOPED_TRACE(terminal ? "on a terminal" : "on pipes");
    char sh[] = "/bin/sh", c[] = "-c", cmd[] = "exec ls /proc/self/fd";
    char* argv[] = {sh, c, cmd, nullptr};
    winsize ws{.ws_row = 24, .ws_col = 80};
    auto sp = internal::Spawn(argv, environ, "", terminal ? &ws : nullptr);
    ASSERT_TRUE(sp.ok()) << sp.error();
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = ::read(sp->out, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    sp->tree->Release();
    for (int fd : {sp->in, sp->out, sp->err}) {
      if (fd >= 0) ::close(fd);
    }
    std::vector<std::string> fds;
    std::istringstream words(out);
    for (std::string w; words >> w;) fds.push_back(w);
    // The listing's own folder is the lowest free number.
    EXPECT_EQ(fds, (std::vector<std::string>{"0", "1", "2", "3"})) << out;
  }
  for (int fd : {pair[0], pair[1], p[0], p[1]}) ::close(fd);
}

}  // namespace
}  // namespace zelk::sshd
