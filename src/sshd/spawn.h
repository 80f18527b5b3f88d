// Starting a child process, as the shell server and the REPL evaluator
// both do: in a session of its own, on pipes or a new terminal, with exec
// failures reported back. Internal to the package.
#pragma once

#include <sys/ioctl.h>
#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/result.h"

namespace zelk::sshd::internal {

// Closes `fd` when open and marks it closed (-1).
void CloseFd(int& fd);

// A started child: its pid (also its process group) and pidfd, and the
// parent's ends of its standard streams, all close-on-exec and owned by the
// caller. On a terminal `in` and `out` are two descriptors of its master and
// `err` is -1.
struct Spawned {
  pid_t pid = -1;
  int pidfd = -1;
  int in = -1, out = -1, err = -1;
  bool pty = false;
};

// Starts `argv` with `envp` in `dir` (when given) in a new session: on three
// pipes, or on a new terminal of size `*terminal` when given. An exec
// failure is returned as its errno; nothing is left behind on any failure.
[[nodiscard]] base::Result<Spawned> Spawn(char* const* argv, char* const* envp, const std::string& dir,
                                          const winsize* terminal);

// In the forked child, after its descriptors are in place: restores the
// default signal mask and handlers, enters `dir` (when given) and execs
// `argv` with `envp`. On failure writes errno to `reportFd` (the write end
// of a close-on-exec pipe) and exits with 127. Calls only
// async-signal-safe functions; never returns.
[[noreturn]] void ExecChild(const std::string& dir, char* const* argv, char* const* envp, int reportFd);

// In the parent, once it closed its copy of the write end: the errno the
// child reported through `reportFd`, or 0 when exec succeeded (the pipe
// closed without a word).
[[nodiscard]] int ReadExecError(int reportFd);

// The signal a client names without "SIG" ("TERM"), or 0 for one outside
// the set SSH clients may send.
[[nodiscard]] int SignalNumber(std::string_view name);

// The name without "SIG" of a signal of that set, or "" for another.
[[nodiscard]] std::string SignalName(int sig);

}  // namespace zelk::sshd::internal
