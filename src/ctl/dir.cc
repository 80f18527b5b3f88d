#include "ctl/dir.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <thread>

#include "dirs/dirs.h"
#include "flock/flock.h"

namespace zelk::ctl {

const base::Error ErrNoUserDir = base::Error::New("no per-user directory");

namespace {

// Room a folder leaves for "/<pid>.sock" within the socket path limit.
constexpr size_t kNameRoom = 16;
constexpr size_t kMaxDirLen = 100;

std::string AbsoluteEnv(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || v[0] != '/') return {};
  std::string s(v);
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

std::string Join(const std::string& dir, std::string_view name) {
  return dir == "/" ? "/" + std::string(name) : dir + "/" + std::string(name);
}

std::string Primary() {
  std::string run = AbsoluteEnv("XDG_RUNTIME_DIR");
  return run.empty() ? std::string() : Join(run, "zelk");
}

std::string Fallback() {
  std::string tmp = AbsoluteEnv("TMPDIR");
  if (tmp.empty()) tmp = "/tmp";
  return Join(tmp, fmt::format("zelk-{}", geteuid()));
}

}  // namespace

base::Result<std::string> Dir() {
  std::string primary = Primary();
  if (!primary.empty() && primary.size() + kNameRoom <= kMaxDirLen) return primary;
  std::string fallback = Fallback();
  if (fallback.size() + kNameRoom > kMaxDirLen) {
    return base::Errorf("control folder {} is too long for a socket path", fallback);
  }
  return fallback;
}

base::Result<std::vector<std::string>> SearchDirs() {
  std::vector<std::string> out;
  if (std::string p = Primary(); !p.empty()) out.push_back(p);
  if (std::string f = Fallback(); out.empty() || out[0] != f) out.push_back(f);
  if (out.empty()) return ErrNoUserDir;
  return out;
}

base::Error EnsureDir(const std::string& path, const std::function<void(const std::string&)>& log) {
  if (path.empty() || path[0] != '/') return base::Errorf("control folder {:?} is not absolute", path);
  auto slash = path.find_last_of('/');
  if (slash > 0) {
    if (auto err = dirs::MkdirAll(path.substr(0, slash))) return err;
  }
  if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return base::FromErrno(errno, "mkdir " + path);
  // Judge and tighten the folder through one descriptor, so that nobody can
  // swap a link or another folder in between.
  int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ELOOP || errno == ENOTDIR) return base::Errorf("{} is not a folder", path);
    return base::FromErrno(errno, "open " + path);
  }
  struct stat st;
  base::Error err;
  if (fstat(fd, &st) != 0) {
    err = base::FromErrno(errno, "stat " + path);
  } else if (st.st_uid != geteuid()) {
    err = base::Errorf("{} belongs to user {}, not to you", path, st.st_uid);
  } else if ((st.st_mode & 077) != 0) {
    if (fchmod(fd, 0700) != 0) {
      err = base::FromErrno(errno, "chmod " + path);
    } else if (log) {
      log(fmt::format("ctl: {} was open to other users (permissions {:04o}); made it private", path,
                      st.st_mode & 07777));
    }
  }
  close(fd);
  return err;
}

bool OwnDir(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 077) == 0;
}

base::Result<bool> LockWithin(int fd, std::chrono::nanoseconds wait) {
  auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    auto locked = flock::TryLock(fd);
    if (!locked.ok() || *locked) return locked;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

base::Result<std::optional<int>> HoldLock(const std::string& path, std::chrono::nanoseconds wait) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return base::FromErrno(errno, "open " + path);
    auto locked = LockWithin(fd, wait);
    if (!locked.ok()) {
      close(fd);
      return base::Wrap(locked.error(), "lock " + path);
    }
    if (!*locked) {
      close(fd);
      return std::optional<int>();
    }
    // Another process may have removed or replaced the file between our
    // open and our lock; a lock on a file no longer at the path guards
    // nothing.
    struct stat held, now;
    if (fstat(fd, &held) == 0 && lstat(path.c_str(), &now) == 0 && held.st_dev == now.st_dev &&
        held.st_ino == now.st_ino) {
      return std::optional<int>(fd);
    }
    ReleaseLock(fd);
  }
  return base::Errorf("{} keeps changing", path);
}

void ReleaseLock(int fd) {
  if (fd < 0) return;
  flock::Unlock(fd);
  close(fd);
}

}  // namespace zelk::ctl
