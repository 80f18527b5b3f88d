// The accounts a running process acts as and was started by, for telling
// whose process holds something (a lock, a listening socket, a read that
// never returns) from outside it.
//
// Read from the "Uid:" line of /proc/<pid>/status (real, effective, saved,
// file-system ids), not from the owner of /proc/<pid>: a process that is not
// dumpable has its folder owned by root, whoever runs it. The file does not
// go through the process's memory map, so a process that holds its map's
// lock does not hold this up.
//
// Which one to ask: the real uid is the account that started the process,
// which a set-user-id program it runs does not change; it is whose doing
// the process is. The effective uid is whom the kernel stamps on what the
// process makes (a socket's owner in /proc/net/tcp).
//
// Thread-safety: safe from any thread; blocking (a read of /proc).
#pragma once

#include <sys/types.h>

#include <optional>

namespace zelk::proc {

struct Uids {
  uid_t real = 0;
  uid_t effective = 0;
};

// The real and effective user ids of process `pid`; nullopt when it is
// gone, cannot be seen (another process namespace) or `pid` is not
// positive.
[[nodiscard]] std::optional<Uids> ProcessUids(pid_t pid);

// ProcessUids' real uid: the account that started `pid`.
[[nodiscard]] std::optional<uid_t> RealUid(pid_t pid);

// ProcessUids' effective uid: the account `pid` acts as now.
[[nodiscard]] std::optional<uid_t> EffectiveUid(pid_t pid);

}  // namespace zelk::proc
