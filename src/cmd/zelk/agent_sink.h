// The agent verbs' outputs: texts queued for standard output or error and
// written in order by one writer thread per output, so that no task on the
// event loop and no caller holding a lock (the renderer's) waits for
// whoever reads them, and whole texts never cut into each other.
//
// Nothing is dropped while the reader keeps up: the verb reading wendle's
// stream waits for room (WaitRoom) before it reads on, so a slow reader
// slows the stream through the link's flow control instead of the queue
// growing without bound. Texts written while the queue is over its room
// (the lines of other tasks: debug and status lines) are still queued.
//
// Thread-safety: Write is safe from any thread and never blocks; WaitRoom
// and Finish block and are called off the event loop.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/result.h"

namespace zelk::cmd {

class Sink {
 public:
  // Queued bytes above which WaitRoom waits.
  static constexpr std::size_t kRoom = std::size_t{1} << 20;

  // An output writing to descriptor `fd` (a duplicate of it) when `os` is
  // std::cout or std::cerr, else to `os`, which must outlive the sink.
  static std::shared_ptr<Sink> Of(std::ostream& os);
  ~Sink();
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;

  // Queues `text`; false once the output failed (its reader went away) or
  // was finished.
  bool Write(std::string text);
  // Waits while more than kRoom bytes are queued; false when ctx ended
  // first. An output that failed has room.
  bool WaitRoom(const base::Context& ctx);
  // Waits until everything queued is written or nothing was taken for
  // `stall`; then stops the writer. Later writes are dropped.
  void Finish(std::chrono::milliseconds stall = std::chrono::seconds(3));

  // The descriptor written to; -1 for a caller's stream.
  int fd() const;

 private:
  struct State;
  explicit Sink(std::shared_ptr<State> st) : st_(std::move(st)) {}
  static void run(std::shared_ptr<State> st);

  std::shared_ptr<State> st_;
};

// Line signaling that shares an output: the signaling transport writes to
// the pipe's write end (`Fd`), and a relay thread passes each whole line it
// reads from the pipe to `sink`. Close stops the relay after passing on
// what the transport wrote before.
class LineRelay {
 public:
  static base::Result<std::unique_ptr<LineRelay>> Start(std::shared_ptr<Sink> sink);
  ~LineRelay();
  int Fd() const { return writeFd_; }
  // Closes the write end and waits (at most 2 s) for the relay to pass on
  // what is left. Call it after the transport is gone.
  void Close();

 private:
  LineRelay() = default;
  void run();

  std::shared_ptr<Sink> sink_;
  int readFd_ = -1, writeFd_ = -1, stopFd_ = -1;
  std::thread relay_;
};

}  // namespace zelk::cmd
