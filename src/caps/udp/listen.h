// Opening the socket of a udp stream.
//
// Thread-safety: Listen may be called from any thread; the socket it
// returns belongs to `ex`.
#ifndef ZELK_CAPS_UDP_LISTEN_H_
#define ZELK_CAPS_UDP_LISTEN_H_

#include <string>
#include <vector>

#include <boost/asio/ip/udp.hpp>

#include "base/result.h"
#include "loop/task.h"
#include "policy/netip.h"

namespace zelk::caps::udp {

using Socket = boost::asio::ip::udp::socket;

// The size the socket's send and receive buffers are raised to.
inline constexpr int kSocketBuffer = 1 << 20;

// "no interface has an address of this family"
extern const base::Error ErrNoFamily;

// Whether `addrs` hold an address of `family`: for 4 an IPv4 address (or
// one in IPv6 form), for 6 any other IPv6 address.
bool HasFamily(const std::vector<policy::Addr>& addrs, int family);

// The addresses of the network interfaces that are up; interfaces that
// cannot be read contribute nothing.
std::vector<policy::Addr> UpInterfaceAddrs();

// A UDP socket of `family` (4 or 6) bound to the wildcard address (IPv6
// only for 6) on a port the system picks, with its buffers raised to
// kSocketBuffer where the system allows. ErrNoFamily when no interface
// that is up has an address of the family.
base::Result<Socket> Listen(const loop::Executor& ex, int family);

// The socket's local address as text: "0.0.0.0:port" or "[::]:port".
std::string LocalName(const Socket& socket);

}  // namespace zelk::caps::udp

#endif  // ZELK_CAPS_UDP_LISTEN_H_
