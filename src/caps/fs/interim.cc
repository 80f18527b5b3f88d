/*
 * Gives the folder server a path layer on Linux. Page paths are split into names, checked against
 * the fenced folders and turned into host paths under the mount root, with the last name never
 * followed. Entries are described from lstat or fstat and rendered as JSON with an etag. OpenFile
 * and PathOp both go through Resolve, so each operation passes the same containment and fence
 * checks before it touches the file system.
 */
#include "caps/fs/interim.h"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <vector>

#include <fmt/format.h>

#include "caps/fs/errno.h"
#include "caps/fs/mount.h"
#include "dirs/dirs.h"
#include "json/writer.h"

namespace zelk::caps::fs::interim {
namespace {

// Reads the current errno, so it must be called right after the failing call, before anything else
// can change errno.
base::Error sys(std::string_view step, const std::string& path) {
  return base::FromErrno(errno, fmt::format("{} {}", step, path));
}

// Matches on a name boundary. With key "/a/b", both "/a/b" and "/a/b/c" match but "/a/bc" does
// not. An empty key matches nothing.
bool covers(const std::string& key, const std::string& path) {
  if (key.empty()) return false;
  return path == key || (path.starts_with(key) && path.size() > key.size() && path[key.size()] == '/');
}

// Each folder is kept both as given and in its realpath form, so a path spelled through a link to
// the folder matches, and so does the real path.
std::vector<std::string> fenceKeys() {
  std::vector<std::string> keys;
  for (auto dir : {dirs::ConfigDir(), dirs::DataDir(), dirs::StateDir(), dirs::CacheDir()}) {
    if (!dir.ok() || dir->empty()) continue;
    keys.push_back(*dir);
    char buf[PATH_MAX];
    if (::realpath(dir->c_str(), buf) != nullptr) keys.emplace_back(buf);
  }
  return keys;
}

// Splits a relative path into names: "a//./b/" gives a and b, and an empty path gives no names,
// which Resolve treats as the root. NUL, backslash and colon are EINVAL; a leading slash and any
// ".." are EACCES.
base::Result<std::vector<std::string>> segments(std::string_view path) {
  if (path.find_first_of(std::string_view("\0\\:", 3)) != std::string_view::npos) return Fail("EINVAL");
  if (path.starts_with('/')) return Fail("EACCES", "absolute path");
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t i = 0; i <= path.size(); ++i) {
    if (i < path.size() && path[i] != '/') continue;
    auto piece = path.substr(start, i - start);
    start = i + 1;
    if (piece.empty() || piece == ".") continue;
    if (piece == "..") return Fail("EACCES");
    out.emplace_back(piece);
  }
  return out;
}

// Joins the first n names onto root and adds a slash only where root does not already end in one:
// "/" with a gives "/a".
std::string join(const std::string& root, const std::vector<std::string>& segs, size_t n) {
  std::string out = root;
  for (size_t i = 0; i < n; ++i) {
    if (!out.ends_with('/')) out += '/';
    out += segs[i];
  }
  return out;
}

const char* kNeverShared = "zelk never shares this path";

}  // namespace

Info FromStat(const struct stat& st) {
  Info i;
  if (S_ISLNK(st.st_mode)) {
    i.kind = "symlink";
  } else if (S_ISDIR(st.st_mode)) {
    i.kind = "directory";
  } else {
    i.kind = "file";
    i.regular = S_ISREG(st.st_mode);
  }
  i.size = st.st_size;
  i.mtimeNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  i.mode = st.st_mode & 07777;
  i.ino = st.st_ino;
  i.dev = st.st_dev;
  return i;
}

std::string Etag(const Info& info) { return fmt::format("\"{}-{}-{}\"", info.size, info.mtimeNs, info.ino); }

std::string Attr(const Info& info) {
  json::ObjectWriter w;
  w.Field("kind", info.kind);
  w.Field("size", info.size);
  w.Field("mtime", static_cast<double>(info.mtimeNs) / 1e6);
  w.Field("mode", static_cast<int64_t>(info.mode & 0xfff));
  w.Field("ino", info.ino);
  w.Field("etag", Etag(info));
  return w.Text();
}

base::Result<Info> Lstat(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return sys("lstat", path);
  return FromStat(st);
}

base::Result<Info> Fstat(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return base::FromErrno(errno, "fstat");
  return FromStat(st);
}

bool Fenced(const std::string& path) {
  // The keys are computed once, at the first call. Later changes to those folders are not seen.
  static const std::vector<std::string> keys = fenceKeys();
  for (const auto& k : keys) {
    if (covers(k, path)) return true;
  }
  return false;
}

