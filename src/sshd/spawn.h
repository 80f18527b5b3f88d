// The parts of starting a child process that the shell server and the REPL
// evaluator share: the forked child's last steps before exec, and the
// parent's read of how exec went. Internal to the package.
#pragma once

#include <string>
#include <string_view>

namespace zelk::sshd::internal {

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
