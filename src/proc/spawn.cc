/*
 * SpawnFiles holds posix_spawn file actions and records the highest descriptor an Open or Dup
 * targets. Spawn appends a closefrom just above it and starts the child, so the child keeps
 * descriptors up to that one only. CloseInheritedFrom marks this process's descriptors
 * close-on-exec without closing them.
 */
#include "proc/spawn.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

namespace zelk::proc {

SpawnFiles::SpawnFiles() { posix_spawn_file_actions_init(&actions_); }

SpawnFiles::~SpawnFiles() { posix_spawn_file_actions_destroy(&actions_); }

void SpawnFiles::Open(int fd, const char* path, int flags) {
  posix_spawn_file_actions_addopen(&actions_, fd, path, flags, 0);
  // Example: Open(0), Dup(p, 1), Dup(p, 2) leave highest_ at 2, so Spawn closes from 3 upward,
  // after the dup from p.
  highest_ = std::max(highest_, fd);
}

void SpawnFiles::Dup(int from, int to) {
  posix_spawn_file_actions_adddup2(&actions_, from, to);
  highest_ = std::max(highest_, to);
}

// Returns the posix_spawn error number, 0 on success. Each call appends another close action to
// `files`.
int Spawn(pid_t* pid, const std::string& path, SpawnFiles& files, const posix_spawnattr_t* attr, char* const argv[],
          char* const envp[], bool search) {
  // The last action: whatever the ones before set up stays, the rest goes.
  if (int rc = posix_spawn_file_actions_addclosefrom_np(&files.actions_, files.highest_ + 1); rc != 0) return rc;
  return search ? ::posix_spawnp(pid, path.c_str(), &files.actions_, attr, argv, envp)
                : ::posix_spawn(pid, path.c_str(), &files.actions_, attr, argv, envp);
}

void CloseInheritedFrom(int first) {
  if (::syscall(SYS_close_range, static_cast<unsigned>(first), UINT_MAX, CLOSE_RANGE_CLOEXEC) == 0) return;
  // Kernels before the flag: one by one, as far as descriptors go.
  long top = ::sysconf(_SC_OPEN_MAX);
  // The fallback scans up to the open-file limit, or 65536 when sysconf gives none usable.
  const int last = top > 0 && top < INT_MAX ? static_cast<int>(top) : 65536;
  for (int fd = first; fd < last; ++fd) {
    int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0 && (flags & FD_CLOEXEC) == 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
}

}  // namespace zelk::proc
