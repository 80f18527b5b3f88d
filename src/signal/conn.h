// Conn: a signaling transport as the node sees it.
#pragma once

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "signal/message.h"

namespace zelk::signal {

// Implemented by line signaling, DevTools signaling, loopback pairing and the
// tray session. Implementations are safe for Send from several threads while
// one thread calls Recv.
class Conn {
 public:
  virtual ~Conn() = default;
  // Waits for the next message from the page. Returns the context's error
  // when it ends first, and the transport's end error once it has ended.
  virtual base::Result<Message> Recv(const base::Context& ctx) = 0;
  // Delivers one of the node's messages to the page.
  virtual base::Error Send(const base::Context& ctx, const Message& m) = 0;
  // Ends the transport; later Recv calls return its end error.
  virtual base::Error Close() = 0;
};

// The end error of a transport closed by its owner.
extern const base::Error ErrSignalClosed;  // "signal: closed"

}  // namespace zelk::signal
