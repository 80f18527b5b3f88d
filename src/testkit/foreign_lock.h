// A whole-file lock (flock(2)) that a process of another account holds on
// a file or folder, for tests of what another local user can do to a lock
// anyone who can open the file can take. Needs root (the process switches
// to the account); the lock goes when the object is destroyed.
//
//   testkit::ForeignLock held(folder, 65534);
//   ASSERT_TRUE(held.ok()) << held.error();
//
// Thread-safety: one object per test thread.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace zelk::testkit {

class ForeignLock {
 public:
  ForeignLock(const std::string& path, uid_t uid) {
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
    pid_ = ::fork();
    if (pid_ == 0) {
      // Only system calls after a fork of a threaded process. The pipe's
      // writing end is the test's alone: its close is the release.
      ::close(release[1]);
      char code = 0;
      if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) {
        code = 1;
      } else {
        int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
          code = 2;
        } else if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
          code = 3;
        }
      }
      (void)!::write(ready[1], &code, 1);
      char none;
      (void)!::read(release[0], &none, 1);  // until the holder lets go, or the test ends
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    release_ = release[1];
    char code = 9;
    if (pid_ < 0 || ::read(ready[0], &code, 1) != 1) code = 9;
    ::close(ready[0]);
    static const char* const kWhy[] = {"", "cannot switch account", "cannot open", "cannot lock"};
    if (code != 0) error_ = code < 4 ? kWhy[static_cast<int>(code)] : "no answer";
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
  pid_t pid_ = -1;
  int release_ = -1;
  std::string error_;
};

}  // namespace zelk::testkit
