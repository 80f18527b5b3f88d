// The "tcp" stream kind: outbound TCP connections for the page.
//
// The page opens a stream with {"kind":"tcp","host":...,"port":...}; the
// handler connects through the policy dialer (every resolved address is
// judged by the policy just before the connect), answers OPENED with the
// connection's two ends and then joins stream and connection with Pipe
// until both directions have ended, all on the stream's task: no thread is
// started for a stream. A refused OPEN is reset with
// "EPROTO: tcp OPEN needs host and port"; a failed connect with
// "<CODE>: <error>", CODE from Errno ("ETIMEDOUT" once the 30 s connect
// limit has passed), and logged as "tcp <address>: <CODE>: <error>".
//
// Thread-safety: the handler serves each stream on the task the link gives
// it and may run for many streams at once; nothing is shared between them.
#ifndef ZELK_CAPS_TCP_TCP_H_
#define ZELK_CAPS_TCP_TCP_H_

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "caps/tcp/pipe.h"
#include "link/link.h"
#include "loop/clock.h"
#include "policy/dialer.h"

namespace zelk::node {
class Node;
}

namespace zelk::caps::tcp {

using LogFunc = std::function<void(const std::string& line)>;

// How long a connect may take, name lookup included.
inline constexpr std::chrono::seconds kConnectTimeout{30};

// Serves "tcp" streams through the node's dialer, log and clock, advertising
// the capability "net". Call before the node serves.
void Register(node::Node& node);

// The stream handler over `dialer`; a missing `log` logs nothing.
link::Handler Handler(policy::Dialer dialer, LogFunc log);

struct Options {
  // How long a connect may take, name lookup included.
  std::chrono::nanoseconds connectTimeout = kConnectTimeout;
  // How long the page's last bytes may take once the stream has finished
  // (Pipe's linger).
  std::chrono::nanoseconds linger = kLinger;
  // The time source of both limits; null means the steady clock.
  std::shared_ptr<loop::Clock> clock;
};

// As Handler with other limits; for tests of the limits.
link::Handler HandlerWithOptions(policy::Dialer dialer, LogFunc log, Options opts);

}  // namespace zelk::caps::tcp

#endif  // ZELK_CAPS_TCP_TCP_H_
