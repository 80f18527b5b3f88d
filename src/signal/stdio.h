// Line signaling: one JSON message per line over a pair of file descriptors
// (the "stdio" signal option).
//
// Both descriptors are waited on by the event loop (a duplicate of each, set
// non-blocking); one that epoll cannot watch, such as a regular file given
// as standard input, is read or written on the worker pool instead. One
// reader task splits the input into lines and one writer task writes the
// queued lines in order, so that a slow or stalled reader of the output
// never holds up the input: a hello the other side asks for is queued, not
// waited for.
//
// Thread-safety: Send may be called from several tasks at once (each line is
// written whole, in the order the sends were made); Recv from one task at a
// time; Nonce and Close from any thread; NewStdio from any thread, the loop's
// too: it waits for no write.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "signal/conn.h"

namespace zelk::signal {

// The end error of a line longer than the largest line buffer.
extern const base::Error ErrLineTooLong;  // "signal: line too long"

class Stdio final : public Conn {
 public:
  static constexpr std::size_t kQueueCapacity = 64;
  static constexpr std::size_t kInitialLineBuffer = 64 * 1024;
  // A line fits when its bytes and its newline take at most this many bytes.
  static constexpr std::size_t kMaxLineBuffer = 4 * 1024 * 1024;

  // Ends the transport and cancels its waits and writes in progress; returns
  // at once. The reader and writer tasks end on their own; the caller's
  // descriptors stay open (the transport waits on duplicates).
  ~Stdio() override;

  // The current nonce.
  std::string Nonce() const;

  loop::Task<base::Result<Message>> Recv(base::Context ctx) override;
  // The context bounds the wait for the line to be written; a line whose
  // write has begun is finished by the writer even when the caller gave up,
  // so that the output never holds half a line followed by another.
  loop::Task<base::Error> Send(base::Context ctx, Message m) override;
  // Ends the transport with ErrSignalClosed; the reader stops at once and
  // handles nothing more of what it has read. Sends still write. Safe to
  // call more than once.
  base::Error Close() override;

  // Messages received and waiting for Recv; for tests.
  std::size_t Queued() const;

  struct State;

 private:
  friend base::Result<std::unique_ptr<Stdio>> NewStdio(int inFd, int outFd);
  explicit Stdio(std::shared_ptr<State> st) : st_(std::move(st)) {}

  std::shared_ptr<State> st_;
};

// Starts line signaling: queues the hello line for the writer task and
// starts the reader task, returning at once. A hello that cannot be written
// ends the transport: Recv then returns the write's error. Errors returned
// here are those of setting up the descriptors.
base::Result<std::unique_ptr<Stdio>> NewStdio(int inFd, int outFd);

}  // namespace zelk::signal
