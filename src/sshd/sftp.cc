/*
 * Serves SFTP requests inside the SSH connection through libssh's sftp message calls: Serve picks
 * a handler by request type, and each reply is sent before it returns. A path is made absolute
 * against the session folder and checked against the fence. It is then walked one name at a time
 * from a descriptor of "/" (beneath::Walk), and the operation acts through *at calls on the walked
 * parent descriptor. The fence is checked on the path as given, on the walked path and, for opened
 * files and folders, on the kernel's own path of the descriptor. Open files and folders live in a
 * slot table whose handles carry an index and a generation, checked on every use.
 */
#include "sshd/sftp.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "beneath/error.h"

namespace zelk::sshd {
namespace {

// Turns an errno into an SFTP status code; 0 is OK and every number not listed here (EEXIST,
// ELOOP, ENOSPC...) is a generic failure, whose strerror text status() still sends along.
uint32_t statusOf(int err) {
  switch (err) {
    case 0:
      return SSH_FX_OK;
    case ENOENT:
    case ENOTDIR:
      return SSH_FX_NO_SUCH_FILE;
    case EACCES:
    case EPERM:
      return SSH_FX_PERMISSION_DENIED;
    case EBADF:
      return SSH_FX_INVALID_HANDLE;
    case ENOSYS:
      return SSH_FX_OP_UNSUPPORTED;
    default:
      return SSH_FX_FAILURE;
  }
}

// Every reply carries size, owner, mode and both times; the times are cut to 32 bits for the
// attribute fields.
sftp_attributes_struct attrsOf(const struct stat& st) {
  sftp_attributes_struct a{};
  a.flags =
      SSH_FILEXFER_ATTR_SIZE | SSH_FILEXFER_ATTR_UIDGID | SSH_FILEXFER_ATTR_PERMISSIONS | SSH_FILEXFER_ATTR_ACMODTIME;
  a.size = static_cast<uint64_t>(st.st_size);
  a.uid = st.st_uid;
  a.gid = st.st_gid;
  a.permissions = st.st_mode;
  a.atime = static_cast<uint32_t>(st.st_atime);
  a.mtime = static_cast<uint32_t>(st.st_mtime);
  return a;
}

// The "ls -l" line OpenSSH's client prints for a long listing.
std::string longName(const std::string& name, const struct stat& st) {
  // Ten characters plus the terminator: the type letter, then one letter per permission bit. For a
  // folder with mode 0754 the loop tests 0400, 0200, 0100 … 01 in turn and yields "drwxr-xr--".
  char mode[11] = "----------";
  if (S_ISDIR(st.st_mode)) mode[0] = 'd';
  if (S_ISLNK(st.st_mode)) mode[0] = 'l';
  if (S_ISCHR(st.st_mode)) mode[0] = 'c';
  if (S_ISBLK(st.st_mode)) mode[0] = 'b';
  if (S_ISFIFO(st.st_mode)) mode[0] = 'p';
  if (S_ISSOCK(st.st_mode)) mode[0] = 's';
  const char* rwx = "rwxrwxrwx";
  for (int i = 0; i < 9; ++i) {
    if (st.st_mode & (0400 >> i)) mode[1 + i] = rwx[i];
  }
  // Stays empty when localtime_r fails, so the line then just has an empty date column.
  char when[32] = "";
  struct tm tm {};
  time_t t = st.st_mtime;
  if (::localtime_r(&t, &tm) != nullptr) ::strftime(when, sizeof when, "%b %e %H:%M", &tm);
  // Owner and group are printed as numbers, not looked-up names.
  return fmt::format("{} {:>3} {:<8} {:<8} {:>8} {} {}", mode, st.st_nlink, st.st_uid, st.st_gid, st.st_size, when,
                     name);
}

// The system error number of a failed resolution.
int errnoOf(const base::Error& err) {
  // An errno carried by the error wins; a beneath error is mapped from its code text for the four
  // codes listed; anything else becomes EIO.
  if (int n = base::ErrnoOf(err); n != 0) return n;
  if (const auto* fe = base::As<beneath::Error>(err)) {
    const std::string& code = fe->Code();
    if (code == "ENOTDIR") return ENOTDIR;
    if (code == "EACCES") return EACCES;
    if (code == "ELOOP") return ELOOP;
    if (code == "EINVAL") return EINVAL;
  }
  return EIO;
}

// The name to hand the *at calls for a resolved entry: the root itself is
// "." in its own descriptor.
const char* leafOf(const beneath::Resolved& r) { return r.root ? "." : r.name.c_str(); }

// Asks the kernel, through /proc, which path the descriptor refers to now; empty when readlink
// fails or the result fills the whole buffer and may be cut short.
std::string fdPath(int fd) {
  char buf[PATH_MAX];
  std::string link = "/proc/self/fd/" + std::to_string(fd);
  ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return {};
  return std::string(buf, static_cast<size_t>(n));
}

}  // namespace

// A descriptor of "/" is opened once for all walks; when that fails top_ stays empty and every
// place() answers EIO.
Sftp::Sftp(std::string dir, const fence::FenceSet& fence) : dir_(std::move(dir)), fence_(fence) {
  auto top = beneath::Root::Open("/");
  if (top.ok()) top_ = std::move(*top);
}

// Every handle still open when the session ends is closed here.
Sftp::~Sftp() {
  for (auto& h : handles_) release(h);
}

// A null, empty or relative path is joined to dir_, or to the process's working folder when dir_
// is empty, or to "/" when getcwd fails. For example "docs" with dir_ "/home/u" becomes
// "/home/u/docs" before fence::cleanPath.
std::string Sftp::Resolve(const char* path) const {
  std::string p = path != nullptr ? path : "";
  if (p.empty() || p[0] != '/') {
    std::string base = dir_;
    if (base.empty()) {
      char cwd[PATH_MAX];
      base = ::getcwd(cwd, sizeof cwd) != nullptr ? cwd : "/";
    }
    p = base + "/" + p;
  }
  return fence::cleanPath(p);
}

// Returns 0 and fills out, or an errno, or kDenied for a fenced path. `whole` adds the guards
// test, passed by callers that remove or move the entry itself.
int Sftp::place(const char* name, bool follow, bool whole, beneath::Resolved& out) const {
  if (!top_) return EIO;
  std::string abs = Resolve(name);
  if (fence_.covers(abs) || (whole && fence_.guards(abs))) return kDenied;
  std::vector<std::string> names;
  // Splits after the leading slash: "/a/b" gives {"a", "b"}, and "/" gives no names, which Walk
  // resolves to the root.
  for (size_t i = 1; i < abs.size();) {
    size_t slash = abs.find('/', i);
    if (slash == std::string::npos) slash = abs.size();
    names.push_back(abs.substr(i, slash - i));
    i = slash + 1;
  }
  auto r = beneath::Walk(*top_, names, follow);
  if (!r.ok()) return errnoOf(r.error());
  // Checked again on the walked path, which can differ from the given one once links were
  // followed.
  if (fence_.covers(r->path) || (whole && fence_.guards(r->path))) return kDenied;
  out = std::move(*r);
  return 0;
}

// A descriptor whose path cannot be read counts as not allowed.
bool Sftp::allowedFd(int fd) const {
  std::string real = fdPath(fd);
  return !real.empty() && !fence_.covers(real);
}

// A handle is 8 bytes: a 4-byte slot index and a 4-byte generation, in native byte order.
Sftp::Handle* Sftp::lookup(ssh_string handle) {
  // Handles are checked here, not by libssh: its own lookup reads one slot
  // past its table for a crafted handle.
  if (handle == nullptr || ssh_string_len(handle) != 8) return nullptr;
  uint32_t idx, gen;
  std::memcpy(&idx, ssh_string_data(handle), 4);
  std::memcpy(&gen, static_cast<const char*>(ssh_string_data(handle)) + 4, 4);
  if (idx >= handles_.size()) return nullptr;
  Handle& h = handles_[idx];
  // A handle for a reused slot has an older generation, and a handle for a released slot finds
  // neither fd nor dir; both are refused.
  if (h.generation != gen || (h.fd < 0 && h.dir == nullptr)) return nullptr;
  return &h;
}

// Reuses the first free slot, grows the table up to kMaxHandles, and returns null when it is full;
// the caller then still owns fd or dir.
ssh_string Sftp::store(int fd, DIR* dir, std::string path) {
  size_t idx = 0;
  while (idx < handles_.size() && (handles_[idx].fd >= 0 || handles_[idx].dir != nullptr)) ++idx;
  if (idx == kMaxHandles) return nullptr;
  if (idx == handles_.size()) handles_.emplace_back();
  Handle& h = handles_[idx];
  // A fresh generation per store makes a re-issued index yield a different handle than before.
  h.generation = nextGeneration_++;
  h.fd = fd;
  h.dir = dir;
  h.path = std::move(path);
  ssh_string s = ssh_string_new(8);
  if (s == nullptr) {
    // The caller closes what it gave; the slot must not keep it.
    h.fd = -1;
    h.dir = nullptr;
    h.path.clear();
    return nullptr;
  }
  auto i32 = static_cast<uint32_t>(idx);
  std::memcpy(ssh_string_data(s), &i32, 4);
  std::memcpy(static_cast<char*>(ssh_string_data(s)) + 4, &h.generation, 4);
  return s;
}

// closedir also closes the folder's descriptor, which is why folder slots keep fd at -1; the
// generation is kept, so old handles to this slot stay invalid.
void Sftp::release(Handle& h) {
  if (h.dir != nullptr) ::closedir(h.dir);
  if (h.fd >= 0) ::close(h.fd);
  h.dir = nullptr;
  h.fd = -1;
  h.path.clear();
}

// Returns whether the reply was sent; errors carry strerror's text, success an empty one.
bool Sftp::status(sftp_client_message msg, int err) {
  uint32_t code = statusOf(err);
  return sftp_reply_status(msg, code, err == 0 ? "" : std::strerror(err)) == 0;
}

bool Sftp::denied(sftp_client_message msg) {
  return sftp_reply_status(msg, SSH_FX_PERMISSION_DENIED, "zelk: this path is never shared") == 0;
}

// Sends the fixed fence text for kDenied, otherwise the errno's status.
bool Sftp::failed(sftp_client_message msg, int placed) { return placed == kDenied ? denied(msg) : status(msg, placed); }

// A false result means a reply could not be sent; `name` is the request's first path.
bool Sftp::Serve(sftp_client_message msg) {
  const char* name = sftp_client_message_get_filename(msg);
  switch (sftp_client_message_get_type(msg)) {
    case SSH_FXP_OPEN:
      return open(msg);
    case SSH_FXP_CLOSE: {
      Handle* h = lookup(msg->handle);
      if (h == nullptr) return status(msg, EBADF);
      release(*h);
      return status(msg, 0);
    }
    case SSH_FXP_READ:
      return read(msg);
    case SSH_FXP_WRITE:
      return write(msg);
    case SSH_FXP_STAT:
    case SSH_FXP_LSTAT: {
      // STAT follows a final link and LSTAT does not; Walk has already followed it when asked, so
      // fstatat itself never does.
      bool follow = sftp_client_message_get_type(msg) == SSH_FXP_STAT;
      beneath::Resolved r;
      if (int e = place(name, follow, false, r)) return failed(msg, e);
      struct stat st {};
      if (::fstatat(r.dir(), leafOf(r), &st, AT_SYMLINK_NOFOLLOW) != 0) return status(msg, errno);
      auto a = attrsOf(st);
      return sftp_reply_attr(msg, &a) == 0;
    }
    case SSH_FXP_FSTAT: {
      Handle* h = lookup(msg->handle);
      if (h == nullptr) return status(msg, EBADF);
      struct stat st {};
      // Folder handles have fd -1, so their descriptor comes from dirfd.
      if (::fstat(h->fd >= 0 ? h->fd : ::dirfd(h->dir), &st) != 0) return status(msg, errno);
      auto a = attrsOf(st);
      return sftp_reply_attr(msg, &a) == 0;
    }
    case SSH_FXP_SETSTAT: {
      beneath::Resolved r;
      if (int e = place(name, true, false, r)) return failed(msg, e);
      // The entry pinned, then changed through its own /proc entry: no
      // name is looked up again, and a link put there meanwhile is not
      // followed.
      int pin = ::openat(r.dir(), leafOf(r), O_PATH | O_NOFOLLOW | O_CLOEXEC);
      if (pin < 0) return status(msg, errno);
      struct stat st {};
      bool ok;
      if (::fstat(pin, &st) != 0) {
        ok = status(msg, errno);
      } else if (S_ISLNK(st.st_mode)) {
        ok = status(msg, ELOOP);
      } else {
        // fd -1 makes setstat use path calls, which reach the pinned entry through its
        // /proc/self/fd name.
        ok = setstat(msg, -1, "/proc/self/fd/" + std::to_string(pin));
      }
      ::close(pin);
      return ok;
    }
    case SSH_FXP_FSETSTAT: {
      Handle* h = lookup(msg->handle);
      if (h == nullptr) return status(msg, EBADF);
      // The descriptor is used directly, so the empty path is never read.
      return setstat(msg, h->fd >= 0 ? h->fd : ::dirfd(h->dir), {});
    }
    case SSH_FXP_OPENDIR: {
      beneath::Resolved r;
      if (int e = place(name, true, false, r)) return failed(msg, e);
      // O_NOFOLLOW makes a link swapped in after the walk fail instead of being followed.
      int fd = ::openat(r.dir(), leafOf(r), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
      if (fd < 0) return status(msg, errno);
      // The fence is checked on where the descriptor actually landed, not on the name used to
      // reach it.
      if (!allowedFd(fd)) {
        ::close(fd);
        return denied(msg);
      }
      // The real path is kept so readdir can check each entry's full path against the fence.
      std::string real = fdPath(fd);
      DIR* d = ::fdopendir(fd);
      if (d == nullptr) {
        int e = errno;
        ::close(fd);
        return status(msg, e);
      }
      // On a full table the DIR is closed here, which also closes fd.
      ssh_string hs = store(-1, d, real);
      if (hs == nullptr) {
        ::closedir(d);
        return sftp_reply_status(msg, SSH_FX_FAILURE, "zelk: too many open files in this session") == 0;
      }
      bool ok = sftp_reply_handle(msg, hs) == 0;
      ssh_string_free(hs);
      return ok;
    }
    case SSH_FXP_READDIR:
      return readdir(msg);
    case SSH_FXP_REMOVE: {
      beneath::Resolved r;
      if (int e = place(name, false, true, r)) return failed(msg, e);
      // The root of the walk is no entry in a parent, so it cannot be removed: EBUSY.
      if (r.root) return status(msg, EBUSY);
      return status(msg, ::unlinkat(r.dir(), r.name.c_str(), 0) == 0 ? 0 : errno);
    }
    case SSH_FXP_MKDIR: {
      beneath::Resolved r;
      if (int e = place(name, false, false, r)) return failed(msg, e);
      if (r.root) return status(msg, EEXIST);
      // Client permissions masked to 07777, else 0777; the process umask still applies.
      mode_t mode = msg->attr != nullptr && (msg->attr->flags & SSH_FILEXFER_ATTR_PERMISSIONS)
                        ? static_cast<mode_t>(msg->attr->permissions & 07777)
                        : 0777;
      return status(msg, ::mkdirat(r.dir(), r.name.c_str(), mode) == 0 ? 0 : errno);
    }
    case SSH_FXP_RMDIR: {
      beneath::Resolved r;
      if (int e = place(name, false, true, r)) return failed(msg, e);
      if (r.root) return status(msg, EBUSY);
      return status(msg, ::unlinkat(r.dir(), r.name.c_str(), AT_REMOVEDIR) == 0 ? 0 : errno);
    }
    case SSH_FXP_REALPATH: {
      // Every link followed, the answer checked like any other path: the
      // client learns no name inside a fenced folder.
      beneath::Resolved r;
      if (int e = place(name, true, false, r)) return failed(msg, e);
      sftp_attributes_struct a{};
      return sftp_reply_name(msg, r.path.c_str(), &a) == 0;
    }
    case SSH_FXP_RENAME: {
      beneath::Resolved from, to;
      if (int e = place(name, false, true, from)) return failed(msg, e);
      // The second path (the new name) comes in the message's data.
      if (int e = place(sftp_client_message_get_data(msg), false, true, to)) return failed(msg, e);
      if (from.root || to.root) return status(msg, EBUSY);
      // The protocol's own rename never replaces an existing target.
      int rc = ::renameat2(from.dir(), from.name.c_str(), to.dir(), to.name.c_str(), RENAME_NOREPLACE);
      return status(msg, rc == 0 ? 0 : errno);
    }
    case SSH_FXP_READLINK: {
      beneath::Resolved r;
      if (int e = place(name, false, false, r)) return failed(msg, e);
      if (r.root) return status(msg, EINVAL);
      char buf[PATH_MAX];
      // One byte is left for the terminator, which readlinkat does not write.
      ssize_t n = ::readlinkat(r.dir(), r.name.c_str(), buf, sizeof buf - 1);
      if (n < 0) return status(msg, errno);
      buf[n] = '\0';
      sftp_attributes_struct a{};
      return sftp_reply_name(msg, buf, &a) == 0;
    }
    case SSH_FXP_SYMLINK: {
      // OpenSSH sends the link's target first and the new link second.
      const char* target = name;
      if (target == nullptr) return denied(msg);
      beneath::Resolved link;
      if (int e = place(sftp_client_message_get_data(msg), false, false, link)) return failed(msg, e);
      if (link.root) return status(msg, EEXIST);
      return status(msg, ::symlinkat(target, link.dir(), link.name.c_str()) == 0 ? 0 : errno);
    }
    case SSH_FXP_EXTENDED:
      return extended(msg);
    default:
      return sftp_reply_status(msg, SSH_FX_OP_UNSUPPORTED, "unsupported request") == 0;
  }
}

// Opens only regular files; the handle keeps the walked path.
bool Sftp::open(sftp_client_message msg) {
  // A link at the end is followed here, and its target checked, before
  // anything is opened or made: the open itself follows no link.
  beneath::Resolved r;
  if (int e = place(sftp_client_message_get_filename(msg), true, false, r)) return failed(msg, e);
  uint32_t f = sftp_client_message_get_flags(msg);
  int flags = O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW;
  // A request with neither READ nor WRITE opens read-only.
  if ((f & SSH_FXF_READ) && (f & SSH_FXF_WRITE)) {
    flags |= O_RDWR;
  } else if (f & SSH_FXF_WRITE) {
    flags |= O_WRONLY;
  } else {
    flags |= O_RDONLY;
  }
  if (f & SSH_FXF_APPEND) flags |= O_APPEND;
  if (f & SSH_FXF_CREAT) flags |= O_CREAT;
  // Truncation waits for the descriptor's own check: a link changed after
  // the path's check must not cost a fenced file its content.
  bool truncate = (f & SSH_FXF_TRUNC) != 0 && (flags & O_ACCMODE) != O_RDONLY;
  if (f & SSH_FXF_EXCL) flags |= O_EXCL;
  mode_t mode = msg->attr != nullptr && (msg->attr->flags & SSH_FILEXFER_ATTR_PERMISSIONS)
                    ? static_cast<mode_t>(msg->attr->permissions & 07777)
                    : 0666;
  // With follow set, Walk has already followed a final link, so r names its target and O_NOFOLLOW
  // refuses a link put there since.
  int fd = ::openat(r.dir(), leafOf(r), flags, mode);
  if (fd < 0) return status(msg, errno);
  struct stat st {};
  // Folders, devices and FIFOs are refused; O_NONBLOCK on the open keeps a FIFO from blocking the
  // worker before this test.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return sftp_reply_status(msg, SSH_FX_FAILURE, "zelk: only regular files are opened") == 0;
  }
  if (!allowedFd(fd)) {
    ::close(fd);
    return denied(msg);
  }
  if (truncate && ::ftruncate(fd, 0) != 0) {
    int e = errno;
    ::close(fd);
    return status(msg, e);
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  ssh_string hs = store(fd, nullptr, r.path);
  if (hs == nullptr) {
    ::close(fd);
    return sftp_reply_status(msg, SSH_FX_FAILURE, "zelk: too many open files in this session") == 0;
  }
  bool ok = sftp_reply_handle(msg, hs) == 0;
  ssh_string_free(hs);
  return ok;
}

bool Sftp::read(sftp_client_message msg) {
  Handle* h = lookup(msg->handle);
  if (h == nullptr || h->fd < 0) return status(msg, EBADF);
  // Each read is capped at kMaxRead; the buffer only grows and is reused for later reads.
  uint32_t len = std::min(msg->len, kMaxRead);
  if (readBuf_.size() < len) readBuf_.resize(len);
  ssize_t n;
  do {
    n = ::pread(h->fd, readBuf_.data(), len, static_cast<off_t>(msg->offset));
  } while (n < 0 && errno == EINTR);
  if (n < 0) return status(msg, errno);
  // Zero bytes for a non-zero length is end of file; a zero-length request gets empty data.
  if (n == 0 && len > 0) return sftp_reply_status(msg, SSH_FX_EOF, "end of file") == 0;
  return sftp_reply_data(msg, readBuf_.data(), static_cast<int>(n)) == 0;
}

bool Sftp::write(sftp_client_message msg) {
  Handle* h = lookup(msg->handle);
  if (h == nullptr || h->fd < 0) return status(msg, EBADF);
  // A write without data writes nothing and answers OK.
  const char* p = msg->data != nullptr ? static_cast<const char*>(ssh_string_data(msg->data)) : "";
  size_t left = msg->data != nullptr ? ssh_string_len(msg->data) : 0;
  auto off = static_cast<off_t>(msg->offset);
  while (left > 0) {
    ssize_t n = ::pwrite(h->fd, p, left, off);
    if (n < 0 && errno == EINTR) continue;
    // A write of zero bytes is reported as EIO instead of looping forever.
    if (n <= 0) return status(msg, n < 0 ? errno : EIO);
    p += n;
    off += n;
    left -= static_cast<size_t>(n);
  }
  return status(msg, 0);
}

bool Sftp::readdir(sftp_client_message msg) {
  Handle* h = lookup(msg->handle);
  if (h == nullptr || h->dir == nullptr) return status(msg, EBADF);
  int count = 0;
  // Sends up to kReadDirBatch entries per request; the DIR keeps its position between requests.
  // "." and ".." are always listed, fenced entries are skipped, and so are entries gone before
  // fstatat.
  while (count < kReadDirBatch) {
    errno = 0;
    struct dirent* e = ::readdir(h->dir);
    if (e == nullptr) break;
    std::string entry = h->path + "/" + e->d_name;
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0 && fence_.covers(entry)) continue;
    struct stat st {};
    if (::fstatat(::dirfd(h->dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    auto a = attrsOf(st);
    // A failed add returns false without any reply.
    if (sftp_reply_names_add(msg, e->d_name, longName(e->d_name, st).c_str(), &a) != 0) return false;
    ++count;
  }
  // Only the end of the folder yields EOF: skipped entries do not count, so the loop reads on
  // until it has entries or none remain.
  if (count == 0) return sftp_reply_status(msg, SSH_FX_EOF, "") == 0;
  return sftp_reply_names(msg) == 0;
}

// Applies size, mode, times and owner in that order and stops at the first error; changes made
// before it stay. A request without attributes answers OK.
bool Sftp::setstat(sftp_client_message msg, int fd, const std::string& path) {
  sftp_attributes a = msg->attr;
  if (a == nullptr) return status(msg, 0);
  auto fail = [&](int rc) { return rc != 0 ? errno : 0; };
  int err = 0;
  if (!err && (a->flags & SSH_FILEXFER_ATTR_SIZE)) {
    err = fail(fd >= 0 ? ::ftruncate(fd, static_cast<off_t>(a->size))
                       : ::truncate(path.c_str(), static_cast<off_t>(a->size)));
  }
  if (!err && (a->flags & SSH_FILEXFER_ATTR_PERMISSIONS)) {
    auto mode = static_cast<mode_t>(a->permissions & 07777);
    err = fail(fd >= 0 ? ::fchmod(fd, mode) : ::chmod(path.c_str(), mode));
  }
  if (!err && (a->flags & SSH_FILEXFER_ATTR_ACMODTIME)) {
    // Times are whole seconds, nanoseconds zero.
    struct timespec ts[2] = {{static_cast<time_t>(a->atime), 0}, {static_cast<time_t>(a->mtime), 0}};
    err = fail(fd >= 0 ? ::futimens(fd, ts) : ::utimensat(AT_FDCWD, path.c_str(), ts, 0));
  }
  if (!err && (a->flags & SSH_FILEXFER_ATTR_UIDGID)) {
    err = fail(fd >= 0 ? ::fchown(fd, a->uid, a->gid) : ::chown(path.c_str(), a->uid, a->gid));
  }
  return status(msg, err);
}

// Only posix-rename and hardlink are served; posix-rename replaces an existing target, unlike
// SSH_FXP_RENAME.
bool Sftp::extended(sftp_client_message msg) {
  std::string_view what =
      sftp_client_message_get_submessage(msg) != nullptr ? sftp_client_message_get_submessage(msg) : "";
  bool rename = what == "posix-rename@openssh.com";
  if (!rename && what != "hardlink@openssh.com") {
    return sftp_reply_status(msg, SSH_FX_OP_UNSUPPORTED, "unsupported extension") == 0;
  }
  // A hard link is made to the entry itself, a link included, as link(2)
  // does on this system.
  beneath::Resolved from, to;
  // Only a rename checks its source with guards too; a hard link's source is checked with covers
  // alone.
  if (int e = place(sftp_client_message_get_filename(msg), false, rename, from)) return failed(msg, e);
  if (int e = place(sftp_client_message_get_data(msg), false, true, to)) return failed(msg, e);
  if (from.root || to.root) return status(msg, EBUSY);
  int rc = rename ? ::renameat(from.dir(), from.name.c_str(), to.dir(), to.name.c_str())
                  : ::linkat(from.dir(), from.name.c_str(), to.dir(), to.name.c_str(), 0);
  return status(msg, rc == 0 ? 0 : errno);
}

}  // namespace zelk::sshd
