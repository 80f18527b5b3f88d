#include "beneath/walk.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <string_view>

#include "base/path.h"
#include "beneath/error.h"
#include "beneath/open.h"

namespace zelk::beneath {
namespace {

// Links followed in one resolution, as the kernel allows.
constexpr int kMaxLinks = 40;

// The names from the root to a folder, joined for OpenBeneath.
std::string Rel(const std::vector<std::string>& names, std::string_view last = {}) {
  std::string out;
  for (const std::string& n : names) {
    if (!out.empty()) out += '/';
    out += n;
  }
  if (!last.empty()) {
    if (!out.empty()) out += '/';
    out += last;
  }
  return out;
}

// The entry `name` in the folder reached by `names`: that folder opened
// afresh from the root, so that it lies beneath the root now, whatever
// moved while the walk read links.
base::Result<Resolved> EntryIn(const Root& root, const std::vector<std::string>& names, std::string name) {
  Fd parent;
  if (names.empty()) {
    parent.reset(fcntl(root.fd(), F_DUPFD_CLOEXEC, 0));
    if (!parent) return base::FromErrno(errno);
  } else {
    auto opened = OpenBeneath(root.fd(), Rel(names), O_PATH | O_DIRECTORY);
    if (!opened.ok()) return opened.error();
    parent = std::move(*opened);
  }
  std::string path = root.path();
  for (const std::string& n : names) path = base::JoinPath(path, n);
  if (name.empty()) return Resolved{.parent = std::move(parent), .name = {}, .path = std::move(path), .root = true};
  path = base::JoinPath(path, name);
  return Resolved{.parent = std::move(parent), .name = std::move(name), .path = std::move(path), .root = false};
}

}  // namespace

base::Result<Resolved> Walk(const Root& root, const std::vector<std::string>& names, bool followLast) {
  // Only the root of the whole tree keeps ".." where it is.
  const bool top = root.path() == "/";
  std::deque<std::string> pending(names.begin(), names.end());
  std::vector<std::string> walked;  // real folders from the root, no link among them
  int links = 0;
  while (!pending.empty()) {
    std::string name = std::move(pending.front());
    pending.pop_front();
    if (name.empty() || name == ".") continue;
    if (name == "..") {
      // Climbs by name, never through the folder's own "..": a folder moved
      // elsewhere meanwhile must not take the walk along.
      if (walked.empty()) {
        if (top) continue;
        return Fail("EACCES", kEscapes);
      }
      walked.pop_back();
      continue;
    }
    const bool last = pending.empty();
    if (last && !followLast) return EntryIn(root, walked, std::move(name));
    auto next = OpenBeneath(root.fd(), Rel(walked, name), O_PATH);
    if (!next.ok()) {
      if (last && base::ErrnoOf(next.error()) == ENOENT) return EntryIn(root, walked, std::move(name));
      return next.error();
    }
    struct stat st;
    if (fstat(next->get(), &st) != 0) return base::FromErrno(errno);
    if (S_ISLNK(st.st_mode)) {
      if (++links > kMaxLinks) return base::FromErrno(ELOOP);
      // Read through the pinned descriptor (an empty name), not by name again.
      std::string target(4096, '\0');
      ssize_t n = readlinkat(next->get(), "", target.data(), target.size());
      if (n < 0) return base::FromErrno(errno);
      if (static_cast<size_t>(n) >= target.size()) return base::FromErrno(ENAMETOOLONG);
      target.resize(static_cast<size_t>(n));
      std::deque<std::string> parts = base::SplitPath(target);
      if (!target.empty() && target[0] == '/') {
        // An absolute target counts only when it names a place inside the
        // root by the root's own path; what follows is walked like any
        // other names, ".." included.
        std::deque<std::string> rootParts = base::SplitPath(root.path());
        if (parts.size() < rootParts.size() || !std::equal(rootParts.begin(), rootParts.end(), parts.begin())) {
          return Fail("EACCES", kEscapes);
        }
        parts.erase(parts.begin(), parts.begin() + static_cast<std::ptrdiff_t>(rootParts.size()));
        walked.clear();
      }
      pending.insert(pending.begin(), parts.begin(), parts.end());
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      walked.push_back(std::move(name));
      continue;
    }
    if (last) return EntryIn(root, walked, std::move(name));
    return Fail("ENOTDIR", "not a directory");
  }
  // The names ended on a folder: the root, or one the walk reached.
  if (walked.empty()) return EntryIn(root, walked, {});
  std::string name = std::move(walked.back());
  walked.pop_back();
  return EntryIn(root, walked, std::move(name));
}

}  // namespace zelk::beneath
