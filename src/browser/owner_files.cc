/*
 * Creates folder chains and swaps in whole files: MkdirAll makes each missing level of a path in
 * turn, and ReplaceFile writes a temporary file completely and then renames it over the target.
 */
#include "browser/owner_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace zelk::browser::internal {

base::Error MkdirAll(const std::string& dir) {
  if (dir.empty()) return base::FromErrno(ENOENT, "mkdir \"\"");
  // Each prefix that ends just before a slash is made, then the whole path: "/a/b/" tries "/a",
  // then "/a/b", and skips "/a/b/".
  for (std::size_t i = 1; i <= dir.size(); ++i) {
    if (i < dir.size() && dir[i] != '/') continue;
    std::string part = dir.substr(0, i);
    if (part.back() == '/') continue;
    if (::mkdir(part.c_str(), 0700) == 0) continue;
    // errno is kept before stat can overwrite it; a folder that already exists, or that appears
    // meanwhile, counts as made.
    const int code = errno;
    struct stat st {};
    if (::stat(part.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    return base::FromErrno(code, "mkdir " + part);
  }
  return {};
}

base::Error ReplaceFile(const std::string& path, const std::string& tmp, std::string_view data) {
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return base::FromErrno(errno, "open " + tmp);
  auto fail = [&](int code, std::string_view step) {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return base::FromErrno(code, std::string(step) + " " + tmp);
  };
  // A leftover file of an earlier failure keeps its mode through O_TRUNC.
  if (::fchmod(fd, 0600) != 0) return fail(errno, "chmod");
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno, "write");
    }
    // A short write only drops the bytes written, and the loop writes the rest.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  int rc = ::close(fd);
  // Marked closed so that fail does not close it a second time.
  fd = -1;
  if (rc != 0) return fail(errno, "close");
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int code = errno;
    ::unlink(tmp.c_str());
    return base::FromErrno(code, "rename " + tmp);
  }
  return {};
}

}  // namespace zelk::browser::internal
