// Joins a stream to a byte-stream network connection in both directions,
// as one loop task that holds no thread while it waits.
//
// Page to network: each chunk the page sent is taken whole, written to the
// connection, and its credit returned once written, so the page never has
// more in flight than the connection takes; the page's END closes the
// connection's sending side. Network to page: once the connection is
// readable it is read into a 64 KiB buffer that exists only while there is
// something to read (an idle stream holds none) and each read's bytes are
// written to the stream, waiting while the credit window is full; the
// connection's end of input becomes END on the stream. A read or write
// failure on the connection resets the stream with "ECONNRESET: <error>"
// (the reset goes first, so the page hears the cause); a reset of the
// stream, from either side, stops both directions and closes the
// connection at once without sending anything back.
#ifndef ZELK_CAPS_TCP_PIPE_H_
#define ZELK_CAPS_TCP_PIPE_H_

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>

#include "base/error.h"
#include "link/stream.h"
#include "loop/clock.h"
#include "loop/task.h"

namespace zelk::policy {
struct StreamSocket;
}

namespace zelk::caps::tcp {

// How long the page's last bytes may take to reach the connection once the
// stream has finished normally; a server that stops reading must not hold
// the connection, and the stream's teardown, for ever.
inline constexpr std::chrono::seconds kLinger{30};

// A byte-stream network connection Pipe can join.
//
// Thread-safety: every call is made from the Pipe's strand. At most one
// WaitReadable or Read and one Write are pending at a time; Close may come
// while both are, and must make them end soon with an error.
class Connection {
 public:
  virtual ~Connection() = default;

  // Waits until Read would not wait: data, the end of input or an error
  // is there. The default does not wait (Read then does).
  virtual loop::Task<base::Error> WaitReadable();
  // Reads what is available into `buffer`, waiting for at least one byte.
  // Bytes may come together with an error; the end of input is
  // base::ErrEOF.
  virtual loop::Task<link::IOResult> Read(std::span<uint8_t> buffer) = 0;
  // Writes all of `data` or fails.
  virtual loop::Task<base::Error> Write(std::span<const uint8_t> data) = 0;
  // Whether the connection can close only its sending side.
  virtual bool CanCloseWrite() const { return false; }
  // Closes the sending side; the peer sees the end of its input.
  virtual base::Error CloseWrite();
  // Closes the connection; a pending wait, read or write fails. Later
  // calls do nothing harmful.
  virtual base::Error Close() = 0;
};

// A Connection over a dialled socket; TCP sockets can close their sending
// side. Error texts name the step and both ends ("read tcp a->b: ...").
std::unique_ptr<Connection> WrapSocket(policy::StreamSocket socket);

struct PipeOptions {
  // See kLinger.
  std::chrono::nanoseconds linger = kLinger;
  // The time source of the linger; null means the steady clock.
  std::shared_ptr<loop::Clock> clock;
};

// Copies both ways between `stream` (accepted) and `conn`. Ends once the
// network-to-page direction has ended and the page-to-network direction
// has too, or the stream was reset; when the stream finishes normally the
// page's last bytes are still delivered to the connection first, for at
// most `linger`. The connection is closed and destroyed, and the task it
// started for the page-to-network direction has ended, when Pipe returns.
// Await it from a task on a strand (every loop task is); the socket of a
// StreamSocket must belong to that strand.
loop::Task<void> Pipe(std::shared_ptr<link::Stream> stream, std::unique_ptr<Connection> conn, PipeOptions opts = {});
loop::Task<void> Pipe(std::shared_ptr<link::Stream> stream, policy::StreamSocket socket, PipeOptions opts = {});

}  // namespace zelk::caps::tcp

#endif  // ZELK_CAPS_TCP_PIPE_H_
