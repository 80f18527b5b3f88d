// A run's standard output or standard error, written off the event loop.
//
//   auto out = flow::Output::Of(std::cout);
//   out->Write(line + "\n");               // from any thread, under any lock
//   ...
//   out->Finish(flow::Output::kStall, limit);  // the process's main thread, at the end
//
// Write only queues text (whole lines), so that a task on the loop, or a
// caller holding a lock, never waits for whoever reads the output; one
// writer task writes the queue in order, at most PIPE_BUF bytes at a time,
// so that on a pipe no other writer's bytes cut into a line of that size.
// On a pipe or a terminal the writer
// waits for room on a descriptor of its own: the same pipe or terminal
// opened again, non-blocking, so that the flags of the descriptor the
// process was given (which the shell and other processes may share) never
// change. Any other output (a file, a socket, a descriptor that cannot be
// opened again) is written by blocking calls on the worker pool.
//
// The queue holds at most kQueueLimit bytes, the text being written
// included. A reader that stops reading fills it; from then on each further
// text is dropped and counted (Dropped), except one written with `keep`:
// that one is queued whatever the queue holds, for the line a reader must
// never miss (a run's "closed"), which comes once per run.
//
// A producer that can wait (one that reads from a peer its own pace slows
// down) calls WaitRoom before it takes more, and writes what it takes with
// `keep`: the queue then stays within kRoom plus what one step of the
// producer writes, and nothing of it is dropped.
//
// Finish waits until everything queued is written, until the output has
// taken nothing for a while, or until the caller's limit ends (a reader
// that keeps taking a little, after the run was told to stop); then it
// gives up, dropping what is left and whatever is written later, so that
// no reader holds the process. An output that fails (its reader went away)
// drops everything from then on.
//
// Thread-safety: Write, Dropped and Failed are safe from any thread and
// never block; WaitRoom and Finish block and must not run on a loop thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>
#include <utility>

#include "base/context.h"
#include "loop/clock.h"

namespace zelk::flow {

class Output {
 public:
  static constexpr std::size_t kQueueLimit = std::size_t{1} << 20;
  // Queued bytes up to which WaitRoom lets a producer go on: half the
  // queue, so that the lines of writers that do not wait still find room.
  static constexpr std::size_t kRoom = kQueueLimit / 2;
  // How long Finish waits for an output that takes nothing.
  static constexpr std::chrono::seconds kStall{3};

  // Each output measures its stall (Finish) on `clock`; null: the steady
  // clock.
  //
  // The output of descriptor `fd`, which the caller keeps open for as long
  // as the output lives.
  static std::shared_ptr<Output> OfDescriptor(int fd, std::shared_ptr<loop::Clock> clock = nullptr);
  // The output of a stream that is no descriptor of the process (a test's),
  // written by the writer task all the same. `os` must outlive the output.
  static std::shared_ptr<Output> OfStream(std::ostream& os, std::shared_ptr<loop::Clock> clock = nullptr);
  // std::cout and std::cerr are descriptors 1 and 2 (flushed first); any
  // other stream is a stream.
  static std::shared_ptr<Output> Of(std::ostream& os, std::shared_ptr<loop::Clock> clock = nullptr);
  // A command's standard output and error. When both are the same pipe,
  // terminal or file (2>&1), one output serves both, so that their lines
  // keep their order and never cut into each other; so do two descriptors
  // of one terminal device.
  static std::pair<std::shared_ptr<Output>, std::shared_ptr<Output>> Pair(std::ostream& out, std::ostream& err,
                                                                          std::shared_ptr<loop::Clock> clock = nullptr);

  ~Output();
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  // Queues `text`; false when it was dropped: the queue is full (and `keep`
  // is not set), the output failed, or Finish gave up.
  bool Write(std::string text, bool keep = false);
  // Texts dropped so far because the queue was full.
  [[nodiscard]] std::uint64_t Dropped() const;
  // Waits until at most kRoom bytes are queued or being written: true then,
  // and also once the output failed or Finish gave up (nothing is written
  // any more; Failed tells the first); false when ctx ended first.
  bool WaitRoom(const base::Context& ctx);
  // A write failed: the reader went away (or a file takes no more), and
  // everything from then on is dropped.
  [[nodiscard]] bool Failed() const;
  // Waits until everything queued is written (true), the output failed, it
  // has taken nothing for `stall` since the call or since its last
  // progress, whichever is later, or `until` ends, however much it takes;
  // then gives up (false).
  bool Finish(std::chrono::milliseconds stall, const base::Context& until = base::Context::Background());

  struct State;

 private:
  explicit Output(std::shared_ptr<State> st) : st_(std::move(st)) {}
  std::shared_ptr<State> st_;
};

}  // namespace zelk::flow
