#include "browser/listening.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <string>
#include <unordered_set>

#include "proc/owner.h"

namespace zelk::browser {
namespace {

// The LISTEN state as the tables write it.
constexpr std::string_view kListen = "0A";
// Sockets of one process looked at before its user's rows count instead: a
// bound on memory for a process with a huge descriptor table.
constexpr std::size_t kMaxSockets = 1 << 16;

std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    std::size_t j = i;
    while (j < s.size() && s[j] != ' ' && s[j] != '\t') ++j;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

template <class T>
std::optional<T> Number(std::string_view s, int base) {
  T v{};
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Calls `row` for every listening row of the table, read in chunks so that
// a machine with many sockets costs no more memory than one line.
template <class F>
void EachListenRow(const char* path, F&& row) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  std::string line;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      if (buf[i] != '\n') {
        // No row is this long; the rest of such a line is dropped.
        if (line.size() < 4096) line += buf[i];
        continue;
      }
      if (auto r = parseListenLine(line)) row(*r);
      line.clear();
    }
  }
  if (auto r = parseListenLine(line)) row(*r);
  ::close(fd);
}

// The socket inodes among the process's descriptors; nullopt when they
// cannot be read (another user's process) or are too many to hold.
std::optional<std::unordered_set<std::uint64_t>> SocketInodes(pid_t pid, bool& gone) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    gone = errno == ENOENT || errno == ESRCH;
    return std::nullopt;
  }
  std::unordered_set<std::uint64_t> inodes;
  const int dfd = ::dirfd(d);
  bool tooMany = false;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    char target[64];
    ssize_t n = ::readlinkat(dfd, e->d_name, target, sizeof target - 1);
    if (n <= 0) continue;
    std::string_view t(target, static_cast<std::size_t>(n));
    if (!t.starts_with("socket:[") || !t.ends_with("]")) continue;
    if (auto ino = Number<std::uint64_t>(t.substr(8, t.size() - 9), 10)) inodes.insert(*ino);
    if (inodes.size() > kMaxSockets) {
      tooMany = true;
      break;
    }
  }
  ::closedir(d);
  if (tooMany) return std::nullopt;
  return inodes;
}

}  // namespace

std::optional<ListenRow> parseListenLine(std::string_view line) {
  // "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode"
  std::vector<std::string_view> f = Fields(line);
  if (f.size() < 10 || f[3] != kListen) return std::nullopt;
  std::string_view local = f[1];
  std::size_t colon = local.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto port = Number<std::uint16_t>(local.substr(colon + 1), 16);
  auto uid = Number<std::uint32_t>(f[7], 10);
  auto inode = Number<std::uint64_t>(f[9], 10);
  if (!port || !uid || !inode) return std::nullopt;
  return ListenRow{*port, *uid, *inode};
}

std::vector<std::uint16_t> ListeningPorts(pid_t pid) { return ListeningPorts(std::vector<pid_t>{pid}); }

std::vector<std::uint16_t> ListeningPorts(const std::vector<pid_t>& pids) {
  std::vector<std::uint16_t> out;
  std::unordered_set<std::uint64_t> inodes;
  std::unordered_set<uid_t> owners;  // users whose every listening port counts
  for (pid_t pid : pids) {
    if (pid <= 0) continue;
    bool gone = false;
    std::optional<std::unordered_set<std::uint64_t>> mine = SocketInodes(pid, gone);
    if (gone) continue;
    if (mine) {
      inodes.merge(*mine);
      continue;
    }
    // The tables name a socket's owner as the account its maker acted as
    // when it made it (the effective, file-system uid), not the one that
    // started the maker: a set-user-id process's sockets are listed under
    // the account it acts as, so that account's rows are the ones to count.
    if (std::optional<uid_t> uid = proc::EffectiveUid(pid)) owners.insert(*uid);
  }
  if (inodes.empty() && owners.empty()) return out;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    EachListenRow(table, [&](const ListenRow& r) {
      bool counts = inodes.count(r.inode) != 0 || owners.count(r.uid) != 0;
      if (counts && r.port != 0 && std::find(out.begin(), out.end(), r.port) == out.end()) out.push_back(r.port);
    });
  }
  return out;
}

}  // namespace zelk::browser
