#include "flock/flock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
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

// Processes that each hold the whole-file lock of `path` shared, until
// the object goes.
class SharedHolders {
 public:
  SharedHolders(const std::string& path, int count) {
    int ready[2], release[2];
    if (pipe2(ready, O_CLOEXEC) != 0 || pipe2(release, O_CLOEXEC) != 0) return;
    release_ = release[1];
    for (int i = 0; i < count; ++i) {
      pid_t pid = fork();
      if (pid == 0) {
        ::close(release[1]);  // its close is the release, the test's alone
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        char ok = fd >= 0 && ::flock(fd, LOCK_SH | LOCK_NB) == 0 ? 'y' : 'n';
        (void)!::write(ready[1], &ok, 1);
        char none;
        while (::read(release[0], &none, 1) > 0) {
        }
        ::_exit(0);
      }
      if (pid < 0) break;
      pids_.push_back(pid);
    }
    close(ready[1]);
    close(release[0]);
    char ok;
    for (size_t i = 0; i < pids_.size() && read(ready[0], &ok, 1) == 1; ++i) held_ += ok == 'y';
    close(ready[0]);
  }
  ~SharedHolders() {
    if (release_ >= 0) close(release_);
    for (pid_t pid : pids_) waitpid(pid, nullptr, 0);
  }
  int held() const { return held_; }

 private:
  std::vector<pid_t> pids_;
  int release_ = -1;
  int held_ = 0;
};

// A process that takes and lets go of locks of its own, over and over,
// beside as many it keeps, until the object goes.
class LockChurner {
 public:
  LockChurner(const testkit::TempDir& dir, int kept, int churned) {
    std::vector<int> fds;
    for (int i = 0; i < kept + churned; ++i) {
      int fd = open((dir / ("churn" + std::to_string(i))).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
      if (fd < 0) break;
      fds.push_back(fd);
    }
    int ready[2];
    if (static_cast<int>(fds.size()) != kept + churned || pipe2(ready, O_CLOEXEC) != 0) {
      for (int fd : fds) close(fd);
      return;
    }
    const pid_t test = getpid();
    pid_ = fork();
    if (pid_ == 0) {
      // It never ends by itself: it goes with the test, however that ends.
      if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != test) ::_exit(1);
      for (int i = 0; i < kept; ++i) (void)::flock(fds[i], LOCK_EX);
      (void)!::write(ready[1], "y", 1);
      for (;;) {
        for (int i = kept; i < kept + churned; ++i) (void)::flock(fds[i], LOCK_EX);
        for (int i = kept; i < kept + churned; ++i) (void)::flock(fds[i], LOCK_UN);
      }
    }
    close(ready[1]);
    char ok;
    running_ = pid_ > 0 && read(ready[0], &ok, 1) == 1;
    close(ready[0]);
    for (int fd : fds) close(fd);
  }
  ~LockChurner() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  bool running() const { return running_; }

 private:
  pid_t pid_ = -1;
  bool running_ = false;
};

// The kernel lists locks a page at a time while other processes take and
// let go of theirs: each holder is still named once, none left out, and a
// process that holds the lock through two opens is one holder.
TEST(WholeLockTest, EachHolderIsNamedOnceWhileOtherLocksComeAndGo) {
  testkit::TempDir dir("zelk-flock-churn");
  ASSERT_FALSE(dir.path().empty());
  constexpr int kHolders = 100;  // their lines alone are more than a page of /proc/locks
  SharedHolders holders(dir.path(), kHolders);
  ASSERT_EQ(holders.held(), kHolders);
  int twice = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  int again = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_EQ(::flock(twice, LOCK_SH | LOCK_NB), 0);
  ASSERT_EQ(::flock(again, LOCK_SH | LOCK_NB), 0);
  const std::vector<uid_t> expected(kHolders + 1, geteuid());

  testkit::TempDir churnDir("zelk-flock-churn");
  LockChurner churner(churnDir, 100, 20);
  ASSERT_TRUE(churner.running());
  int fd = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  int wrong = 0;
  size_t named = expected.size();
  for (int i = 0; i < 200; ++i) {
    std::vector<uid_t> got = WholeLockHolders(fd).value();
    if (got != expected) {
      ++wrong;
      named = got.size();
    }
  }
  EXPECT_EQ(wrong, 0) << "of " << expected.size() << " holders the last wrong answer named " << named;
  close(fd);
  close(twice);
  close(again);
}

}  // namespace
}  // namespace zelk::flock
