// A run's standard output or standard error, written off the event loop.
//
//   auto out = flow::Output::Of(std::cout);
//   out->Write(line + "\n");   // from any thread, under any lock
//   ...
//   out->Finish(limit);        // the process's main thread, at the end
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
// text is dropped and its lines counted (Dropped), except one written with
// `keep`: that one is queued whatever the queue holds, for the line a
// reader must never miss (a run's "closed"), which comes once per run.
//
// A producer that can wait (one that reads from a peer its own pace slows
// down) calls WaitRoom before it takes more, and writes what it takes with
// `keep`: the queue then stays within kRoom plus what one step of the
// producer writes, and nothing of it is dropped.
//
// Finish waits for as long as the reader is there and everything queued is
// not yet written: a reader may pause for as long as it likes (a pager
// waiting for its user), as it may with any program writing into a pipe.
// Only the caller's limit ends that wait (a stop signal's drain): from then
// on the output never waits for room again. On a pipe or a terminal what
// the reader takes at once is still written, and the rest is dropped and
// counted (a line cut there is ended before anything later is written);
// any other output drops what it has not begun writing. An output that
// fails (its reader went away) drops everything from then on, uncounted:
// nobody is left to miss it.
//
// Thread-safety: Write, Dropped and Failed are safe from any thread and
// never block; WaitRoom and Finish block and must not run on a loop thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>
#include <utility>

#include "base/context.h"

namespace zelk::flow {

class Output {
 public:
  static constexpr std::size_t kQueueLimit = std::size_t{1} << 20;
  // Queued bytes up to which WaitRoom lets a producer go on: half the
  // queue, so that the lines of writers that do not wait still find room.
  static constexpr std::size_t kRoom = kQueueLimit / 2;

  // The output of descriptor `fd`, which the caller keeps open for as long
  // as the output lives.
  static std::shared_ptr<Output> OfDescriptor(int fd);
  // The output of a stream that is no descriptor of the process (a test's),
  // written by the writer task all the same. `os` must outlive the output.
  static std::shared_ptr<Output> OfStream(std::ostream& os);
  // std::cout and std::cerr are descriptors 1 and 2 (flushed first); any
  // other stream is a stream.
  static std::shared_ptr<Output> Of(std::ostream& os);
  // A command's standard output and error. When both are the same pipe,
  // terminal or file (2>&1), one output serves both, so that their lines
  // keep their order and never cut into each other; so do two descriptors
  // of one terminal device.
  static std::pair<std::shared_ptr<Output>, std::shared_ptr<Output>> Pair(std::ostream& out, std::ostream& err);

  ~Output();
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  // Queues `text`; false when it was dropped at once: the queue is full
  // (and `keep` is not set) or the output failed.
  bool Write(std::string text, bool keep = false);
  // Lines dropped so far while the output worked: those of texts that found
  // the queue full, and those a Finish whose limit ended left unwritten (a
  // line cut short counts). Lines lost to a failed output are not counted.
  [[nodiscard]] std::uint64_t Dropped() const;
  // Waits until at most kRoom bytes are queued or being written: true then,
  // and also once the output failed or a Finish's limit ended (nothing waits
  // for room any more); false when ctx ended first.
  bool WaitRoom(const base::Context& ctx);
  // A write failed: the reader went away (or a file takes no more), and
  // everything from then on is dropped.
  [[nodiscard]] bool Failed() const;
  // Waits until everything queued is written, however long the reader
  // takes, or until the output fails. Once `until` has ended (also when it
  // had before the call), the output stops waiting for room for good: on a
  // pipe or terminal, Finish then waits only for what the reader takes at
  // once, and the rest is dropped and counted; any other output drops what
  // is queued and returns without waiting for the write under way. True
  // when everything queued was written.
  bool Finish(const base::Context& until = base::Context::Background());

  struct State;

 private:
  explicit Output(std::shared_ptr<State> st) : st_(std::move(st)) {}
  std::shared_ptr<State> st_;
};

}  // namespace zelk::flow
