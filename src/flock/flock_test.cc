#include "flock/flock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "testkit/foreign_lock.h"
#include "testkit/temp_dir.h"

namespace zelk::flock {
namespace {

enum Probe { kTaken = 0, kHeld = 1, kError = 2, kNoOpen = 3 };

class FlockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zelk-flock-XXXXXX";
    int fd = mkstemp(tmpl);
    ASSERT_GE(fd, 0);
    close(fd);
    path_ = tmpl;
  }
  void TearDown() override { unlink(path_.c_str()); }

  int Open(int flags = O_RDWR) const { return open(path_.c_str(), flags | O_CLOEXEC); }

  // What another process gets when it tries the lock on its own open of the
  // file. The child exits without unlocking: its lock dies with it.
  Probe ProbeFromOtherProcess() const {
    pid_t pid = fork();
    if (pid == 0) {
      int fd = Open();
      if (fd < 0) _exit(kNoOpen);
      auto locked = TryLock(fd);
      _exit(!locked.ok() ? kError : (*locked ? kTaken : kHeld));
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return kError;
    return static_cast<Probe>(WEXITSTATUS(status));
  }

  std::string path_;
};

TEST_F(FlockTest, AHeldLockKeepsOtherProcessesOutUntilReleased) {
  int fd = Open();
  ASSERT_GE(fd, 0);
  auto locked = TryLock(fd);
  ASSERT_TRUE(locked.ok()) << locked.error();
  ASSERT_TRUE(*locked);
  EXPECT_EQ(ProbeFromOtherProcess(), kHeld);

  // Closing an unrelated descriptor of the same file keeps the lock (a
  // classic record lock would be gone now).
  int other = Open();
  ASSERT_GE(other, 0);
  close(other);
  EXPECT_EQ(ProbeFromOtherProcess(), kHeld);

  Unlock(fd);
  EXPECT_EQ(ProbeFromOtherProcess(), kTaken);

  ASSERT_TRUE(TryLock(fd).value());
  EXPECT_EQ(ProbeFromOtherProcess(), kHeld);
  close(fd);
  EXPECT_EQ(ProbeFromOtherProcess(), kTaken);
}

TEST_F(FlockTest, TwoOpensConflictEvenInOneProcess) {
  int a = Open();
  int b = Open();
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  EXPECT_TRUE(TryLock(a).value());
  EXPECT_TRUE(TryLock(a).value());  // the holder may take it again
  EXPECT_FALSE(TryLock(b).value());
  // A duplicate shares the open file, and so the lock.
  int dup = fcntl(a, F_DUPFD_CLOEXEC, 0);
  EXPECT_TRUE(TryLock(dup).value());
  close(a);
  EXPECT_FALSE(TryLock(b).value());  // still held through the duplicate
  close(dup);
  EXPECT_TRUE(TryLock(b).value());
  close(b);
}

TEST_F(FlockTest, ALockHeldByADeadProcessIsFree) {
  // The probe's child takes the lock and exits holding it.
  EXPECT_EQ(ProbeFromOtherProcess(), kTaken);
  int fd = Open();
  EXPECT_TRUE(TryLock(fd).value());
  close(fd);
}

TEST_F(FlockTest, SystemErrorsAreReported) {
  auto bad = TryLock(-1);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(base::ErrnoOf(bad.error()), EBADF);

  // A write lock needs a descriptor open for writing.
  int ro = Open(O_RDONLY);
  ASSERT_GE(ro, 0);
  auto readOnly = TryLock(ro);
  ASSERT_FALSE(readOnly.ok());
  EXPECT_EQ(base::ErrnoOf(readOnly.error()), EBADF);
  Unlock(ro);  // ignored
  close(ro);
}

// The whole-file lock needs no writing descriptor: a folder open read-only
// takes it, another open of the folder (here or in another process) is kept
// out, and the lock goes with the holder's last descriptor.
TEST(WholeLockTest, AFolderOpenReadOnlyLocksOutOtherOpens) {
  char tmpl[] = "/tmp/zelk-flock-dir-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  auto openDir = [&] { return open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); };
  auto fromOtherProcess = [&] {
    pid_t pid = fork();
    if (pid == 0) {
      int fd = openDir();
      auto locked = fd < 0 ? base::Result<bool>(base::FromErrno(errno)) : TryLockWhole(fd);
      _exit(!locked.ok() ? kError : (*locked ? kTaken : kHeld));
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return kError;
    return static_cast<Probe>(WEXITSTATUS(status));
  };
  int a = openDir(), b = openDir();
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  EXPECT_TRUE(TryLockWhole(a).value());
  EXPECT_FALSE(TryLockWhole(b).value());
  EXPECT_EQ(fromOtherProcess(), kHeld);
  close(a);
  EXPECT_EQ(fromOtherProcess(), kTaken);  // and it exits holding it
  EXPECT_TRUE(TryLockWhole(b).value());
  close(b);
  auto bad = TryLockWhole(-1);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(base::ErrnoOf(bad.error()), EBADF);
  rmdir(dir.c_str());
}

// Who holds a whole-file lock: this process's account while it holds it,
// another account's while a process of that account does, no one after.
TEST(WholeLockTest, TellsWhoseProcessHoldsIt) {
  char tmpl[] = "/tmp/zelk-flock-dir-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(WholeLockHolders(fd).value(), std::vector<uid_t>{});
  int mine = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_TRUE(TryLockWhole(mine).value());
  EXPECT_EQ(WholeLockHolders(fd).value(), std::vector<uid_t>{geteuid()});
  close(mine);
  if (geteuid() == 0) {  // only root can start a process of another account
    testkit::ForeignLock theirs(dir, 65534);
    ASSERT_TRUE(theirs.ok()) << theirs.error();
    EXPECT_EQ(WholeLockHolders(fd).value(), std::vector<uid_t>{65534});
    EXPECT_FALSE(TryLockWhole(fd).value());
  }
  EXPECT_EQ(WholeLockHolders(fd).value(), std::vector<uid_t>{});
  close(fd);
  rmdir(dir.c_str());
}

// A process that one account started and that acts as another through a
// set-user-id program holds the lock as the account that started it.
TEST(WholeLockTest, AHolderIsTheAccountThatStartedIt) {
  struct Case {
    uid_t starter, actsAs;
  } cases[] = {{65534, 0}, {0, 65534}};
  testkit::TempDir dir("zelk-flock-dir");
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  int fd = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  for (const Case& c : cases) {
    testkit::SetUidCopy program(ZELK_LOCK_HOLDER, c.actsAs, c.starter);
    if (!program.unavailable().empty()) GTEST_SKIP() << program.unavailable();
    ASSERT_TRUE(program.ok()) << program.error();
    testkit::ForeignLock held(dir.path(), c.starter, program);
    ASSERT_TRUE(held.ok()) << held.error();
    EXPECT_EQ(WholeLockHolders(fd).value(), std::vector<uid_t>{c.starter}) << "acting as " << c.actsAs;
  }
  EXPECT_EQ(WholeLockHolders(fd).value(), std::vector<uid_t>{});
  close(fd);
}

}  // namespace
}  // namespace zelk::flock
