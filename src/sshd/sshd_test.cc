#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "sshd/argv.h"
#include "sshd/hostkey.h"
#include "sshd/server.h"

namespace zelk::sshd {
namespace {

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
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir + "/conf/zelk").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  auto again = LoadHostKey(path);
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(again->authorized, first->authorized);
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

  std::string junk = dir + "/junk";
  std::ofstream(junk) << "not a key\n";
  r = LoadHostKey(junk);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Text().starts_with("sshd: host key " + junk + ": ")) << r.error();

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
  } cases[] = {{{"cmd", "/c"}, true},        {{"pwsh", "-Command"}, true}, {{"node", "-e"}, false},
               {{"wsl", "bash", "-c"}, false}, {{"/bin/dash", "-c"}, false}, {{}, false}};
  for (const auto& c : cases) EXPECT_EQ(SFTPDefault(c.runner), c.on) << (c.runner.empty() ? "" : c.runner[0]);

  ::setenv("SHELL", "relative/bash", 1);
  EXPECT_EQ(DefaultRunner(), (W{"/bin/sh", "-c"}));
  ::setenv("SHELL", "/bin/sh", 1);
  EXPECT_EQ(DefaultRunner(), (W{"/bin/sh", "-c"}));
}

}  // namespace
}  // namespace zelk::sshd
