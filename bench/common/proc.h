// Readings of a process from /proc, for the figures benchmarks print about
// the zelk process they drive. Each returns -1 where the process or the
// field is gone.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>

namespace zelk::bench {

// A field of /proc/<pid>/status: "VmRSS" and "VmHWM" in KiB, "Threads" a
// count.
long Status(pid_t pid, const std::string& field);
inline long Threads(pid_t pid) { return Status(pid, "Threads"); }

// User plus system CPU seconds of one process.
double CpuSeconds(pid_t pid);

// User plus system CPU seconds of every process of process group `group`;
// exited processes no longer count (0 when none is left).
double GroupCpuSeconds(pid_t group);

// User plus system CPU seconds of the threads of process group `group`, by
// process and thread name ("chromium/Chrome_IOThread"; a process started
// with --type=T is "chromium[T]"); threads that ended
// no longer count. Differences of two readings show which thread a run
// loaded.
std::map<std::string, double> GroupThreadCpuSeconds(pid_t group);

}  // namespace zelk::bench
