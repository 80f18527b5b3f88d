/*
 * Performs the folder operations, each of which answers with JSON text or an open file. Each one
 * resolves its path under the folder's root with the folder's fence set, then acts through the *At
 * calls, using the parent descriptor and name that Resolve returns. Removing, renaming and
 * creating links first pass guard, and the root itself can never be moved or removed (EBUSY).
 * Failures are built from errno or are named codes passed to Fail. A success with no data is "{}".
 */
#include "caps/fs/ops.h"

#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <limits>

#include "caps/fs/errno.h"
#include "caps/fs/paths.h"
#include "json/writer.h"

namespace zelk::caps::fs {
namespace {

constexpr std::string_view kRootBusy = "the folder root cannot be moved or removed";

base::Result<Resolved> ResolveIn(const Folder& folder, std::string_view path) {
  return Resolve(*folder.root, path, folder.fenceSet());
}

}  // namespace

base::Result<std::string> Stat(const Folder& folder, std::string_view path) {
  auto r = ResolveIn(folder, path);
  if (!r.ok()) return r.error();
  auto info = LstatAt(r->dir(), r->name);
  if (!info.ok()) return info.error();
  return info->Attr();
}

base::Result<std::string> Mkdir(const Folder& folder, std::string_view path) {
  auto r = ResolveIn(folder, path);
  if (!r.ok()) return r.error();
  // The root always exists, so creating it gives EEXIST.
  if (r->root) return base::FromErrno(EEXIST);
  if (mkdirat(r->dir(), r->name.c_str(), 0777) != 0) return base::FromErrno(errno);
  return std::string("{}");
}

base::Result<std::string> Rmdir(const Folder& folder, std::string_view path) {
  auto r = ResolveIn(folder, path);
  if (!r.ok()) return r.error();
  // guard runs before the root check, so a fence refusal wins over EBUSY.
  if (auto err = guard(*r, folder.fenceSet())) return err;
  if (r->root) return Fail("EBUSY", kRootBusy);
  if (auto err = RemoveDirAt(r->dir(), r->name)) return err;
  return std::string("{}");
}

base::Result<std::string> Unlink(const Folder& folder, std::string_view path) {
  auto r = ResolveIn(folder, path);
  if (!r.ok()) return r.error();
  if (auto err = guard(*r, folder.fenceSet())) return err;
  if (r->root) return Fail("EBUSY", kRootBusy);
  auto info = LstatAt(r->dir(), r->name);
  if (!info.ok()) return info.error();
  // Directories are refused here with EISDIR and must go through Rmdir.
  if (info->kind == "directory") return Fail("EISDIR", "is a directory");
  if (auto err = RemoveFileAt(r->dir(), r->name)) return err;
  return std::string("{}");
}

base::Result<std::string> Readlink(const Folder& folder, std::string_view path) {
  auto r = ResolveIn(folder, path);
  if (!r.ok()) return r.error();
  auto target = ReadlinkAt(r->dir(), r->name);
  if (!target.ok()) return target.error();
  json::ObjectWriter w;
  w.Field("target", *target);
  return w.Text();
}

base::Result<int64_t> mtimeNs(double ms) {
  // 8.64e15 ms (1e8 days) is the range of an ECMAScript Date.
  if (!std::isfinite(ms) || std::fabs(ms) > 8.64e15) return Fail("EINVAL");
  // floor keeps the remainder within [0, 1000) ms, even for negative times. Example: -1.5 ms gives
  // s = -1 and frac = 998500000; the borrow below turns these into secs = 0 and nanos = -1500000,
  // so the result is -1500000.
  double s = std::floor(ms / 1000);
  double frac = std::round((ms - 1000 * s) * 1e6);  // halves away from zero
  // Beyond about the years 1678 and 2262 the nanoseconds do not fit in 64
  // bits; such a time is refused rather than wrapped around.
  constexpr double kMaxSeconds = 9223372036.0;
  // kMaxSeconds is about INT64_MAX / 1e9. The overflow checks below catch the edges this rough
  // bound lets through.
  if (s > kMaxSeconds || s < -kMaxSeconds - 1) return Fail("EINVAL");
  int64_t secs = static_cast<int64_t>(s);
  int64_t nanos = static_cast<int64_t>(frac);
  // Before 1970 the seconds alone may already lie below the range that the
  // sum still fits in: borrow one second from the fraction first.
  if (secs < 0 && nanos > 0) {
    secs += 1;
    nanos -= 1000000000;
  }
  int64_t out;
  if (__builtin_mul_overflow(secs, int64_t{1000000000}, &out) || __builtin_add_overflow(out, nanos, &out)) {
    return Fail("EINVAL");
  }
  return out;
}

base::Result<std::string> SetAttr(const Folder& folder, std::string_view path, const SetAttrArgs& args) {
  auto r = ResolveIn(folder, path);
  if (!r.ok()) return r.error();
  // Every argument is checked before anything changes. After that, size, mode and mtime are
  // applied in that order, and an error stops the rest while the earlier changes stay.
  if (args.mode && !args.mode->ok()) return Fail("EINVAL");
  std::optional<int64_t> mtime;
  if (args.mtimeMs) {
    if (!args.mtimeMs->ok()) return Fail("EINVAL");
    auto ns = mtimeNs(**args.mtimeMs);
    if (!ns.ok()) return ns.error();
    mtime = *ns;
  }
  if (args.size && !args.size->ok()) return Fail("EINVAL");
  // 2^53 - 1 is the largest integer that a JSON number from the page holds exactly.
  if (args.size && **args.size > (uint64_t{1} << 53) - 1) return Fail("EINVAL");
  if (args.mode && **args.mode > 07777) return Fail("EINVAL");

  auto info = LstatAt(r->dir(), r->name);
  if (!info.ok()) return info.error();
  if (args.size) {
    if (info->kind == "directory") return Fail("EISDIR", "is a directory");
    if (!info->regular) return Fail("EINVAL", "not a regular file");
    auto opened = OpenNoFollowAt(r->dir(), r->name, {.write = true});
    if (!opened.ok()) return opened.error();
    if (ftruncate(opened->fd.get(), static_cast<off_t>(**args.size)) != 0) return base::FromErrno(errno);
  }
  if (args.mode) {
    if (info->kind == "symlink") return Fail("EINVAL", "cannot chmod a symlink");
    // Only the owner write bit is used: 0644 makes the file writable and 0444 makes it read-only.
    // The other mode bits are not applied.
    if (auto err = SetWritableAt(r->dir(), r->name, (**args.mode & 0200) != 0)) return err;
  }
  if (mtime) {
    if (auto err = SetMtimeAt(r->dir(), r->name, *mtime)) return err;
  }
  return std::string("{}");
}

base::Result<std::string> Rename(const Folder& folder, const base::Result<std::string>& from,
                                 const base::Result<std::string>& to) {
  if (!from.ok()) return Fail("EINVAL");
  auto src = ResolveIn(folder, *from);
  if (!src.ok()) return src.error();
  if (!to.ok()) return Fail("EINVAL");
  auto dst = ResolveIn(folder, *to);
  if (!dst.ok()) return dst.error();
  // Here the root check runs before guard, so moving the root gives EBUSY.
  if (src->root || dst->root) return Fail("EBUSY", kRootBusy);
  if (auto err = guard(*src, folder.fenceSet())) return err;
  if (auto err = guard(*dst, folder.fenceSet())) return err;
  if (auto err = RenameAt(src->dir(), src->name, dst->dir(), dst->name)) {
    int number = base::ErrnoOf(err);
    // A plain errno error of EEXIST or ENOTEMPTY (a non-empty target directory) is always reported
    // as ENOTEMPTY; errors of type Error pass through unchanged.
    if (base::As<Error>(err) == nullptr && (number == EEXIST || number == ENOTEMPTY)) {
      return Fail("ENOTEMPTY", "directory not empty");
    }
    return err;
  }
  return std::string("{}");
}

base::Result<std::string> Symlink(const Folder& folder, const base::Result<std::string>& target,
                                  const base::Result<std::string>& path) {
  // A NUL could not be stored in a link target, so it is refused up front.
  if (!target.ok() || target->find('\0') != std::string::npos) return Fail("EINVAL");
  if (!path.ok()) return Fail("EINVAL");
  auto r = ResolveIn(folder, *path);
  if (!r.ok()) return r.error();
  if (auto err = guard(*r, folder.fenceSet())) return err;
  // After the checks and guard, this always fails, which matches the Symlinks capability being
  // false.
  return Fail("EPERM", "symlinks are not supported on this host");
}

base::Result<std::string> StatfsRoot(const Folder& folder) {
  if (auto err = folder.root->Current()) return err;
  auto st = StatfsOf(folder.root->fd());
  if (!st.ok()) return st.error();
  return st->Json();
}

base::Result<Opened> OpenFile(const Folder& folder, std::string_view path, const OpenFlags& flags) {
  auto r = ResolveIn(folder, path);
  if (!r.ok()) return r.error();
  if (r->root) {
    // The root exists, so an exclusive create reports EEXIST before the directory case.
    if (flags.create && flags.exclusive) return Fail("EEXIST", "file already exists");
    return Fail("EISDIR", "is a directory");
  }
  return OpenNoFollowAt(r->dir(), r->name, flags);
}

}  // namespace zelk::caps::fs
