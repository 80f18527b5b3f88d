// A connected stream socket made by Dialer::AsyncDial, owned by one loop
// task.
//
// Thread-safety: the socket is an Asio object: use it only from the strand
// of the task that dialled it (its executor), never from another thread.
#ifndef ZELK_POLICY_STREAM_SOCKET_H_
#define ZELK_POLICY_STREAM_SOCKET_H_

#include <string>

#include <boost/asio/ip/tcp.hpp>

#include "policy/netip.h"

namespace zelk::policy {

struct StreamSocket {
  // Connected and in non-blocking mode; bound to the dialling task's executor.
  boost::asio::ip::tcp::socket socket;
  // The network as dialled ("tcp", "tcp4" or "tcp6"); names it in error texts.
  std::string network;
  AddrPort local;
  AddrPort remote;
};

}  // namespace zelk::policy

#endif  // ZELK_POLICY_STREAM_SOCKET_H_
