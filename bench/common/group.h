// Starting and ending a program in a process group of its own, and the
// --rounds flag every browser benchmark takes. Header-only, so benchmarks
// that don't drive a zelk process need not link the rest of bench/common.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace zelk::bench {

// Starts `argv[0]` (a path) with its output thrown away, as the leader of a
// new process group; its pid, or -1 with the spawn error in `*err`.
inline pid_t SpawnQuietGroup(std::vector<std::string> argv, int* err) {
  std::vector<char*> args;
  for (std::string& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, args[0], &actions, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    *err = rc;
    return -1;
  }
  return pid;
}

// Ends a group started by SpawnQuietGroup: terminate, reap the leader, give
// helpers that outlive it 2 s, then kill whatever is left.
inline void EndGroup(pid_t group) {
  using namespace std::chrono_literals;
  ::kill(-group, SIGTERM);
  ::waitpid(group, nullptr, 0);
  for (int i = 0; i < 100 && ::kill(-group, 0) == 0; ++i) std::this_thread::sleep_for(20ms);
  ::kill(-group, SIGKILL);
}

// The value of "--rounds N" among the arguments, at least 1; `fallback`
// when absent.
inline int RoundsFlag(int argc, char** argv, int fallback) {
  int rounds = fallback;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::max(1, std::atoi(argv[i + 1]));
  }
  return rounds;
}

}  // namespace zelk::bench
