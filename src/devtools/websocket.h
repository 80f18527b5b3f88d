// The client's websocket: one connection to a browser, plain or over TLS.
// Internal to the package.
//
// Every operation runs on the connection's strand (the executor it was made
// with); the caller is a task on that strand. One Read, one Write and one
// Close may be in progress at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "loop/clock.h"
#include "loop/task.h"
#include "url/url.h"

namespace zelk::devtools::internal {

// "websocket: message too big": a message longer than the read limit.
extern const base::Error ErrMessageTooBig;

// A read that ended because the peer closed the websocket: its close status
// (1005 when the peer gave none). Text "websocket: close <status>".
class CloseError : public base::ErrorDetail {
 public:
  explicit CloseError(int status);
  int Status;
};

// One piece of a message read by ReadSome.
struct Piece {
  size_t n = 0;       // bytes placed in the buffer
  bool done = false;  // the message ended with this piece
  bool text = false;  // the message is a text message
};

class WebSocket {
 public:
  virtual ~WebSocket() = default;
  // The next message, text or binary, whole (up to the read limit).
  virtual loop::Task<base::Result<std::string>> Read() = 0;
  // The next bytes of the current message into `buf` (not empty). A message
  // over the read limit fails with ErrMessageTooBig; the peer's close with a
  // CloseError.
  virtual loop::Task<base::Result<Piece>> ReadSome(std::span<char> buf) = 0;
  // Changes the read limit of later reads.
  virtual void SetReadLimit(size_t limit) = 0;
  // One text message; a write not done within `limit` closes the socket and
  // fails.
  virtual loop::Task<base::Error> Write(std::string text, std::chrono::milliseconds limit) = 0;
  // The closing handshake with status 1000 and no reason. A closing
  // handshake, this one or the peer's, that has not ended kCloseLimit after
  // it began closes the socket: a peer that stops reading, or keeps its end
  // open after its close frame, holds nothing up for longer.
  virtual loop::Task<base::Error> Close() = 0;
  // Closes the socket at once; operations in progress fail.
  virtual void Abort() = 0;
};

inline constexpr std::chrono::milliseconds kCloseLimit{2000};

// How a connection reads text messages. kChecked fails the connection on
// one that is not UTF-8, as the websocket standard has it; kAsBytes hands
// its bytes on as they came, for a reader that copes with them.
enum class TextMessages { kChecked, kAsBytes };

// Connects to the ws or wss URL `u` and opens the websocket, with no
// subprotocol and no extra header. Runs on `strand`, which the connection
// keeps; ctx bounds the whole opening. Write limits and the closing
// handshake's bound are measured on `clock` (null: the steady clock).
loop::Task<base::Result<std::shared_ptr<WebSocket>>> ConnectWebSocket(base::Context ctx, url::Url u, size_t readLimit,
                                                                      TextMessages text = TextMessages::kChecked,
                                                                      std::shared_ptr<loop::Clock> clock = nullptr);

}  // namespace zelk::devtools::internal
