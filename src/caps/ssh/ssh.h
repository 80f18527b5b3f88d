// The "ssh" stream kind: the SSH server on the page's streams.
//
// Each stream is accepted with "{}" and its bytes are bridged, on the
// event loop, to one end of a Unix socket pair whose other end is served
// by the SSH server on one of its own workers (libssh blocks); what its
// channels hold is reserved from the link's shared budget. A stream beyond
// the server's session limit is reset with "EBUSY: sshd: too many SSH
// sessions" and holds nothing; one that arrives after the server was closed
// is accepted and closed at once ("sshd: server closed" is logged). The
// server is reachable only this way: it never listens on a network port.
//
// Thread-safety: the handler may serve many streams at once.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "link/link.h"
#include "sshd/server.h"

namespace zelk::node {
class Node;
}

namespace zelk::caps::ssh {

using LogFunc = std::function<void(const std::string& line)>;

// Puts the host key in the node's hello, advertises "ssh" and serves its
// streams. Call before the node serves.
void Register(node::Node& node, std::shared_ptr<sshd::Server> server);

// The stream handler; a missing `log` logs nothing. Failures of a
// connection are logged as "ssh stream <id>: <error>".
link::Handler Handler(std::shared_ptr<sshd::Server> server, LogFunc log);

}  // namespace zelk::caps::ssh
