// The "zelk-eval" subsystem: one long-lived interpreter (the REPL) shared by
// every session and connection of a server, so that what one evaluation
// defines is there for the next. A session's input is cut into batches
// (every complete line that has arrived); each batch is written to the REPL
// and its answer is whatever the REPL prints until it has been silent for
// the quiet time. Evaluations of all sessions run one after another, in the
// order they asked.
//
// The REPL is started on first use in a process tree of its own, with the
// program's environment, in the server's folder, on three pipes. Output it
// prints between evaluations waits in its pipes (the REPL blocks once they
// are full) and goes to the next evaluation, whichever session runs it. A
// REPL that has exited is replaced by the next evaluation.
//
// Bounds: a batch is at most kMaxBatch bytes (a longer line is cut there),
// a session's pending signals at most 8, output is passed on in chunks of
// 16 KiB as it comes and as fast as the channel takes it.
//
// Thread-safety: EvalHost is safe from any thread; an EvalSession belongs to
// one connection's worker.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <libssh/libssh.h>
#include <libssh/server.h>

#include "base/error.h"
#include "base/mutex.h"
#include "base/result.h"
#include "base/thread_annotations.h"
#include "loop/clock.h"
#include "sshd/spawn.h"

namespace zelk::sshd {

// One running REPL; its descriptors are used by the evaluation holding the
// host's turn only.
struct Repl {
  std::shared_ptr<internal::Tree> tree;  // the REPL and all it starts
  int in = -1, out = -1, err = -1;
  bool outEOF = false, errEOF = false;
  int code = 0;
  std::string signal;  // "TERM" when killed by SIGTERM
  ~Repl();

 private:
  friend class EvalHost;
  // Read and written through EvalHost::reaped alone, which holds the host's
  // lock.
  bool reaped_ = false;
};

class EvalHost {
 public:
  static constexpr std::chrono::milliseconds kDefaultQuiet{500};

  // `quiet` zero or negative: kDefaultQuiet; it is measured on `clock`
  // (null: the steady clock).
  EvalHost(std::vector<std::string> argv, std::chrono::nanoseconds quiet, std::string dir,
           std::shared_ptr<loop::Clock> clock = nullptr);
  // Kills the REPL's group and reaps it.
  ~EvalHost();

  std::chrono::nanoseconds quiet() const { return quiet_; }
  const std::shared_ptr<loop::Clock>& clock() const { return clock_; }

  // Takes a place in the line of evaluations; `wake` (an eventfd, or -1)
  // is written to when the place becomes first.
  [[nodiscard]] uint64_t Enqueue(int wake);
  // True once `ticket` is first in line: the turn is its until Release.
  [[nodiscard]] bool TryAcquire(uint64_t ticket);
  // Gives the turn back, or leaves the line.
  void Release(uint64_t ticket);

  // With the turn: the live REPL, started when there is none or the last
  // one has exited. "cannot start <program>: <cause>"; "the server is
  // shutting down" once closed.
  [[nodiscard]] base::Result<std::shared_ptr<Repl>> Ready();
  // With the turn: takes an exited REPL's end (after its output has ended),
  // killing its group first when it does not exit within 2 s, and ends
  // whatever it left running.
  void Reap(Repl& r);

  // No new REPL from now on; the current one's group is killed, which ends
  // an evaluation in progress with the REPL's exit.
  void Close();

  // Sends `sig` to the REPL's group unless it has ended.
  void Kill(int sig);

 private:
  const std::vector<std::string> argv_;
  const std::chrono::nanoseconds quiet_;
  const std::string dir_;
  const std::shared_ptr<loop::Clock> clock_;
  base::Mutex mu_;
  struct Place {
    uint64_t ticket;
    int wake;
  };
  std::deque<Place> line_ ZELK_GUARDED_BY(mu_);
  uint64_t next_ ZELK_GUARDED_BY(mu_) = 1;
  std::shared_ptr<Repl> repl_ ZELK_GUARDED_BY(mu_);
  bool closed_ ZELK_GUARDED_BY(mu_) = false;

  // Whether `r` has been reaped: a REPL's flag belongs to its host's lock.
  bool& reaped(Repl& r) ZELK_REQUIRES(mu_) { return r.reaped_; }
};

// The evaluation loop of one session, stepped by its connection's worker
// between poll rounds; the REPL's output descriptors are in the
// connection's event set only while this session has the turn.
class EvalSession {
 public:
  static constexpr size_t kMaxBatch = 1 << 20;
  static constexpr size_t kMaxSignals = 8;

  // Writes output to the channel: `toStderr` picks its standard-error
  // stream. A write error is ignored.
  using Output = std::function<void(bool toStderr, const char* data, size_t n)>;
  // True while the channel cannot take more output yet: the REPL's output
  // is then left in its pipes, and the quiet time does not run.
  using Congested = std::function<bool()>;

  struct Outcome {
    bool ended = false;
    int code = 0;
    std::string message;  // for standard error, without a newline
  };

  EvalSession(EvalHost& host, ssh_event ev, Output out, Congested congested);
  ~EvalSession();
  EvalSession(const EvalSession&) = delete;
  EvalSession& operator=(const EvalSession&) = delete;

  // Advances with the channel's unread `input` (batches are taken from
  // it), whether the client has sent its end, the session's signal queue
  // and whether the client has closed the channel.
  [[nodiscard]] Outcome Step(std::string& input, bool inputEOF, std::deque<std::string>& signals, bool closed);

  // Bytes of the batch being written to the REPL.
  [[nodiscard]] size_t Pending() const { return code_.size(); }

  // Milliseconds until the quiet time ends, or -1 when nothing waits.
  [[nodiscard]] int WakeMillis() const;

  // The next batch of `input`: every complete line that has arrived; at
  // the end of input also a last line without its newline; a line of
  // kMaxBatch bytes without a newline as it is.
  [[nodiscard]] static std::string TakeBatch(std::string& input, bool inputEOF);

 private:
  enum class State { Idle, Waiting, Writing, Collecting };

  static int onOut(socket_t fd, int revents, void* ud);
  static int onWake(socket_t fd, int revents, void* ud);
  void pump(int fd, bool toStderr);
  void watch();
  // Stops watching the REPL's output, not its input.
  void pauseOutput();
  void unwatch();
  void release();
  Outcome dead();
  void applySignals(std::deque<std::string>& signals);

  EvalHost& host_;
  ssh_event ev_;
  Output out_;
  Congested congested_;
  State state_ = State::Idle;
  uint64_t ticket_ = 0;
  std::shared_ptr<Repl> repl_;
  std::string code_;
  bool watching_ = false;
  bool watchingIn_ = false;
  int wake_ = -1;  // eventfd: our turn has come
  bool watchingWake_ = false;
  loop::TimePoint deadline_{};  // on host_.clock()
};

}  // namespace zelk::sshd
