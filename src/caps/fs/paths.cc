#include "caps/fs/paths.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <deque>

#include "caps/fs/errno.h"

namespace zelk::caps::fs {
namespace {

constexpr std::string_view kNeverShared = "zelk never shares this path";
constexpr std::string_view kEscapes = "path escapes the folder";
// Links followed in one resolution, as the kernel allows.
constexpr int kMaxLinks = 40;

std::string Join(const std::string& dir, std::string_view name) {
  std::string out = dir;
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

// Splits a link target into names; "" and "." dropped, ".." kept.
std::deque<std::string> Split(std::string_view text) {
  std::deque<std::string> out;
  size_t i = 0;
  while (i <= text.size()) {
    size_t j = text.find('/', i);
    if (j == std::string_view::npos) j = text.size();
    std::string_view part = text.substr(i, j - i);
    if (!part.empty() && part != ".") out.emplace_back(part);
    i = j + 1;
  }
  return out;
}

// The folder reached so far: the root and, below it, the current folder
// held open (two descriptors however deep the path), with the names that
// lead there.
struct Walk {
  Fd root;
  Fd cur;                          // empty while at the root
  std::vector<std::string> names;  // from the root to `cur`

  int top() const { return cur ? cur.get() : root.get(); }
};

}  // namespace

base::Result<std::vector<std::string>> segments(std::string_view path) {
  if (path.find_first_of(std::string_view("\0\\:", 3)) != std::string_view::npos) return Fail("EINVAL");
  if (!path.empty() && path[0] == '/') return Fail("EACCES", "absolute path");
  std::vector<std::string> out;
  for (std::string& part : Split(path)) {
    if (part == "..") return Fail("EACCES", kEscapes);
    out.push_back(std::move(part));
  }
  return out;
}

base::Result<Resolved> Resolve(const std::string& root, std::string_view path, const FenceSet& fence) {
  auto segs = segments(path);
  if (!segs.ok()) return segs.error();
  // No system path is longer; checked before any folder is opened.
  if (root.size() + path.size() + 1 >= PATH_MAX) return base::FromErrno(ENAMETOOLONG);
  auto rootFd = OpenDirPath(root);
  if (!rootFd.ok()) return rootFd.error();
  if (segs->empty()) {
    return Resolved{.parent = std::move(*rootFd), .name = {}, .path = root, .root = true};
  }

  std::string requested = root;
  for (const std::string& s : *segs) requested = Join(requested, s);
  if (fence.covers(requested)) return Fail("EACCES", kNeverShared);

  // Walk the folders on the way, one name at a time, never following a
  // link by name: a link is read and its target walked in its place.
  Walk walk;
  walk.root = std::move(*rootFd);
  std::deque<std::string> pending(segs->begin(), segs->end() - 1);
  int links = 0;
  while (!pending.empty()) {
    std::string name = std::move(pending.front());
    pending.pop_front();
    if (name == "..") {
      // Only link targets bring "..": it leaves the folder walked so far,
      // and at the root it leaves the shared folder.
      if (walk.names.empty()) return Fail("EACCES", kEscapes);
      walk.names.pop_back();
      if (walk.names.empty()) {
        walk.cur.reset();
      } else {
        // The folder's parent is one the walk passed: below the root.
        Fd up(openat(walk.top(), "..", O_PATH | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC));
        if (!up) return base::FromErrno(errno);
        walk.cur = std::move(up);
      }
      continue;
    }
    Fd next(openat(walk.top(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!next) return base::FromErrno(errno);
    struct stat st;
    if (fstat(next.get(), &st) != 0) return base::FromErrno(errno);
    if (S_ISLNK(st.st_mode)) {
      if (++links > kMaxLinks) return base::FromErrno(ELOOP);
      // Read through the pinned descriptor (an empty name), not by name again.
      std::string target(4096, '\0');
      ssize_t n = readlinkat(next.get(), "", target.data(), target.size());
      if (n < 0) return base::FromErrno(errno);
      if (static_cast<size_t>(n) >= target.size()) return base::FromErrno(ENAMETOOLONG);
      target.resize(static_cast<size_t>(n));
      std::deque<std::string> parts = Split(target);
      if (!target.empty() && target[0] == '/') {
        // An absolute target counts only when it names a place inside the
        // root by the root's own final path; what follows is walked like
        // any other names, ".." included.
        std::deque<std::string> rootParts = Split(root);
        if (parts.size() < rootParts.size() || !std::equal(rootParts.begin(), rootParts.end(), parts.begin())) {
          return Fail("EACCES", kEscapes);
        }
        parts.erase(parts.begin(), parts.begin() + static_cast<std::ptrdiff_t>(rootParts.size()));
        walk.cur.reset();
        walk.names.clear();
      }
      pending.insert(pending.begin(), parts.begin(), parts.end());
      continue;
    }
    if (!S_ISDIR(st.st_mode)) return Fail("ENOTDIR", "not a directory");
    // A path descriptor serves the *at calls and needs no read permission,
    // as a search through the folder needs none.
    walk.cur = std::move(next);
    walk.names.push_back(std::move(name));
  }

  std::string parentPath = root;
  for (const std::string& n : walk.names) parentPath = Join(parentPath, n);
  std::string full = Join(parentPath, segs->back());
  if (fence.covers(full)) return Fail("EACCES", kNeverShared);
  Fd parent = walk.cur ? std::move(walk.cur) : std::move(walk.root);
  return Resolved{.parent = std::move(parent), .name = segs->back(), .path = std::move(full), .root = false};
}

base::Error guard(const Resolved& r, const FenceSet& fence) {
  if (fence.guards(r.path)) return Fail("EACCES", kNeverShared);
  return {};
}

}  // namespace zelk::caps::fs
