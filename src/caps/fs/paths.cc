/*
 * Splits page paths into names and resolves them beneath a held root. segments refuses forbidden
 * bytes, absolute paths and "..". Resolve also checks the path's length and the root's identity,
 * walks the names, and checks the fence against both the requested and the resolved path. guard
 * refuses an entry that has a fenced folder inside it.
 */
#include "caps/fs/paths.h"

#include <limits.h>

#include <cerrno>

#include "base/path.h"
#include "caps/fs/errno.h"

namespace zelk::caps::fs {
namespace {

constexpr std::string_view kNeverShared = "zelk never shares this path";
using base::JoinPath;
using base::SplitPath;
using beneath::kEscapes;

}  // namespace

base::Result<std::vector<std::string>> segments(std::string_view path) {
  // The bytes are checked before the leading slash, so "/a\\b" is EINVAL rather than EACCES.
  if (path.find_first_of(std::string_view("\0\\:", 3)) != std::string_view::npos) return Fail("EINVAL");
  if (!path.empty() && path[0] == '/') return Fail("EACCES", "absolute path");
  std::vector<std::string> out;
  for (std::string& part : SplitPath(path)) {
    if (part == "..") return Fail("EACCES", kEscapes);
    out.push_back(std::move(part));
  }
  return out;
}

base::Result<Resolved> Resolve(const Root& root, std::string_view path, const fence::FenceSet& fence) {
  auto segs = segments(path);
  if (!segs.ok()) return segs.error();
  // No system path is longer; checked before any folder is opened.
  if (root.path().size() + path.size() + 1 >= PATH_MAX) return base::FromErrno(ENAMETOOLONG);
  if (auto err = root.Current()) return err;
  if (segs->empty()) return Walk(root, {}, false);

  std::string requested = root.path();
  for (const std::string& s : *segs) requested = JoinPath(requested, s);
  // The fence is checked on the requested name before walking and again on the walked path, since
  // a link can reach a fenced folder under another name.
  if (fence.covers(requested)) return Fail("EACCES", kNeverShared);
  auto r = Walk(root, *segs, false);
  if (!r.ok()) return r.error();
  if (fence.covers(r->path)) return Fail("EACCES", kNeverShared);
  return r;
}

base::Error guard(const Resolved& r, const fence::FenceSet& fence) {
  if (fence.guards(r.path)) return Fail("EACCES", kNeverShared);
  return {};
}

}  // namespace zelk::caps::fs
