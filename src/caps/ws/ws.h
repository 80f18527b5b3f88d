// The "ws" stream kind: outbound WebSockets for the page.
//
// The page opens a stream with {"kind":"ws","url":...,"protocols":[...],
// "headers":[[name,value],...]}; the handler connects through the policy
// dialer (TLS for wss, verifying the certificate and the host name),
// performs the handshake, answers OPENED with {"protocol": <chosen>} and
// then relays messages both ways as records (open.h): type 1 text, 2
// binary, 8 close, each with a 4-byte big-endian length. Messages are
// limited to 64 MiB each way. The page receives at most one close record,
// always followed by END; after OPENED the node never resets the stream.
//
// Thread-safety: the handler serves each stream on the task the link gives
// it, and all of a stream's work (its WebSocket, timers, the page-to-server
// task) runs on that task's strand; nothing is shared between streams.
#ifndef ZELK_CAPS_WS_WS_H_
#define ZELK_CAPS_WS_WS_H_

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "caps/ws/open.h"
#include "link/link.h"
#include "policy/dialer.h"

namespace zelk::node {
class Node;
}

namespace zelk::caps::ws {

using LogFunc = std::function<void(const std::string& line)>;

struct Options {
  // Makes the TCP connection under every WebSocket; its policy judges each
  // address.
  policy::Dialer Dialer;
  // Trusted roots for wss, as PEM text; empty means the system's.
  std::string RootCAs;
  // Debug lines ("ws <name>: ..."); silent when empty.
  LogFunc Logf;
  // The connect and handshake's time limit.
  std::chrono::nanoseconds HandshakeTimeout = std::chrono::seconds(30);
  // How long the server has to answer a close before the connection is
  // closed.
  std::chrono::nanoseconds CloseTimeout = std::chrono::seconds(5);
  // The largest message each way; for tests of the limit.
  uint32_t MaxMessage = kMaxMessage;
};

// Serves "ws" streams through the node's dialer and log, advertising "ws".
// Call before the node serves.
void Register(node::Node& node);
void RegisterOptions(node::Node& node, Options options);

// The stream handler.
link::Handler Handler(Options options);

// The reset reason for a failed connect or handshake: "EACCES: <denial>"
// for the policy, else "ECONNREFUSED: <why>" ("HTTP 403", "the handshake
// timed out", "x509: <verification failure>", ...).
std::string DialError(const base::Error& err);

}  // namespace zelk::caps::ws

#endif  // ZELK_CAPS_WS_WS_H_
