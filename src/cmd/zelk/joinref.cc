/*
 * Turns a join reference into the first non-blank, trimmed line of standard input or of a named
 * file. ReadJoinRef picks the source. FromStdin reads one byte at a time and stops at that line.
 * FromFile checks the path, reads the whole file under the size cap and then scans its lines. Both
 * readers report input that holds only blank lines as an error.
 */
#include "cmd/zelk/joinref.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "base/text.h"

namespace zelk::cmd {

namespace {

// One cap serves both readers: a stdin line may reach exactly 65536 bytes, and a file may hold
// 65536 bytes before it is refused.
constexpr size_t kMaxJoinRef = 65536;

std::string Trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

// A read cut by EINTR is retried. A blank line is dropped and reading goes on, so "\n
// \nurl\nrest" yields "url" and leaves "rest" unread.
base::Result<std::string> FromStdin(int fd) {
  std::string line;
  for (;;) {
    char c;
    ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Wrap(base::FromErrno(errno), "can't read the join URL from stdin");
    // At end of input, a pending line that has no trailing newline is still returned.
    if (n == 0 || c == '\n') {
      std::string t = Trimmed(line);
      if (!t.empty()) return t;
      if (n == 0) return base::Error::New("no join URL on stdin");
      line.clear();
      continue;
    }
    if (line.size() >= kMaxJoinRef) return base::Error::New("the first line is too long to be a join URL");
    line += c;
  }
}

base::Result<std::string> FromFile(const std::string& path) {
  // A link is not followed: the file must be the one named, and a regular
  // one, so that nothing (a FIFO, a device) can hold the open.
  struct stat before;
  if (::lstat(path.c_str(), &before) != 0) {
    return base::Wrap(base::FromErrno(errno, "lstat " + path), "can't read the join URL");
  }
  if (!S_ISREG(before.st_mode)) return base::Error::New(fmt::format("{} isn't a regular file", path));
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW);
  if (fd < 0) return base::Wrap(base::FromErrno(errno, "open " + path), "can't read the join URL");
  struct stat opened;
  // Matching device and inode ties the open descriptor to the file that lstat checked, so a swap
  // between the two calls is refused.
  if (::fstat(fd, &opened) != 0 || opened.st_dev != before.st_dev || opened.st_ino != before.st_ino) {
    ::close(fd);
    return base::Error::New(fmt::format("{} changed while zelk read it", path));
  }
  std::string data;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return base::Error::New(fmt::format("can't read the join URL from {}", path));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
    if (data.size() > kMaxJoinRef) {
      ::close(fd);
      return base::Error::New(fmt::format("{} is too big to hold a join URL", path));
    }
  }
  ::close(fd);
  // The loop runs while start <= size so that a last line without a newline is still seen. For "\n
  // url \n" the first line is empty and the second gives "url"; an empty file yields no line.
  size_t start = 0;
  while (start <= data.size()) {
    size_t end = data.find('\n', start);
    if (end == std::string::npos) end = data.size();
    std::string t = Trimmed(std::string_view(data).substr(start, end - start));
    if (!t.empty()) return t;
    start = end + 1;
  }
  return base::Error::New(fmt::format("no join URL in {}", path));
}

}  // namespace

base::Result<std::string> ReadJoinRef(std::string_view ref, int inFd) {
  if (ref == "-" || ref == "@-") return FromStdin(inFd);
  return FromFile(std::string(ref.substr(1)));
}

}  // namespace zelk::cmd
