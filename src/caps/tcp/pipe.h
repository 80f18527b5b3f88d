// Joins a stream to a byte-stream network connection in both directions.
//
// Page to network: the stream's data is written to the connection as it
// arrives, its credit returned as each chunk is written; the page's END
// closes the connection's sending side. Network to page: the connection is
// read into one 64 KiB buffer and each read's bytes are written to the
// stream, waiting while the credit window is full; the connection's end of
// input becomes END on the stream. A read or write failure on the
// connection resets the stream with "ECONNRESET: <error>"; a reset of the
// stream, from either side, stops both directions and closes the
// connection without sending anything back.
#ifndef ZELK_CAPS_TCP_PIPE_H_
#define ZELK_CAPS_TCP_PIPE_H_

#include <cstdint>
#include <memory>
#include <span>

#include "base/context.h"
#include "base/error.h"
#include "link/stream.h"
#include "policy/conn.h"

namespace zelk::caps::tcp {

// A byte-stream network connection Pipe can join.
//
// Thread-safety: Pipe runs at most one Read and one Write at a time, on
// different threads; Close and CloseWrite may come from either of them
// while the other call is blocked, and Close must then make it fail.
class Connection {
 public:
  virtual ~Connection() = default;

  // Reads what is available into `buffer`, waiting for at least one byte.
  // Bytes may come together with an error; the end of input is
  // base::ErrEOF. Gives up with an error once `ctx` is done.
  virtual link::IOResult Read(const base::Context& ctx, std::span<uint8_t> buffer) = 0;
  // Waits until Read would not block; gives up with an error once `ctx` is
  // done. The default does not wait: Read then does.
  virtual base::Error WaitReadable(const base::Context& ctx);
  // Writes all of `data` or fails.
  virtual base::Error Write(std::span<const uint8_t> data) = 0;
  // Whether the connection can close only its sending side.
  virtual bool CanCloseWrite() const { return false; }
  // Closes the sending side; the peer sees the end of its input.
  virtual base::Error CloseWrite();
  // Closes the connection; a blocked Read or Write fails. Later calls do
  // nothing harmful.
  virtual base::Error Close() = 0;
};

// A Connection over a connected socket; TCP sockets can close their
// sending side.
std::unique_ptr<Connection> WrapConn(policy::Conn conn);

// Copies both ways between `stream` (accepted) and `conn`. Returns once the
// network-to-page direction has ended and the page-to-network direction has
// too, or the stream was reset; when the stream finishes normally the
// page's last bytes are still delivered to the connection first. The
// connection is closed and destroyed before Pipe returns, and every task it
// started has been joined.
void Pipe(const std::shared_ptr<link::Stream>& stream, std::unique_ptr<Connection> conn);
void Pipe(const std::shared_ptr<link::Stream>& stream, policy::Conn conn);

}  // namespace zelk::caps::tcp

#endif  // ZELK_CAPS_TCP_PIPE_H_
