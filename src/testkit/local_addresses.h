// LocalAddresses: the IP addresses of this machine's network interfaces.
//
// Browsers under test offer WebRTC host candidates on these addresses (they
// leave out loopback ones); a test that forwards only candidates on this list
// keeps every packet on this machine.
#pragma once

#include <string>
#include <vector>

namespace zelk::testkit {

// Numeric addresses ("127.0.0.1", "192.0.2.2", "fd00::2"), IPv4 and IPv6,
// loopback included; IPv6 link-local ones without their zone.
std::vector<std::string> LocalAddresses();

// A TCP port on 127.0.0.1 that nobody listens on (bound, read and released),
// for tests of refused connects.
int ClosedLoopbackPort();

}  // namespace zelk::testkit
