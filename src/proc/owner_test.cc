#include "proc/owner.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>

namespace zelk::proc {
namespace {

TEST(ProcessUidsTest, NamesTheAccountsOfALiveProcessOnly) {
  EXPECT_EQ(EffectiveUid(::getpid()), std::optional<uid_t>(::geteuid()));
  EXPECT_EQ(RealUid(::getpid()), std::optional<uid_t>(::getuid()));
  EXPECT_EQ(EffectiveUid(1), std::optional<uid_t>(0));  // init runs as root
  for (pid_t none : {0, -1, 0x7ffffff0}) {
    EXPECT_EQ(ProcessUids(none).has_value(), false) << none;
    EXPECT_EQ(RealUid(none), std::nullopt) << none;
    EXPECT_EQ(EffectiveUid(none), std::nullopt) << none;
  }
}

// A process that another account started and that acts as root (a
// set-user-id program) is told apart from root's own.
TEST(ProcessUidsTest, TellsTheStarterFromTheAccountActedAs) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a process two accounts";
  int ready[2], go[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    char c = 0;
    ::close(ready[0]);
    ::close(go[1]);
    if (::setresuid(65534, 0, 0) != 0) ::_exit(1);
    (void)!::write(ready[1], &c, 1);
    (void)!::read(go[0], &c, 1);  // until the test is done looking
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(go[0]);
  char c;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  std::optional<Uids> ids = ProcessUids(child);
  ::close(go[1]);
  int status = 0;
  ::waitpid(child, &status, 0);
  ::close(ready[0]);
  ASSERT_TRUE(ids.has_value());
  EXPECT_EQ(ids->real, 65534u);
  EXPECT_EQ(ids->effective, 0u);
}

}  // namespace
}  // namespace zelk::proc
