/*
 * Reads /proc/<pid>/status into memory, stopping at the end of the file, at a read error or once
 * 65536 bytes are held, then parses the first two numbers of its "Uid:" line as the real and
 * effective ids. RealUid and EffectiveUid each call ProcessUids and pick one field, so all three
 * fail alike.
 */
#include "proc/owner.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

namespace zelk::proc {

std::optional<Uids> ProcessUids(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  int fd = ::open(("/proc/" + std::to_string(pid) + "/status").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buf[4096];
  for (ssize_t n; text.size() < (1 << 16) && (n = ::read(fd, buf, sizeof buf)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // The leading newline makes the match start a line, so a "Uid:" inside another line's value is
  // never taken.
  const std::size_t at = text.find("\nUid:");
  unsigned long real = 0, effective = 0;
  // Parsing starts at the "U" itself; fewer than two numbers parsed gives nullopt.
  if (at == std::string::npos || std::sscanf(text.c_str() + at + 1, "Uid: %lu %lu", &real, &effective) != 2) {
    return std::nullopt;
  }
  return Uids{.real = static_cast<uid_t>(real), .effective = static_cast<uid_t>(effective)};
}

std::optional<uid_t> RealUid(pid_t pid) {
  if (auto ids = ProcessUids(pid)) return ids->real;
  return std::nullopt;
}

std::optional<uid_t> EffectiveUid(pid_t pid) {
  if (auto ids = ProcessUids(pid)) return ids->effective;
  return std::nullopt;
}

}  // namespace zelk::proc