base::Result<std::string> Resolve(const Mount& m, std::string_view path, bool* root) {
  if (root != nullptr) *root = false;
  auto segs = segments(path);
  if (!segs.ok()) return segs.error();
  if (segs->empty()) {
    if (root != nullptr) *root = true;
    return m.Root;
  }
  // The path is checked as spelled first, so a fenced path is refused even when a middle folder
  // does not exist yet.
  if (Fenced(join(m.Root, *segs, segs->size()))) return Fail("EACCES", kNeverShared);
  std::string parent = m.Root;
  // Only the names before the last go through realpath, so links among them are followed and must
  // end at the root or under it. The last name is never resolved.
  if (segs->size() > 1) {
    std::string p = join(m.Root, *segs, segs->size() - 1);
    char buf[PATH_MAX];
    if (::realpath(p.c_str(), buf) == nullptr) return sys("realpath", p);
    parent = buf;
    std::string prefix = m.Root.ends_with('/') ? m.Root : m.Root + "/";
    if (parent != m.Root && !parent.starts_with(prefix)) return Fail("EACCES");
    struct stat st {};
    if (::stat(parent.c_str(), &st) != 0) return sys("stat", parent);
    if (!S_ISDIR(st.st_mode)) return Fail("ENOTDIR");
  }
  std::string full = parent.ends_with('/') ? parent + segs->back() : parent + "/" + segs->back();
  // The path is checked again from the real parent. This catches a fenced folder reached through a
  // link in the middle.
  if (Fenced(full)) return Fail("EACCES", kNeverShared);
  return full;
}

base::Result<Opened> OpenFile(const Mount& m, std::string_view path, bool write, bool create, bool exclusive,
                              bool truncate, uint32_t mode) {
  auto f = Resolve(m, path);
  if (!f.ok()) return f.error();
  // The lstat gives the page a precise error before open. A link is ELOOP, a folder is EISDIR, or
  // EEXIST when an exclusive create names it.
  if (auto st = Lstat(*f); st.ok()) {
    if (st->kind == "symlink") return Fail("ELOOP", "is a symlink");
    if (st->kind == "directory") return create && exclusive ? Fail("EEXIST") : Fail("EISDIR");
  }
  // O_NOFOLLOW makes open fail on a link put in place after the lstat, and that ELOOP is mapped
  // back to the same "is a symlink" error.
  int flags = O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | (write ? O_RDWR : O_RDONLY);
  if (create) flags |= O_CREAT;
  if (create && exclusive) flags |= O_EXCL;
  if (truncate && write) flags |= O_TRUNC;
  int fd = ::open(f->c_str(), flags, mode);
  if (fd < 0) {
    if (errno == ELOOP) return Fail("ELOOP", "is a symlink");
    if (errno == EEXIST) return Fail("EEXIST");
    return sys("open", *f);
  }
  auto info = Fstat(fd);
  // The open descriptor is checked again, so a fifo, device or socket that took a file's place
  // after the lstat is closed and refused.
  if (!info.ok() || info->kind == "directory" || !info->regular) {
    ::close(fd);
    if (!info.ok()) return info.error();
    return info->kind == "directory" ? Fail("EISDIR") : Fail("EINVAL", "not a regular file");
  }
  // Opened without blocking so that a fifo cannot hold a worker; files
  // then behave as ever.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return Opened{fd, *info};
}

