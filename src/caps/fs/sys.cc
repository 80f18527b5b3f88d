#include "caps/fs/sys.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <fmt/format.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <limits>
#include <memory>

#include "caps/fs/errno.h"
#include "json/writer.h"

namespace zelk::caps::fs {
namespace {

// A name for the *at calls: the entry itself, never a path.
bool BadName(std::string_view name) {
  return name.find('\0') != std::string_view::npos || name.find('/') != std::string_view::npos || name == "." ||
         name == "..";
}

base::Error Sys(int number) { return base::FromErrno(number); }

int64_t Nanos(const struct timespec& ts) {
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + static_cast<int64_t>(ts.tv_nsec);
}

}  // namespace

Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) reset(other.release());
  return *this;
}

void Fd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

std::string Info::Etag() const { return fmt::format("\"{}-{}-{}\"", size, mtimeNs, ino); }

std::string Info::Attr() const {
  json::ObjectWriter w;
  w.Field("kind", kind);
  w.Field("size", size);
  w.Field("mtime", static_cast<double>(mtimeNs) / 1e6);
  w.Field("mode", mode & 0xfff);
  w.Field("ino", ino);
  w.Field("etag", Etag());
  return w.Text();
}

Info InfoOf(const struct stat& st) {
  Info info;
  if (S_ISLNK(st.st_mode)) {
    info.kind = "symlink";
  } else if (S_ISDIR(st.st_mode)) {
    info.kind = "directory";
  } else {
    // FIFOs, sockets and devices are described like files; they are
    // refused where data would be read or written.
    info.kind = "file";
  }
  info.regular = S_ISREG(st.st_mode);
  info.size = static_cast<int64_t>(st.st_size);
  info.mtimeNs = Nanos(st.st_mtim);
  info.atimeNs = Nanos(st.st_atim);
  // A link's own permission bits mean nothing on Linux: it reads as
  // writable.
  bool writable = S_ISLNK(st.st_mode) || (st.st_mode & S_IWUSR) != 0;
  info.mode = writable ? 0666 : 0444;
  if (info.kind == "directory") info.mode |= 0111;
  info.ino = static_cast<uint64_t>(st.st_ino);
  info.dev = static_cast<uint64_t>(st.st_dev);
  return info;
}

