// Line signaling: one JSON message per line over a pair of file descriptors
// (the "stdio" signal option).
//
// Thread-safety: Send may be called from several threads at once (each line
// is written whole); Recv from one thread at a time; Close from any thread.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "signal/conn.h"

namespace zelk::signal {

// The end error of a line longer than the largest line buffer.
extern const base::Error ErrLineTooLong;  // "signal: line too long"

class Stdio final : public Conn {
 public:
  static constexpr std::size_t kQueueCapacity = 64;
  static constexpr std::size_t kInitialLineBuffer = 64 * 1024;
  static constexpr std::size_t kMaxLineBuffer = 4 * 1024 * 1024;

  // Stops the reader task and waits for it. The descriptors stay open: they
  // belong to the caller.
  ~Stdio() override;

  // The current nonce.
  std::string Nonce() const;

  base::Result<Message> Recv(const base::Context& ctx) override;
  base::Error Send(const base::Context& ctx, const Message& m) override;
  // Ends the transport with ErrSignalClosed. Safe to call more than once.
  base::Error Close() override;

 private:
  friend base::Result<std::unique_ptr<Stdio>> NewStdio(int inFd, int outFd);
  Stdio(int inFd, int outFd);

  base::Error Rehello();
  base::Error Write(const Message& m);
  void Read();
  void HandleLine(std::string_view line);
  void Stop(base::Error err);

  const int in_;
  const int out_;
  int wake_[2] = {-1, -1};  // wakes the reader out of its poll on destruction

  std::mutex wmu_;
  mutable std::mutex mu_;  // guards nonce_, queue_, err_, done_
  std::condition_variable_any cv_;
  std::string nonce_;
  std::deque<Message> queue_;
  base::Error err_;
  bool done_ = false;
  std::jthread reader_;
};

// Starts line signaling: writes the hello line, then starts the reader task.
// A failed hello write is returned and starts nothing.
base::Result<std::unique_ptr<Stdio>> NewStdio(int inFd, int outFd);

}  // namespace zelk::signal
