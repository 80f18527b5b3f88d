/*
 * Resolves a host for the program's own connections through AsyncLookup in the OwnLookups lane.
 * Each address, joined with the port, is turned into a Boost.Asio TCP endpoint by building its
 * socket address and copying the bytes over.
 */
#include "policy/own_lookup.h"

#include <sys/socket.h>

#include <cstring>
#include <utility>

#include "policy/lookup.h"
#include "policy/netip.h"

namespace zelk::policy {

loop::Task<base::Result<std::vector<boost::asio::ip::tcp::endpoint>>> ResolveTCP(base::Context ctx, std::string host,
                                                                                 std::uint16_t port) {
  std::string network = "ip";
  LookupFunc system;
  std::shared_ptr<loop::Share> where = OwnLookups();
  auto addrs = co_await AsyncLookup(std::move(ctx), std::move(network), std::move(host), system, where);
  if (!addrs.ok()) co_return addrs.error();
  std::vector<boost::asio::ip::tcp::endpoint> out;
  for (const Addr& a : *addrs) {
    sockaddr_storage ss{};
    unsigned len = AddrPort(a, port).ToSockaddr(&ss);
    boost::asio::ip::tcp::endpoint ep;
    // An address whose socket form can't be built, such as one whose zone is neither an interface
    // nor a number, is dropped rather than failing the whole lookup.
    if (len == 0 || len > ep.capacity()) continue;
    std::memcpy(ep.data(), &ss, len);
    ep.resize(len);
    out.push_back(ep);
  }
  co_return out;
}

}  // namespace zelk::policy