base::Result<Info> LstatAt(int dir, std::string_view name) {
  struct stat st;
  if (name.empty()) {
    if (fstat(dir, &st) != 0) return Sys(errno);
  } else {
    if (BadName(name)) return Fail("EINVAL");
    if (fstatat(dir, std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return Sys(errno);
  }
  return InfoOf(st);
}

base::Result<Info> FstatInfo(int fd) {
  if (fd < 0) return ErrFileClosed;
  struct stat st;
  if (fstat(fd, &st) != 0) return Sys(errno);
  return InfoOf(st);
}

base::Result<Opened> OpenNoFollowAt(int dir, std::string_view name, const OpenFlags& flags) {
  if (BadName(name)) return Fail("EINVAL");
  std::string n(name);
  // Never a terminal, never a wait for a FIFO's other end, never a link.
  int oflags = O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | (flags.write ? O_RDWR : O_RDONLY);
  if (flags.create) oflags |= O_CREAT;
  if (flags.create && flags.exclusive) oflags |= O_EXCL;
  // A special file is refused before it is opened: opening some devices
  // already does something.
  struct stat st;
  if (fstatat(dir, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(st.st_mode)) return Fail("ELOOP", "is a symlink");
    if (S_ISDIR(st.st_mode)) {
      if (flags.create && flags.exclusive) return Fail("EEXIST", "file already exists");
      return Fail("EISDIR", "is a directory");
    }
    if (!S_ISREG(st.st_mode)) {
      if (flags.create && flags.exclusive) return Fail("EEXIST", "file already exists");
      return Fail("EINVAL", "not a regular file");
    }
  }
  mode_t create = (flags.mode & 0200) != 0 ? 0666 : 0444;
  int fd = openat(dir, n.c_str(), oflags, create);
  if (fd < 0) {
    int e = errno;
    if (e == ELOOP) return Fail("ELOOP", "is a symlink");
    if (e == EEXIST && flags.create && flags.exclusive) return Fail("EEXIST", "file already exists");
    return Sys(e);
  }
  Opened out{.fd = Fd(fd)};
  auto info = FstatInfo(fd);
  if (!info.ok()) return info.error();
  if (info->kind == "directory") return Fail("EISDIR", "is a directory");
  if (!info->regular) return Fail("EINVAL", "not a regular file");
  // Reads and writes of a regular file never wait anyway; the flag only
  // guarded the open.
  int fl = fcntl(fd, F_GETFL);
  if (fl >= 0) (void)fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  if (flags.truncate && info->size != 0) {
    if (ftruncate(fd, 0) != 0) return Sys(errno);
    info = FstatInfo(fd);
    if (!info.ok()) return info.error();
  }
  out.info = std::move(*info);
  return out;
}

base::Result<std::string> ReadAt(int fd, uint64_t offset, size_t size) {
  if (fd < 0) return ErrFileClosed;
  if (offset > static_cast<uint64_t>(std::numeric_limits<off_t>::max())) return Fail("EINVAL");
  std::string out(size, '\0');
  size_t got = 0;
  while (got < size) {
    ssize_t n = pread(fd, out.data() + got, size - got, static_cast<off_t>(offset + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Sys(errno);
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  out.resize(got);
  return out;
}

base::Error WriteAt(int fd, uint64_t offset, std::string_view data) {
  if (fd < 0) return ErrFileClosed;
  if (offset > static_cast<uint64_t>(std::numeric_limits<off_t>::max()) - data.size()) return Fail("EINVAL");
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = pwrite(fd, data.data() + done, data.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Sys(errno);
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

base::Result<Fd> OpenDirAt(int dir, std::string_view name) {
  if (!name.empty() && BadName(name)) return Fail("EINVAL");
  int fd = openat(dir, name.empty() ? "." : std::string(name).c_str(),
                  O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return Sys(errno);
  return Fd(fd);
}

namespace {

// Unknown: the first call finds out whether the kernel (or a sandbox in
// front of it) offers openat2.
std::atomic<int> kernelBeneath{-1};

// One name at a time: every folder on the way opened as a path descriptor
// without following a link, the last name with the caller's flags.
base::Result<Fd> stepwiseBeneath(int dir, std::string_view rel, int flags) {
  Fd cur;
  size_t i = 0;
  for (;;) {
    size_t slash = rel.find('/', i);
    std::string name(rel.substr(i, slash == std::string_view::npos ? std::string_view::npos : slash - i));
    const int at = cur ? cur.get() : dir;
    if (slash == std::string_view::npos) {
      Fd out(openat(at, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC));
      if (!out) return Sys(errno);
      return out;
    }
    Fd next(openat(at, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!next) return Sys(errno);
    struct stat st;
    if (fstat(next.get(), &st) != 0) return Sys(errno);
    if (S_ISLNK(st.st_mode)) return Sys(ELOOP);
    if (!S_ISDIR(st.st_mode)) return Sys(ENOTDIR);
    cur = std::move(next);
    i = slash + 1;
  }
}

}  // namespace

bool KernelBeneath() {
  int known = kernelBeneath.load();
  if (known >= 0) return known == 1;
  struct open_how how {};
  how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
  long fd = syscall(SYS_openat2, AT_FDCWD, ".", &how, sizeof how);
  // A sandbox that does not know the call answers ENOSYS or EPERM.
  bool ok = fd >= 0 || (errno != ENOSYS && errno != EPERM);
  if (fd >= 0) ::close(static_cast<int>(fd));
  kernelBeneath.store(ok ? 1 : 0);
  return ok;
}

void SetKernelBeneath(bool on) { kernelBeneath.store(on ? 1 : 0); }

base::Result<Fd> OpenBeneath(int dir, std::string_view rel, int flags) {
  if (rel.empty() || rel.front() == '/' || rel.back() == '/' || rel.find('\0') != std::string_view::npos) {
    return Fail("EINVAL");
  }
  for (size_t i = 0; i <= rel.size();) {
    size_t slash = rel.find('/', i);
    if (slash == std::string_view::npos) slash = rel.size();
    std::string_view name = rel.substr(i, slash - i);
    if (name.empty() || name == "." || name == "..") return Fail("EINVAL");
    i = slash + 1;
  }
  if (!KernelBeneath()) return stepwiseBeneath(dir, rel, flags);
  struct open_how how {};
  how.flags = static_cast<uint64_t>(flags | O_NOFOLLOW | O_CLOEXEC);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
  std::string path(rel);
  for (;;) {
    long fd = syscall(SYS_openat2, dir, path.c_str(), &how, sizeof how);
    if (fd >= 0) return Fd(static_cast<int>(fd));
    if (errno == EINTR) continue;
    // The kernel's last check found the file outside the folder: a folder
    // on the way was moved out while the path was walked.
    if (errno == EXDEV) return Fail("EACCES", "path escapes the folder");
    return Sys(errno);
  }
}

base::Error RemoveFileAt(int dir, std::string_view name) {
  if (BadName(name)) return Fail("EINVAL");
  if (unlinkat(dir, std::string(name).c_str(), 0) != 0) return Sys(errno);
  return {};
}

base::Error RemoveDirAt(int dir, std::string_view name) {
  if (BadName(name)) return Fail("EINVAL");
  auto info = LstatAt(dir, name);
  if (!info.ok()) return info.error();
  if (info->kind != "directory") return Fail("ENOTDIR", "not a directory");
  if (unlinkat(dir, std::string(name).c_str(), AT_REMOVEDIR) != 0) return Sys(errno);
  return {};
}

base::Result<bool> EmptyDirAt(int dir, std::string_view name) {
  auto fd = OpenDirAt(dir, name);
  if (!fd.ok()) return fd.error();
  DIR* d = fdopendir(fd->get());
  if (d == nullptr) return Sys(errno);
  fd->release();
  std::unique_ptr<DIR, int (*)(DIR*)> closer(d, closedir);
  for (;;) {
    errno = 0;
    struct dirent* e = readdir(d);
    if (e == nullptr) {
      if (errno != 0) return Sys(errno);
      return true;
    }
    std::string_view n(e->d_name);
    if (n != "." && n != "..") return false;
  }
}

base::Error RenameAt(int fromDir, std::string_view from, int toDir, std::string_view to) {
  if (BadName(from) || BadName(to)) return Fail("EINVAL");
  auto src = LstatAt(fromDir, from);
  if (!src.ok()) return src.error();
  auto dst = LstatAt(toDir, to);
  if (dst.ok() && !dst->SameEntry(*src)) {
    const bool srcDir = src->kind == "directory";
    const bool dstDir = dst->kind == "directory";
    if (srcDir && !dstDir) return Fail("ENOTDIR", "not a directory");
    if (!srcDir && dstDir) return Fail("EISDIR", "is a directory");
    if (srcDir && dstDir) {
      auto empty = EmptyDirAt(toDir, to);
      if (!empty.ok()) return empty.error();
      if (!*empty) return Fail("ENOTEMPTY", "directory not empty");
    }
  }
  // The system replaces an empty target folder in the same step, so a
  // failed move leaves both where they were.
  if (renameat(fromDir, std::string(from).c_str(), toDir, std::string(to).c_str()) != 0) return Sys(errno);
  return {};
}

base::Error SetMtimeAt(int dir, std::string_view name, int64_t mtimeNs) {
  struct timespec times[2];
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_OMIT;
  int64_t sec = mtimeNs / 1000000000;
  int64_t nsec = mtimeNs % 1000000000;
  if (nsec < 0) {
    nsec += 1000000000;
    sec -= 1;
  }
  times[1].tv_sec = static_cast<time_t>(sec);
  times[1].tv_nsec = static_cast<long>(nsec);
  if (name.empty()) {
    // Through the descriptor's /proc entry: a path descriptor (a held
    // root) takes no futimens, and no name is looked up again.
    std::string proc = fmt::format("/proc/self/fd/{}", dir);
    if (utimensat(AT_FDCWD, proc.c_str(), times, 0) != 0) return Sys(errno);
    return {};
  }
  if (BadName(name)) return Fail("EINVAL");
  if (utimensat(dir, std::string(name).c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) return Sys(errno);
  return {};
}

base::Error SetWritableAt(int dir, std::string_view name, bool writable) {
  if (!name.empty() && BadName(name)) return Fail("EINVAL");
  // Pin the entry itself, so that the mode read and the mode set are the
  // same file's even when the name is replaced meanwhile.
  Fd pinned(name.empty() ? fcntl(dir, F_DUPFD_CLOEXEC, 0)
                         : openat(dir, std::string(name).c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!pinned) return Sys(errno);
  struct stat st;
  if (fstat(pinned.get(), &st) != 0) return Sys(errno);
  if (S_ISLNK(st.st_mode)) return Fail("EINVAL", "cannot chmod a symlink");
  mode_t mode = st.st_mode & 07777;
  mode_t next = writable ? (mode | S_IWUSR) : (mode & ~static_cast<mode_t>(0222));
  if (next == mode) return {};
  // chmod through the descriptor's /proc entry: fchmod refuses O_PATH
  // descriptors, and no name is looked up again.
  std::string proc = fmt::format("/proc/self/fd/{}", pinned.get());
  if (chmod(proc.c_str(), next) != 0) return Sys(errno);
  return {};
}

base::Result<std::string> ReadlinkAt(int dir, std::string_view name) {
  if (name.empty()) return Sys(EINVAL);
  if (BadName(name)) return Fail("EINVAL");
  std::string buf(256, '\0');
  for (;;) {
    ssize_t n = readlinkat(dir, std::string(name).c_str(), buf.data(), buf.size());
    if (n < 0) return Sys(errno);
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      return buf;
    }
    if (buf.size() >= PATH_MAX * 2) return Sys(ENAMETOOLONG);
    buf.resize(buf.size() * 2);
  }
}

std::string Statfs::Json() const {
  json::ObjectWriter w;
  w.Field("bsize", bsize);
  w.Field("blocks", blocks);
  w.Field("bfree", bfree);
  w.Field("bavail", bavail);
  return w.Text();
}

base::Result<Statfs> StatfsOf(int fd) {
  struct statvfs sv;
  if (fstatvfs(fd, &sv) != 0) return Sys(errno);
  uint64_t unit = sv.f_frsize != 0 ? sv.f_frsize : sv.f_bsize;
  Statfs out;
  out.bsize = unit != 0 ? unit : 4096;
  // The counts are in f_frsize units; restate them in the reported unit.
  uint64_t frsize = sv.f_frsize != 0 ? sv.f_frsize : out.bsize;
  auto scale = [&](uint64_t count) {
    if (frsize == out.bsize) return count;
    return static_cast<uint64_t>((static_cast<unsigned __int128>(count) * frsize) / out.bsize);
  };
  out.blocks = scale(sv.f_blocks);
  out.bfree = scale(sv.f_bfree);
  out.bavail = scale(sv.f_bavail);
  return out;
}

base::Result<std::string> Realpath(const std::string& path) {
  if (path.find('\0') != std::string::npos) return Fail("EINVAL");
  std::unique_ptr<char, void (*)(void*)> real(::realpath(path.c_str(), nullptr), ::free);
  if (!real) return Sys(errno);
  return std::string(real.get());
}

}  // namespace zelk::caps::fs
