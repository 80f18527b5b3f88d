// How the agent library reaches wendle: a Link that opens "agent" streams
// and the Pipe of one open stream. FromLink makes both over a peer link
// (link::Link); tests and other transports may bring their own.
//
// Everything here runs on the event loop: Open, Read and Write are
// coroutines that hold no thread while they wait. A task that awaits them
// may be cancelled (Asio's per-operation cancellation, for example the
// losing side of `a || b`); Read then gives base::ErrCanceled and leaves the
// stream as it was.
//
// Thread-safety: every operation of Link and Pipe is safe from any task; a
// Pipe is read by one task and written by one task at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/signal.h"
#include "link/link.h"
#include "link/stream.h"
#include "loop/task.h"

namespace zelk::agent {

// The capability wendle lists in its hello when it takes agent streams, and
// the stream kind.
inline constexpr std::string_view kKind = "agent";

// One open agent stream.
class Pipe {
 public:
  virtual ~Pipe() = default;
  // Reads what has arrived, waiting for some: n > 0 bytes; base::ErrEOF
  // after wendle's END; the reset (a link::ResetError or agent ResetError)
  // after a reset; base::ErrCanceled when the awaiting task is cancelled.
  virtual loop::Task<link::IOResult> Read(std::span<uint8_t> buffer) = 0;
  // Writes all of `data` within the stream's flow control; stops early with
  // the error that ended the write (base::ErrCanceled when cancelled).
  virtual loop::Task<link::IOResult> Write(std::span<const uint8_t> data) = 0;
  // Half-closes the own side (END).
  virtual base::Error CloseWrite() = 0;
  // Ends the stream at once with `reason`, "CODE" or "CODE: message".
  virtual base::Error Reset(std::string_view reason) = 0;
  // wendle's accept payload (raw JSON; may be empty).
  virtual std::string Opened() const = 0;
  // Closed once the stream is over.
  virtual const base::Signal& Done() const = 0;
};

class Link {
 public:
  virtual ~Link() = default;
  // Whether wendle takes agent streams from this device: its hello has
  // arrived and lists the capability "agent".
  virtual bool Allowed() const = 0;
  // Closed once the link has ended.
  virtual const base::Signal& Done() const = 0;
  // Whether the link has failed or ended. Unlike Done, true already while
  // its streams are being ended with it, so that a stream's failure can be
  // told apart from the loss of the link.
  virtual bool Lost() const { return Done().Closed(); }
  // The peer's display name.
  virtual std::string Name() const = 0;
  // Opens a stream with `payload`, a JSON object with "kind" "agent", and
  // gives its pipe once wendle accepts it; wendle's refusal as the reset
  // error; ctx's error when ctx ends first (the stream is then reset with
  // "ECANCELED"). Must not be called with a lock held.
  virtual loop::Task<base::Result<std::shared_ptr<Pipe>>> Open(base::Context ctx, std::string payload) = 0;
};

// A Link over a peer link to wendle, shown as `name`. Opens run on the
// worker pool (a peer link's Open blocks until wendle answers), so the loop
// never waits for wendle.
std::shared_ptr<Link> FromLink(std::shared_ptr<link::Link> peer, std::string name);

// A Pipe over a stream of a peer link.
std::shared_ptr<Pipe> PipeOf(std::shared_ptr<link::Stream> stream);

}  // namespace zelk::agent
