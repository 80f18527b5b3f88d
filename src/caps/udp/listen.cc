/*
 * Opens the UDP socket of a udp stream. It first checks that an interface that is up has an
 * address of the requested family, then opens the socket, binds it to the wildcard address on a
 * system-chosen port and raises its buffers. HasFamily and UpInterfaceAddrs serve that check, and
 * LocalName gives back the bound address as text.
 */
#include "caps/udp/listen.h"

#include <ifaddrs.h>
#include <cerrno>
#include <net/if.h>

#include <fmt/format.h>

#include <boost/asio/ip/v6_only.hpp>

#include "loop/cloexec.h"

namespace zelk::caps::udp {

namespace asio = boost::asio;

const base::Error ErrNoFamily = base::Error::New("no interface has an address of this family");

bool HasFamily(const std::vector<policy::Addr>& addrs, int family) {
  for (const auto& a : addrs) {
    bool v4 = a.Is4() || a.Is4In6();
    // Family 4 takes IPv4 and IPv4-mapped IPv6, and family 6 takes only unmapped IPv6; any value
    // other than 4 is treated as 6.
    if (family == 4 ? v4 : (a.Is6() && !v4)) return true;
  }
  return false;
}

std::vector<policy::Addr> UpInterfaceAddrs() {
  std::vector<policy::Addr> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    if ((it->ifa_flags & IFF_UP) == 0 || it->ifa_addr == nullptr) continue;
    if (auto a = policy::Addr::FromSockaddr(it->ifa_addr)) out.push_back(*a);
  }
  ::freeifaddrs(list);
  return out;
}

base::Result<Socket> Listen(const loop::Executor& ex, int family) {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) {
    // The list needs a socket of its own: without a descriptor for it, the
    // socket asked for could not be made either.
    const int e = errno;
    // Other getifaddrs failures fall through, and when UpInterfaceAddrs fails again it yields no
    // addresses, so Listen ends with ErrNoFamily.
    if (e == EMFILE || e == ENFILE) return base::FromErrno(e, "list network interfaces");
  } else {
    ::freeifaddrs(list);
  }
  if (!HasFamily(UpInterfaceAddrs(), family)) return ErrNoFamily;
  const char* what = family == 4 ? "listen udp4 0.0.0.0:0" : "listen udp6 [::]:0";
  auto failed = [&](const boost::system::error_code& ec) {
    // System-category codes keep their errno so SendErrno, SyscallText and Transient can read it;
    // other codes keep only their message.
    if (ec.category() == boost::system::system_category()) return base::FromErrno(ec.value(), what);
    return base::Errorf("{}: {}", what, ec.message());
  };
  Socket s(ex);
  boost::system::error_code ec;
  const auto proto = family == 4 ? asio::ip::udp::v4() : asio::ip::udp::v6();
  // The error_code forms return the code they set, so any non-zero code ends Listen here.
  if (s.open(proto, ec)) return failed(ec);
  loop::CloseOnExec(s);
  // v6_only must come before bind; it keeps IPv4-mapped traffic off the IPv6 socket, as HasFamily
  // assigns mapped addresses to family 4.
  if (family == 6 && s.set_option(asio::ip::v6_only(true), ec)) return failed(ec);
  if (s.bind(asio::ip::udp::endpoint(proto, 0), ec)) return failed(ec);
  // Smaller buffers only cost datagrams under load; not worth failing for.
  (void)s.set_option(asio::socket_base::send_buffer_size(kSocketBuffer), ec);
  (void)s.set_option(asio::socket_base::receive_buffer_size(kSocketBuffer), ec);
  return s;
}

// A failure of the endpoint query or of its conversion gives the plain name "udp".
std::string LocalName(const Socket& socket) {
  boost::system::error_code ec;
  auto ep = socket.local_endpoint(ec);
  if (ec) return "udp";
  auto ap = policy::AddrPort::FromSockaddr(ep.data());
  return ap ? ap->String() : "udp";
}

}  // namespace zelk::caps::udp
