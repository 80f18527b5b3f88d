// Running a child program to its end on the event loop: its exit is awaited
// through a pidfd and its standard output read as it comes, so a run costs
// no thread. The program is started with its arguments only (never through
// a shell), standard input and error on /dev/null, no other descriptor of
// this process (spawn.h), and the signals this process blocks or ignores
// back at their defaults.
//
//   auto [limit, cancel] = base::WithTimeout(ctx, 30s);
//   proc::Exit ex = co_await proc::RunChild(ctx, limit, path, {"--version"}, proc::Environ(), nullptr, sink);
//
// Thread-safety: RunChild is a loop task; runs are independent.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "loop/clock.h"
#include "loop/task.h"

namespace zelk::proc {

// How a child is started, beyond its path, arguments and environment.
struct Options {
  // When not -1: the program run is the file open at this descriptor (read
  // only), not whatever the path names now; the path is only the name the
  // child is given. The child gets the descriptor as 3 and runs
  // /proc/self/fd/3, so a script runs too.
  int execFd = -1;
  // Starts the child in a process group of its own and ends the whole group
  // (killed) when the run ends, whichever way: nothing the child started
  // outlives the run, as long as it stays in the group.
  bool ownGroup = false;
  // The clock of the output's grace after the exit; null: the steady clock.
  std::shared_ptr<loop::Clock> clock;
};

struct Exit {
  bool started = false;
  base::Error startError;  // why it could not start
  bool timedOut = false;   // `limit` ended while the caller's context lived
  bool canceled = false;   // the caller's context ended
  int code = -1;           // -1: killed by a signal, or the status could not be had
};

// Runs `path` with `args` and the environment `env` ("NAME=value" entries),
// handing its standard output to `sink` while it runs and for at most 2 s
// after it exits (a grandchild may keep it open). When `limit` (a child of
// `caller`) ends first, the child is killed. `started` runs once it has
// started.
loop::Task<Exit> RunChild(base::Context caller, base::Context limit, std::string path, std::vector<std::string> args,
                          std::vector<std::string> env, std::function<void()> started,
                          std::function<void(std::string_view)> sink, Options options = {});

// This process's environment, in its order.
std::vector<std::string> Environ();

}  // namespace zelk::proc