base::Result<std::string> PathOp(const Mount& m, std::string_view op, const Args& args) {
  if (op == "statfs") {
    struct statvfs sv {};
    if (::statvfs(m.Root.c_str(), &sv) != 0) return sys("statfs", m.Root);
    json::ObjectWriter w;
    w.Field("bsize", static_cast<uint64_t>(sv.f_frsize));
    w.Field("blocks", static_cast<uint64_t>(sv.f_blocks));
    w.Field("bfree", static_cast<uint64_t>(sv.f_bfree));
    w.Field("bavail", static_cast<uint64_t>(sv.f_bavail));
    return w.Text();
  }
  if (op == "rename") {
    auto from = args.Required("from");
    if (!from.ok()) return from.error();
    // from is resolved before to is read, so errors in from are reported first. Either end naming
    // the root is EBUSY.
    bool fromRoot = false, toRoot = false;
    auto src = Resolve(m, *from, &fromRoot);
    if (!src.ok()) return src.error();
    auto to = args.Required("to");
    if (!to.ok()) return to.error();
    auto dst = Resolve(m, *to, &toRoot);
    if (!dst.ok()) return dst.error();
    if (fromRoot || toRoot) return Fail("EBUSY");
    if (::rename(src->c_str(), dst->c_str()) != 0) {
      if (errno == EEXIST || errno == ENOTEMPTY) return Fail("ENOTEMPTY");
      if (errno == EISDIR) return Fail("EISDIR");
      if (errno == ENOTDIR) return Fail("ENOTDIR");
      return sys("rename", *src);
    }
    return std::string("{}");
  }
  if (op == "symlink") {
    auto target = args.Required("target");
    if (!target.ok() || target->find('\0') != std::string::npos) return Fail("EINVAL");
    auto p = args.Path();
    if (!p.ok()) return p.error();
    // The path still goes through Resolve, so an escaping or fenced path gets its own refusal
    // before the EPERM.
    auto f = Resolve(m, *p);
    if (!f.ok()) return f.error();
    return Fail("EPERM", "symlinks are not supported on this host");
  }
  bool known = op == "stat" || op == "mkdir" || op == "rmdir" || op == "unlink" || op == "readlink" ||
               op == "setattr";
  if (!known) return Fail("EINVAL", "unknown op");
  auto p = args.Path();
  if (!p.ok()) return p.error();
  bool isRoot = false;
  auto f = Resolve(m, *p, &isRoot);
  if (!f.ok()) return f.error();
  if (op == "stat") {
    auto st = Lstat(*f);
    if (!st.ok()) return st.error();
    return Attr(*st);
  }
  if (op == "mkdir") {
    if (::mkdir(f->c_str(), 0777) != 0) return sys("mkdir", *f);
    return std::string("{}");
  }
  if (op == "rmdir") {
    if (isRoot) return Fail("EBUSY");
    // The kind comes from lstat, so a link to a folder is ENOTDIR and is not followed.
    auto st = Lstat(*f);
    if (!st.ok()) return st.error();
    if (st->kind != "directory") return Fail("ENOTDIR");
    if (::rmdir(f->c_str()) != 0) return sys("rmdir", *f);
    return std::string("{}");
  }
  if (op == "unlink") {
    if (isRoot) return Fail("EBUSY");
    auto st = Lstat(*f);
    if (!st.ok()) return st.error();
    if (st->kind == "directory") return Fail("EISDIR");
    if (::unlink(f->c_str()) != 0) return sys("unlink", *f);
    return std::string("{}");
  }
  if (op == "readlink") {
    char buf[PATH_MAX];
    // readlink adds no terminating NUL, so the target is taken as exactly n bytes.
    ssize_t n = ::readlink(f->c_str(), buf, sizeof buf);
    if (n < 0) return sys("readlink", *f);
    json::ObjectWriter w;
    w.Field("target", std::string_view(buf, static_cast<size_t>(n)));
    return w.Text();
  }
  // setattr
  auto mode = args.Mode("mode");
  if (!mode.ok()) return mode.error();
  std::optional<double> mtime;
  if (args.Has("mtime")) {
    mtime = args.Number("mtime");
    if (!mtime || std::fabs(*mtime) > 8.64e15) return Fail("EINVAL");
  }
  std::optional<int64_t> size;
  if (args.Has("size")) {
    auto s = args.Offset("size");
    if (!s.ok()) return s.error();
    size = *s;
  }
  auto st = Lstat(*f);
  if (!st.ok()) return st.error();
  if (size) {
    if (st->kind == "directory") return Fail("EISDIR");
    if (!st->regular) return Fail("EINVAL", "not a regular file");
    int fd = ::open(f->c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return sys("open", *f);
    int rc = ::ftruncate(fd, *size);
    int e = errno;
    ::close(fd);
    if (rc != 0) return base::FromErrno(e, "truncate " + *f);
  }
  if (*mode) {
    if (st->kind == "symlink") return Fail("EINVAL", "cannot chmod a symlink");
    if (::chmod(f->c_str(), **mode) != 0) return sys("chmod", *f);
  }
  if (mtime) {
    // The mtime is in milliseconds and is split into whole seconds plus nanoseconds: 1500.25 gives
    // s = 1 and ns = 1500250000.
    double s = std::floor(*mtime / 1000);
    int64_t ns = static_cast<int64_t>(s) * 1'000'000'000 + static_cast<int64_t>(std::round((*mtime - 1000 * s) * 1e6));
    struct timespec ts[2];
    // UTIME_OMIT leaves the access time as it is, and AT_SYMLINK_NOFOLLOW sets the link's own
    // time.
    ts[0].tv_nsec = UTIME_OMIT;
    ts[0].tv_sec = 0;
    ts[1].tv_sec = ns / 1'000'000'000;
    ts[1].tv_nsec = ns % 1'000'000'000;
    // Division truncates toward zero, so a negative time needs a borrow. For -0.5 ms, ns = -500000
    // first gives sec 0 and nsec -500000, then sec -1 and nsec 999500000.
    if (ts[1].tv_nsec < 0) {
      ts[1].tv_nsec += 1'000'000'000;
      ts[1].tv_sec -= 1;
    }
    if (::utimensat(AT_FDCWD, f->c_str(), ts, AT_SYMLINK_NOFOLLOW) != 0) return sys("utimensat", *f);
  }
  return std::string("{}");
}

}  // namespace zelk::caps::fs::interim
