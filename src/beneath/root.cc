#include "beneath/root.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "beneath/error.h"
#include "beneath/open.h"

namespace zelk::beneath {

base::Result<std::shared_ptr<const Root>> Root::Open(const std::string& path) {
  if (path.empty() || path.front() != '/') return Fail("EINVAL", "invalid argument");
  // Beneath "/" with no link followed: the folder the path names as it is
  // written, not where a link on the way would lead.
  Fd slash(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!slash) return base::FromErrno(errno, "open /");
  Fd fd;
  std::string rel = path.substr(1);
  while (!rel.empty() && rel.back() == '/') rel.pop_back();
  if (rel.empty()) {
    fd = std::move(slash);
  } else {
    auto opened = OpenBeneath(slash.get(), rel, O_PATH | O_DIRECTORY);
    if (!opened.ok()) return opened.error();
    fd = std::move(*opened);
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return base::FromErrno(errno);
  if (!S_ISDIR(st.st_mode)) return Fail("ENOTDIR", "not a directory");
  return std::shared_ptr<const Root>(new Root(std::move(fd), path, st.st_dev, st.st_ino));
}

base::Error Root::Current() const {
  struct stat st;
  if (::stat(path_.c_str(), &st) != 0 || st.st_dev != dev_ || st.st_ino != ino_) {
    return Fail("ESTALE", "the shared folder was moved or replaced");
  }
  return {};
}

}  // namespace zelk::beneath
