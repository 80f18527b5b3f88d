// The account a running process acts as, for telling whose process holds
// something (a lock, a listening socket) from outside it.
//
// Read from the "Uid:" line of /proc/<pid>/status (real, effective, saved,
// file-system ids), not from the owner of /proc/<pid>: a process that is not
// dumpable has its folder owned by root, whoever runs it. The file does not
// go through the process's memory map, so a process that holds its map's
// lock does not hold this up.
//
// Thread-safety: safe from any thread; blocking (a read of /proc).
#pragma once

#include <sys/types.h>

#include <optional>

namespace zelk::proc {

// The effective user id of process `pid`; nullopt when it is gone, cannot be
// seen (another process namespace) or `pid` is not positive.
[[nodiscard]] std::optional<uid_t> EffectiveUid(pid_t pid);

}  // namespace zelk::proc
