// A connected socket owned by one object: what the policy's dialer hands
// back. Reads and writes honour deadlines (read on the Conn's clock) and a
// Context, and Close() may be called from another thread to fail a blocked
// Read or Write at once.
//
// Thread-safety: at most one Read and one Write may run at the same time
// (from different threads); Close, CloseWrite and the deadline setters may
// be called from any thread at any time. The destructor must not run while
// another thread still uses the Conn.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <span>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "loop/clock.h"
#include "policy/netip.h"

namespace zelk::policy {

class Conn {
 public:
  // No connection.
  Conn();
  // Takes ownership of a connected socket; `network` names it in error
  // texts ("tcp", "tcp4", "udp6"...). The socket is made non-blocking.
  // Deadlines are read on `clock`; null means the steady clock.
  Conn(int fd, std::string network, std::shared_ptr<loop::Clock> clock = nullptr);
  Conn(Conn&&) noexcept;
  Conn& operator=(Conn&&) noexcept;
  ~Conn();

  bool valid() const { return state_ != nullptr; }
  explicit operator bool() const { return valid(); }

  // Reads what is available (at least one byte, waiting if needed). The end
  // of input is base::ErrEOF; a passed deadline is an error matching
  // base::ErrTimeout ("i/o timeout"); after Close, base::ErrNetClosed.
  base::Result<size_t> Read(std::span<std::byte> buf);
  base::Result<size_t> Read(const base::Context& ctx, std::span<std::byte> buf);
  // Waits until a Read would not block (data, the end of input or an error
  // is there), with the same deadline, wake-up and context rules as Read.
  // Lets a caller hold its read buffer only while there is something to read.
  base::Error WaitReadable(const base::Context& ctx);
  // Writes every byte or fails (the count of bytes written before a
  // failure is not reported).
  base::Result<size_t> Write(std::span<const std::byte> buf);
  base::Result<size_t> Write(const base::Context& ctx, std::span<const std::byte> buf);

  // Read/write deadlines on the Conn's clock; loop::TimePoint{} clears one.
  // Setting one wakes a blocked call so it obeys the new deadline.
  void SetDeadline(loop::TimePoint t);
  void SetReadDeadline(loop::TimePoint t);
  void SetWriteDeadline(loop::TimePoint t);

  // Closes the sending side (the peer sees the end of input).
  base::Error CloseWrite();
  // Closes the connection; a blocked Read/Write fails with ErrNetClosed.
  // Later calls return ErrNetClosed.
  base::Error Close();

  AddrPort LocalAddr() const;
  AddrPort RemoteAddr() const;
  const std::string& network() const;

  // The socket, for options; -1 once closed. Do not close it.
  int fd() const;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace zelk::policy
