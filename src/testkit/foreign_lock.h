// A whole-file lock (flock(2)) that a process of another account holds on
// a file or folder, for tests of what another local user can do to a lock
// anyone who can open the file can take. Needs root (the process switches
// to the account); the lock goes when the object is destroyed.
//
//   testkit::ForeignLock held(folder, 65534);
//   ASSERT_TRUE(held.ok()) << held.error();
//
// The holder may also be started by one account and act as another, as a
// user's `su` waiting at its password prompt does: the process switches to
// the account that starts it and runs a set-user-id copy of the holder
// program (lock_holder_test_main.cc), which takes the lock. ok() only once
// the holder reported both accounts as asked.
//
//   testkit::SetUidCopy actsAsRoot(ZELK_LOCK_HOLDER, 0, 65534);
//   if (!actsAsRoot.unavailable().empty()) GTEST_SKIP() << actsAsRoot.unavailable();
//   ASSERT_TRUE(actsAsRoot.ok()) << actsAsRoot.error();
//   testkit::ForeignLock held(folder, 65534, actsAsRoot);
//
// Thread-safety: one object per test thread.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include "testkit/temp_dir.h"

namespace zelk::testkit {

// What a holder tells the test once it holds the lock or could not take
// it: a code (0: held, else an index of kLockHolderWhy) and the accounts it
// runs as.
struct LockHolderReport {
  char code = 9;
  uid_t real = 0;
  uid_t effective = 0;
};
inline constexpr const char* kLockHolderWhy[] = {"", "cannot switch account", "cannot open", "cannot lock",
                                                 "cannot run the holder program"};

// The holder's side, in a process that already runs as its accounts: takes
// the lock of `path`, reports on `ready` and waits until `release` ends.
// Only system calls, so a child of a threaded process may run it.
inline void HoldLockUntilReleased(const char* path, int ready, int release) {
  LockHolderReport report;
  report.code = 0;
  uid_t saved = 0;
  (void)::getresuid(&report.real, &report.effective, &saved);
  int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    report.code = 2;
  } else if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    report.code = 3;
  }
  (void)!::write(ready, &report, sizeof report);
  char none;
  while (::read(release, &none, 1) > 0) {
  }  // until the holder lets go, or the test ends
}

// A set-user-id copy of `program`, owned by `owner`, that only root and
// the group numbered as `runner` (the group ForeignLock gives the account
// that starts its holder) may run: whoever runs it acts as `owner`. Needs
// root. unavailable() says why set-user-id would not take effect here (not
// root, a file system mounted nosuid, no_new_privs), error() what failed
// in making the copy.
class SetUidCopy {
 public:
  SetUidCopy(const std::string& program, uid_t owner, uid_t runner) : owner_(owner) {
    if (::geteuid() != 0) {
      unavailable_ = "needs root to make a set-user-id program of another account";
      return;
    }
    if (dir_.path().empty()) {
      error_ = "cannot make a temporary folder";
      return;
    }
    struct statvfs fs {};
    if (::statvfs(dir_.path().c_str(), &fs) != 0) {
      error_ = "statvfs " + dir_.path() + ": " + std::strerror(errno);
      return;
    }
    if ((fs.f_flag & ST_NOSUID) != 0) {
      unavailable_ = dir_.path() +
                     " is on a file system mounted nosuid, where set-user-id programs act as whoever "
                     "starts them";
      return;
    }
    if (::prctl(PR_GET_NO_NEW_PRIVS, 0, 0, 0, 0) == 1) {
      unavailable_ = "this process runs with no_new_privs, under which set-user-id programs act as whoever starts them";
      return;
    }
    const std::string copy = dir_ / "holder";
    std::error_code ec;
    std::filesystem::copy_file(program, copy, ec);
    if (ec) {
      error_ = "copy " + program + ": " + ec.message();
    } else if (::chmod(dir_.path().c_str(), 0755) != 0 || ::chown(copy.c_str(), owner, runner) != 0 ||
               ::chmod(copy.c_str(), 04750) != 0) {  // after the chown, which clears the bit
      error_ = "make " + copy + " set-user-id: " + std::strerror(errno);
    } else {
      path_ = copy;
    }
  }

  bool ok() const { return unavailable_.empty() && error_.empty(); }
  const std::string& unavailable() const { return unavailable_; }
  const std::string& error() const { return error_; }
  const std::string& path() const { return path_; }
  uid_t owner() const { return owner_; }

 private:
  TempDir dir_{"zelk-setuid"};
  uid_t owner_;
  std::string path_;
  std::string unavailable_;
  std::string error_;
};

class ForeignLock {
 public:
  ForeignLock(const std::string& path, uid_t uid) { start(path, uid, nullptr, uid); }
  // Held by a process that `starter` started and that runs `program`, so
  // acts as its owner.
  ForeignLock(const std::string& path, uid_t starter, const SetUidCopy& program) {
    if (!program.ok()) {
      error_ = "no set-user-id program: " + program.unavailable() + program.error();
      return;
    }
    start(path, starter, program.path().c_str(), program.owner());
  }
  ~ForeignLock() {
    if (release_ >= 0) ::close(release_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  ForeignLock(const ForeignLock&) = delete;
  ForeignLock& operator=(const ForeignLock&) = delete;

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }

 private:
  void start(const std::string& path, uid_t starter, const char* program, uid_t actsAs) {
    int ready[2], release[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) {
      error_ = std::strerror(errno);
      return;
    }
    if (::pipe2(release, O_CLOEXEC) != 0) {
      error_ = std::strerror(errno);
      ::close(ready[0]);
      ::close(ready[1]);
      return;
    }
    const char* const argv[] = {program, path.c_str(), nullptr};
    pid_ = ::fork();
    if (pid_ == 0) {
      // Only system calls after a fork of a threaded process. The pipe's
      // writing end is the test's alone: its close is the release.
      ::close(release[1]);
      LockHolderReport failed;
      if (::setgroups(0, nullptr) != 0 || ::setresgid(starter, starter, starter) != 0 ||
          ::setresuid(starter, starter, starter) != 0) {
        failed.code = 1;
      } else if (program == nullptr) {
        HoldLockUntilReleased(path.c_str(), ready[1], release[0]);
        ::_exit(0);
      } else if (::dup2(ready[1], 1) == 1 && ::dup2(release[0], 0) == 0) {
        ::execv(program, const_cast<char* const*>(argv));
        failed.code = 4;
      } else {
        failed.code = 4;
      }
      (void)!::write(ready[1], &failed, sizeof failed);
      ::_exit(1);
    }
    ::close(ready[1]);
    ::close(release[0]);
    release_ = release[1];
    LockHolderReport report;
    if (pid_ < 0 || ::read(ready[0], &report, sizeof report) != sizeof report) report.code = 9;
    ::close(ready[0]);
    if (report.code != 0) {
      error_ = report.code >= 0 && report.code < 5 ? kLockHolderWhy[static_cast<int>(report.code)] : "no answer";
    } else if (report.real != starter || report.effective != actsAs) {
      error_ = "the holder was started by " + std::to_string(report.real) + " and acts as " +
               std::to_string(report.effective) + ", not " + std::to_string(starter) + " and " + std::to_string(actsAs);
    }
  }

  pid_t pid_ = -1;
  int release_ = -1;
  std::string error_;
};

}  // namespace zelk::testkit
