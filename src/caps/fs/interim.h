// The least of the path layer that the folder server needs until the full
// path layer (path resolution, the fence, entry descriptions and the path
// operations) lands next to it: everything here lives in namespace interim
// so that the two can meet without clashes, and the server calls only the
// functions below.
//
// Linux counterpart: entries are described with lstat/fstat, files are
// opened with O_NOFOLLOW, the root is a realpath() result.
//
// Thread-safety: the functions are reentrant; they block on the file system
// and run on the worker pool.
#ifndef ZELK_CAPS_FS_INTERIM_H_
#define ZELK_CAPS_FS_INTERIM_H_

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "caps/fs/args.h"

namespace zelk::caps::fs {
struct Mount;
}

namespace zelk::caps::fs::interim {

// One directory entry, never followed through a link.
struct Info {
  std::string kind;  // "file", "directory" or "symlink" (others: "file")
  bool regular = false;
  int64_t size = 0;
  int64_t mtimeNs = 0;
  uint32_t mode = 0;
  uint64_t ino = 0;
  uint64_t dev = 0;
};

Info FromStat(const struct stat& st);
// "\"size-mtimeNs-ino\"".
std::string Etag(const Info& info);
// The entry's JSON description for the page: kind, size, mtime (ms), mode,
// ino, etag.
std::string Attr(const Info& info);

base::Result<Info> Lstat(const std::string& path);
base::Result<Info> Fstat(int fd);

// Whether `path` is, or lies in, a folder that is never shared: the
// program's own configuration, data, state and cache folders.
bool Fenced(const std::string& path);

// The page's path inside the mount as a path on this machine: never
// outside the root, the last element never followed. `root` is set when the
// path names the root itself.
base::Result<std::string> Resolve(const Mount& m, std::string_view path, bool* root = nullptr);

struct Opened {
  int fd = -1;
  Info info;
};
// Opens the page's path as a regular file, never following a link at the
// end (ELOOP "is a symlink").
base::Result<Opened> OpenFile(const Mount& m, std::string_view path, bool write, bool create, bool exclusive,
                              bool truncate, uint32_t mode);

// Runs a path operation other than open, release, read, write, list and
// watch; the reply is JSON text. Unknown names: EINVAL "unknown op".
base::Result<std::string> PathOp(const Mount& m, std::string_view op, const Args& args);

}  // namespace zelk::caps::fs::interim

#endif  // ZELK_CAPS_FS_INTERIM_H_
