/*
 * Turns a configured STUN or TURN URL into an IceServerEntry: the scheme picks relay, TLS,
 * transport and default port, and the rest yields the host and port. ParseIceUrl copies in the
 * server's username and credential. It leaves the address unresolved for the ICE transport to fill
 * in. The file also tests for a written-out loopback address and resolves a host name through the
 * policy lookup.
 */
#include "rtc/ice_servers.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cstdlib>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "policy/lookup.h"

namespace zelk::rtc::internal {

base::Result<IceServerEntry> ParseIceUrl(const std::string& url, const IceServer& server,
                                         const base::Redaction& redact) {
  // The URL is the peer's: quoted in the error, cut short.
  auto bad = [&](std::string_view what) {
    // Every parse error names the URL through QuoteBounded with the redaction applied.
    return base::Errorf("ice server {}: {}", base::QuoteBounded(url, redact), what);
  };
  IceServerEntry e;
  std::string_view rest = url;
  std::string_view scheme = rest.substr(0, rest.find(':'));
  // With no ':' the scheme spans the whole string, so the sizes match.
  if (scheme.size() == rest.size()) return bad("no scheme");
  rest.remove_prefix(scheme.size() + 1);
  std::string_view query;
  // Everything after '?' is treated as the query and is kept out of the host and port.
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  // The default port; "turns" replaces it with 5349.
  std::uint16_t port = 3478;
  if (scheme == "stun") {
    e.relay = false;
  } else if (scheme == "turn") {
    e.relay = true;
    // TCP only for the exact query "transport=tcp". An empty query or "transport=udp" means UDP,
    // and any other query is rejected just below.
    e.type = query == "transport=tcp" ? NICE_RELAY_TYPE_TURN_TCP : NICE_RELAY_TYPE_TURN_UDP;
    if (!query.empty() && query != "transport=tcp" && query != "transport=udp") {
      return bad("bad transport");
    }
  } else if (scheme == "turns") {
    e.relay = true;
    e.tls = true;
    e.type = NICE_RELAY_TYPE_TURN_TCP;
    port = 5349;
    if (!query.empty() && query != "transport=tcp") return bad("bad transport");
  } else {
    return bad("unknown scheme");
  }
  std::string host;
  // A bracketed IPv6 host, for example "turn:[::1]:3479" gives host "::1" and port 3479. After ']'
  // only the end of the string or ':' may follow.
  if (!rest.empty() && rest.front() == '[') {
    auto close = rest.find(']');
    if (close == std::string_view::npos) return bad("bad host");
    host = std::string(rest.substr(1, close - 1));
    rest.remove_prefix(close + 1);
    if (!rest.empty() && rest.front() != ':') return bad("bad host");
    if (!rest.empty()) rest.remove_prefix(1);
    else rest = {};
    if (!rest.empty()) {
      int p = std::atoi(std::string(rest).c_str());
      // atoi gives 0 for text that is not a number, so such a port is rejected together with
      // out-of-range ones.
      if (p <= 0 || p > 65535) return bad("bad port");
      port = static_cast<std::uint16_t>(p);
    }
  } else {
    // The last ':' separates the port, for example "stun:example.org:19302" gives port 19302.
    // Without a ':', the whole rest is the host.
    auto colon = rest.rfind(':');
    host = std::string(rest.substr(0, colon));
    if (colon != std::string_view::npos) {
      int p = std::atoi(std::string(rest.substr(colon + 1)).c_str());
      if (p <= 0 || p > 65535) return bad("bad port");
      port = static_cast<std::uint16_t>(p);
    }
  }
  // Catches URLs such as "stun:" or "stun::3478".
  if (host.empty()) return bad("no host");
  e.url = url;
  e.host = host;
  e.port = port;
  e.username = server.username;
  e.credential = server.credential;
  return e;
}

bool IsLoopbackLiteral(const std::string& host) {
  in_addr v4{};
  // Any IPv4 address whose top octet is 127.
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  return inet_pton(AF_INET6, host.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

base::Result<std::string> ResolveHost(const std::string& host, int family) {
  // AF_INET and AF_INET6 restrict the lookup to one family; any other value asks for either.
  std::string_view network = family == AF_INET ? "ip4" : family == AF_INET6 ? "ip6" : "ip";
  base::Result<std::vector<policy::Addr>> addrs = policy::SystemLookupNow(network, host);
  if (!addrs.ok()) return addrs.error();
  // Only the first address the lookup returns is used.
  return addrs->front().String();
}

}  // namespace zelk::rtc::internal
