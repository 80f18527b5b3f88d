// The SSH server through a link stream, driven by real OpenSSH clients.
#include "caps/ssh/ssh.h"

#include <gtest/gtest.h>

#include "caps/ssh/testutil_test.h"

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

}  // namespace
}  // namespace zelk::caps::ssh
