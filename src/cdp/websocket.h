// The client's websocket: one connection to a browser, plain or over TLS.
// Internal to the package.
//
// Every operation runs on the connection's strand (the executor it was made
// with); the caller is a task on that strand. One Read, one Write and one
// Close may be in progress at once.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "loop/task.h"
#include "url/url.h"

namespace zelk::cdp::internal {

class WebSocket {
 public:
  virtual ~WebSocket() = default;
  // The next message, text or binary, whole (up to the read limit).
  virtual loop::Task<base::Result<std::string>> Read() = 0;
  // One text message; a write not done within `limit` closes the socket and
  // fails.
  virtual loop::Task<base::Error> Write(std::string text, std::chrono::milliseconds limit) = 0;
  // The closing handshake with status 1000 and no reason.
  virtual loop::Task<base::Error> Close() = 0;
  // Closes the socket at once; operations in progress fail.
  virtual void Abort() = 0;
};

// Connects to the ws or wss URL `u` and opens the websocket, with no
// subprotocol and no extra header. Runs on `strand`, which the connection
// keeps; ctx bounds the whole opening.
loop::Task<base::Result<std::shared_ptr<WebSocket>>> ConnectWebSocket(base::Context ctx, url::Url u,
                                                                      size_t readLimit);

}  // namespace zelk::cdp::internal
