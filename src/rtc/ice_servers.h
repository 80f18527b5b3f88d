// The STUN and TURN servers of a connection's configuration, as its ICE
// transport uses them.
#pragma once

#include <nice/agent.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/result.h"
#include "rtc/peer_connection.h"

namespace zelk::rtc::internal {

// libnice's limit (NICE_CANDIDATE_MAX_TURN_SERVERS).
constexpr std::size_t kMaxRelays = 8;

// One server URL.
struct IceServerEntry {
  std::string url;
  bool relay = false;
  bool tls = false;      // "turns:": carried through a TlsTunnel
  bool usable = false;   // resolved (and its tunnel started): given to libnice
  bool pending = false;  // being looked up
  std::string host;      // as the URL names it
  std::string address;   // numeric, once resolved
  std::uint16_t port = 0;
  NiceRelayType type = NICE_RELAY_TYPE_TURN_UDP;
  std::string username;
  std::string credential;
};

// Reads "stun:host[:port]", "turn:host[:port][?transport=udp|tcp]" or
// "turns:host[:port][?transport=tcp]" with `server`'s credentials. Its
// errors quote the URL cut short, with the secrets `redact` knows hidden
// first.
base::Result<IceServerEntry> ParseIceUrl(const std::string& url, const IceServer& server,
                                         const base::Redaction& redact = {});

// True for an IPv4 address in 127/8 or the IPv6 loopback, written out.
bool IsLoopbackLiteral(const std::string& host);

// The first address of `host` in `family`, as text. Blocks: runs on the
// worker pool.
base::Result<std::string> ResolveHost(const std::string& host, int family);

}  // namespace zelk::rtc::internal
