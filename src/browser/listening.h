// The TCP ports a process listens on, read from its own sockets: the
// descriptors in /proc/<pid>/fd that are sockets, matched by inode against
// the listening rows of /proc/net/tcp and /proc/net/tcp6. The debugging-port
// guard uses it for a browser whose port cannot be learned (its port file
// cannot be read, or its command line cannot): whatever that process
// listens on may be its debugging port. Neither the descriptors nor the
// tables go through the process's memory map, so a process that holds its
// map's lock does not hold this up.
//
// Another user's descriptors cannot be read; for such a process every port
// that its user listens on counts, which keeps more ports out of the page's
// reach, never fewer.
//
// Thread-safety: no state; blocking reads of /proc, for worker threads.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace zelk::browser {

// One listening row of /proc/net/tcp or tcp6.
struct ListenRow {
  std::uint16_t port = 0;
  std::uint32_t uid = 0;
  std::uint64_t inode = 0;

  friend bool operator==(const ListenRow&, const ListenRow&) = default;
};

// The row of one line of /proc/net/tcp or tcp6 when it is a socket in the
// LISTEN state; nullopt for the header, other states and lines that do not
// read.
[[nodiscard]] std::optional<ListenRow> parseListenLine(std::string_view line);

// The ports `pid` listens on, each once, in the order the tables list them;
// empty when the process is gone.
[[nodiscard]] std::vector<std::uint16_t> ListeningPorts(pid_t pid);
// The ports any of `pids` listens on, the tables read once.
[[nodiscard]] std::vector<std::uint16_t> ListeningPorts(const std::vector<pid_t>& pids);

}  // namespace zelk::browser
