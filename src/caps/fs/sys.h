// The Linux file-system layer of the folder capability.
//
// Every operation names an entry by a directory descriptor and one name in
// it (the *at calls; a name with "/" or NUL, "." or ".." is EINVAL), so
// that a path that was checked cannot be swapped for another between the
// check and the use: the caller resolves the folders on the way itself
// (paths.h) and hands over the open parent. A link at the end is never
// followed: it is described, refused on open, removed and
// timed as itself. Entries are told apart by device and inode, not by name.
//
// The layer's own refusals are folder errors (errno.h); every other failure
// is the system's error number (base::ErrnoError) unchanged.
//
// Thread-safety: stateless; any function may run on any thread at once.
// Every function here blocks on the file system: loop tasks call them on
// the worker pool.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"
#include "beneath/fd.h"
#include "beneath/open.h"

namespace zelk::caps::fs {

// Descriptors and opening beneath a folder (beneath/fd.h, beneath/open.h).
using beneath::Fd;
using beneath::KernelBeneath;
using beneath::OpenBeneath;
using beneath::SetKernelBeneath;

// The description of one directory entry itself (never what a link points
// to).
struct Info {
  std::string kind;      // "file", "directory" or "symlink"
  bool regular = false;  // kind == "file"
  int64_t size = 0;
  int64_t mtimeNs = 0;  // nanoseconds since 1970
  int64_t atimeNs = 0;  // kept, never sent to the page
  uint32_t mode = 0;    // 0666, or 0444 without the owner-write bit; +0111 for a directory
  uint64_t ino = 0;
  uint64_t dev = 0;  // the device, for identity; not sent to the page

  // "\"<size>-<mtimeNs>-<ino>\"".
  [[nodiscard]] std::string Etag() const;
  // The page's attribute object {"kind","size","mtime","mode","ino","etag"}
  // as compact JSON; mtime in milliseconds with a fraction.
  [[nodiscard]] std::string Attr() const;
  // Same entry on the same device.
  [[nodiscard]] bool SameEntry(const Info& other) const { return ino == other.ino && dev == other.dev; }

  friend bool operator==(const Info&, const Info&) = default;
};

// The Info of a stat result.
[[nodiscard]] Info InfoOf(const struct stat& st);

// Describes `name` in `dir` without following a link there; an empty name
// describes `dir` itself.
[[nodiscard]] base::Result<Info> LstatAt(int dir, std::string_view name);
// Describes an open file.
[[nodiscard]] base::Result<Info> FstatInfo(int fd);

struct OpenFlags {
  bool write = false;
  bool create = false;
  bool exclusive = false;  // with create: the entry must not exist
  bool truncate = false;   // cut an existing regular file to 0
  uint32_t mode = 0666;    // only the owner-write bit 0200 counts
};

// Opens `name` in `dir` without following a link, without blocking (a FIFO
// or device never holds the caller) and without taking a terminal: read
// access, plus write with `write`. Only regular files are opened for data;
// a link is ELOOP "is a symlink", a directory EISDIR "is a directory",
// anything else EINVAL "not a regular file". A new file gets 0666, or 0444
// when the mode lacks 0200 (less the umask), never execute bits. The
// truncation happens after the entry is known to be a regular file.
struct Opened {
  Fd fd;
  Info info;
};
[[nodiscard]] base::Result<Opened> OpenNoFollowAt(int dir, std::string_view name, const OpenFlags& flags);

// Reads up to `size` bytes at `offset` (fewer only at the end of the
// file); interrupted reads are resumed. ErrFileClosed for a closed file.
[[nodiscard]] base::Result<std::string> ReadAt(int fd, uint64_t offset, size_t size);
// Writes all of `data` at `offset`, resuming short and interrupted writes;
// a failure (ENOSPC, EFBIG, ...) may leave part of it written.
[[nodiscard]] base::Error WriteAt(int fd, uint64_t offset, std::string_view data);

// Opens the directory `name` in `dir` (or `dir` itself for an empty name)
// for reading its entries, without following a link there.
[[nodiscard]] base::Result<Fd> OpenDirAt(int dir, std::string_view name);

// Removes the file or link `name` (a link itself, never its target).
[[nodiscard]] base::Error RemoveFileAt(int dir, std::string_view name);
// Removes the empty directory `name`; a link or anything else is ENOTDIR
// "not a directory"; a directory with entries the system's ENOTEMPTY.
[[nodiscard]] base::Error RemoveDirAt(int dir, std::string_view name);
// Whether the directory `name` has no entries.
[[nodiscard]] base::Result<bool> EmptyDirAt(int dir, std::string_view name);

// Moves `from` in `fromDir` to `to` in `toDir`, replacing what is there:
// a directory replaces only an empty directory (ENOTDIR "not a directory",
// ENOTEMPTY "directory not empty"), a non-directory never replaces a
// directory (EISDIR "is a directory"). The same entry under another name
// moves without these tests. The replacement is the system's atomic one: a
// failed move leaves both entries in place.
[[nodiscard]] base::Error RenameAt(int fromDir, std::string_view from, int toDir, std::string_view to);

// Sets the write time of `name` itself (a link's own time); an empty name
// sets `dir`'s (which may be a path descriptor). The access time is left as
// it is.
[[nodiscard]] base::Error SetMtimeAt(int dir, std::string_view name, int64_t mtimeNs);

// Turns the write permission of `name` (never a link) on (owner write) or
// off (all write bits); no other bit changes. An empty name changes `dir`.
[[nodiscard]] base::Error SetWritableAt(int dir, std::string_view name, bool writable);

// The link's target text.
[[nodiscard]] base::Result<std::string> ReadlinkAt(int dir, std::string_view name);

// Disk space of the volume holding `fd`: the allocation unit (4096 when the
// system reports none) and the total, free and caller-available space in
// such units.
struct Statfs {
  uint64_t bsize = 0;
  uint64_t blocks = 0;
  uint64_t bfree = 0;
  uint64_t bavail = 0;
  // {"bsize","blocks","bfree","bavail"}.
  [[nodiscard]] std::string Json() const;
};
[[nodiscard]] base::Result<Statfs> StatfsOf(int fd);

// The final path of an existing `path`, every link resolved.
[[nodiscard]] base::Result<std::string> Realpath(const std::string& path);

}  // namespace zelk::caps::fs
