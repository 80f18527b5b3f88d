// The operations on one or two paths of a shared folder, and opening a file.
//
// Each takes the shared folder and the page's path(s);
// replies are compact JSON texts, failures folder errors or system errors
// (errno.h maps both). The caller has already refused changes to a
// read-only folder and holds the name-space lock the operation needs.
//
// Thread-safety: stateless. Every function blocks on the file system: loop
// tasks call them on the worker pool.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"
#include "caps/fs/errno.h"
#include "fence/fence_set.h"
#include "caps/fs/root.h"
#include "caps/fs/sys.h"

namespace zelk::caps::fs {

// A shared folder as the operations see it.
struct Folder {
  std::shared_ptr<const Root> root;        // the folder's held root; never null
  const fence::FenceSet* fence = nullptr;  // nullptr: the process's fence

  const fence::FenceSet& fenceSet() const { return fence != nullptr ? *fence : fence::ProcessFence(); }
};

// "stat": the entry's Attr.
[[nodiscard]] base::Result<std::string> Stat(const Folder& folder, std::string_view path);
// "mkdir": creates one folder; {}.
[[nodiscard]] base::Result<std::string> Mkdir(const Folder& folder, std::string_view path);
// "rmdir": removes an empty folder (not the root); {}.
[[nodiscard]] base::Result<std::string> Rmdir(const Folder& folder, std::string_view path);
// "unlink": removes a file or link (not a folder, not the root); {}.
[[nodiscard]] base::Result<std::string> Unlink(const Folder& folder, std::string_view path);
// "readlink": {"target": text}.
[[nodiscard]] base::Result<std::string> Readlink(const Folder& folder, std::string_view path);

// The members of "setattr", each absent (nullopt), invalid (an error from
// the argument reader) or given. `mtimeMs` is any JSON number; the range
// is checked here.
struct SetAttrArgs {
  std::optional<base::Result<uint32_t>> mode;
  std::optional<base::Result<double>> mtimeMs;
  std::optional<base::Result<uint64_t>> size;
};
// "setattr": size, then write permission, then write time; {}.
[[nodiscard]] base::Result<std::string> SetAttr(const Folder& folder, std::string_view path, const SetAttrArgs& args);

// "rename": `from` and `to` as the argument reader gave them (an error when
// not a string); {}.
[[nodiscard]] base::Result<std::string> Rename(const Folder& folder, const base::Result<std::string>& from,
                                               const base::Result<std::string>& to);

// "symlink": validated fully, then always EPERM "symlinks are not supported
// on this host".
[[nodiscard]] base::Result<std::string> Symlink(const Folder& folder, const base::Result<std::string>& target,
                                                const base::Result<std::string>& path);

// "statfs": the root's volume.
[[nodiscard]] base::Result<std::string> StatfsRoot(const Folder& folder);

// "open"'s file step: resolves and opens the file (see OpenNoFollowAt); an
// existing link is ELOOP "is a symlink", an existing directory EEXIST "file
// already exists" with create and exclusive, else EISDIR "is a directory".
[[nodiscard]] base::Result<Opened> OpenFile(const Folder& folder, std::string_view path, const OpenFlags& flags);

// Page milliseconds to nanoseconds since 1970 (1500.25 -> 1500250000,
// -1.5 -> -1500000): EINVAL "invalid argument" beyond ±8.64e15, for a
// non-finite value, and where 64-bit nanoseconds cannot hold the time.
[[nodiscard]] base::Result<int64_t> mtimeNs(double ms);

// Runs "stat", "mkdir", "rmdir", "unlink", "readlink", "setattr",
// "rename", "symlink" or "statfs" with the request's members; any other
// name is EINVAL "unknown op". `A` is the request's argument reader:
// Path(), Required(key), Has(key), Number(key), Offset(key) and Mode(key)
// as the folder protocol defines them.
template <class A>
[[nodiscard]] base::Result<std::string> PathOp(const Folder& folder, std::string_view op, const A& args);

template <class A>
base::Result<std::string> PathOp(const Folder& folder, std::string_view op, const A& args) {
  using OnePath = base::Result<std::string> (*)(const Folder&, std::string_view);
  OnePath one = op == "stat"       ? &Stat
                : op == "mkdir"    ? &Mkdir
                : op == "rmdir"    ? &Rmdir
                : op == "unlink"   ? &Unlink
                : op == "readlink" ? &Readlink
                                   : nullptr;
  if (one != nullptr || op == "setattr") {
    base::Result<std::string> path = args.Path();
    if (!path.ok()) return path.error();
    if (one != nullptr) return one(folder, *path);
    SetAttrArgs set;
    if (auto mode = args.Mode("mode"); !mode.ok()) {
      set.mode = base::Result<uint32_t>(mode.error());
    } else if (mode->has_value()) {
      set.mode = base::Result<uint32_t>(static_cast<uint32_t>(**mode));
    }
    if (args.Has("mtime")) {
      std::optional<double> ms = args.Number("mtime");
      set.mtimeMs = ms ? base::Result<double>(*ms) : base::Result<double>(Fail("EINVAL"));
    }
    if (args.Has("size")) {
      auto size = args.Offset("size");
      set.size =
          size.ok() ? base::Result<uint64_t>(static_cast<uint64_t>(*size)) : base::Result<uint64_t>(size.error());
    }
    return SetAttr(folder, *path, set);
  }
  if (op == "rename") return Rename(folder, args.Required("from"), args.Required("to"));
  if (op == "symlink") return Symlink(folder, args.Required("target"), args.Path());
  if (op == "statfs") return StatfsRoot(folder);
  return Fail("EINVAL", "unknown op");
}

}  // namespace zelk::caps::fs
