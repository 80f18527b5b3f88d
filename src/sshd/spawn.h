// Starting a child process, as the shell server and the REPL evaluator
// both do: in a session of its own, on pipes or a new terminal, with exec
// failures reported back, and held by a keeper so that nothing it starts
// outlives its session or the program. Internal to the package.
//
// The keeper is a small child of the program that never execs: it marks
// itself a child subreaper, starts the command as its only child and then
// only waits. Every process the command ever starts stays beneath the
// keeper, also one that calls setsid and loses its parent, since orphans go
// to the nearest subreaper. Released, or left alone because the program
// ended however it ended (its control pipe then reads end-of-file), the
// keeper kills every process beneath it, reaps them and exits. Signals to
// the command go through the keeper as well, which alone reaps the command:
// so the command's process group number is never used after it could have
// been handed to another process.
#pragma once

#include <sys/ioctl.h>
#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/mutex.h"
#include "base/result.h"
#include "base/thread_annotations.h"

namespace zelk::sshd::internal {

// Closes `fd` when open and marks it closed (-1).
void CloseFd(int& fd);

// How a command ended: its exit code, or the signal that ended it.
struct Exit {
  int code = 0;
  int sig = 0;  // 0: ended normally
  bool core = false;
};

// One started command with its keeper.
//
// Thread-safety: Signal may be called from any thread at any time; the other
// operations belong to one owner at a time.
class Tree {
 public:
  ~Tree();  // Release()
  Tree(const Tree&) = delete;
  Tree& operator=(const Tree&) = delete;

  // The command's process id, also its process group and session.
  pid_t pid() const { return pid_; }
  // Readable once the command has ended (TakeExit then has it), or once the
  // keeper has gone.
  int exitFd() const { return report_; }

  // Never blocks: the command's end once the keeper has told it. A keeper
  // that vanished without telling counts as a command killed by SIGKILL.
  std::optional<Exit> TakeExit();

  // Sends `sig` to the command's process group, unless the command has
  // ended; never blocks.
  void Signal(int sig);

  // Ends every process of the tree and reaps the keeper, waiting for it at
  // most a few seconds (a keeper still busy then is reaped by a later
  // Release). Idempotent.
  void Release();

 private:
  friend struct Starter;
  Tree() = default;

  pid_t pid_ = -1;
  int keeperFd_ = -1;  // pidfd of the keeper
  int report_ = -1;    // keeper -> program: the command's pid, then its end
  base::Mutex mu_;
  int control_ ZELK_GUARDED_BY(mu_) = -1;  // program -> keeper: signal numbers; 0 releases
  std::optional<Exit> exit_;
};

// A started command: its tree and the parent's ends of its standard streams,
// all close-on-exec and owned by the caller. On a terminal `in` and `out` are
// two descriptors of its master and `err` is -1.
struct Spawned {
  std::shared_ptr<Tree> tree;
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
