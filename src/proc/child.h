// Running a child program to its end on the event loop: its exit is awaited
// through a pidfd and its standard output read as it comes, so a run costs
// no thread. The program is started with its arguments only (never through
// a shell), standard input and error on /dev/null, no other descriptor of
// this process than those (and Options::execFd), and the signals this
// process blocks, catches or ignores back at their defaults.
//
//   auto [limit, cancel] = base::WithTimeout(ctx, 30s);
//   proc::Exit ex = co_await proc::RunChild(ctx, limit, path, {"--version"}, proc::Environ(), nullptr, sink);
//
// Thread-safety: RunChild is a loop task; runs are independent.
#pragma once

#include <chrono>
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
  // The child is killed (SIGKILL, by the kernel) when this process dies,
  // however it dies, kill -9 included; a child whose starter is already gone
  // when it would begin does not run. The kernel ties it to the thread that
  // started the child, which for a run is a thread of the loop: those live
  // as long as the process does.
  bool dieWithParent = false;
  // Above zero: the most processor time the child may use, and each process
  // it starts (a hard limit none of them can raise, which stays with them
  // when this process is gone); the kernel kills a process that reaches it.
  std::chrono::seconds cpuLimit{0};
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
