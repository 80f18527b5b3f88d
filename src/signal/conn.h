// Conn: a signaling transport as the node sees it.
#pragma once

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "loop/task.h"
#include "signal/message.h"

namespace zelk::signal {

// Implemented by line signaling, DevTools signaling, loopback pairing and the
// tray session. Recv and Send are loop tasks: they suspend, never block a
// loop thread. Implementations are safe for Send from several tasks while
// one task calls Recv; Close is safe from any thread. The arguments are
// taken by value, as the tasks outlive the caller's expression.
class Conn {
 public:
  virtual ~Conn() = default;
  // Waits for the next message from the page. Returns the context's error
  // when it ends first, and the transport's end error once it has ended.
  virtual loop::Task<base::Result<Message>> Recv(base::Context ctx) = 0;
  // Delivers one of the node's messages to the page; gives up with the
  // context's error when the context ends before the message is handed on.
  virtual loop::Task<base::Error> Send(base::Context ctx, Message m) = 0;
  // Ends the transport; later Recv calls return its end error.
  virtual base::Error Close() = 0;
};

// The end error of a transport closed by its owner.
extern const base::Error ErrSignalClosed;  // "signal: closed"

}  // namespace zelk::signal
