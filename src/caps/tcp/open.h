// The payloads of a tcp stream's OPEN and OPENED frames.
//
// OPEN:   {"kind":"tcp","host":"example.test","port":443} (other keys
//         ignored; an IPv6 literal host may be in square brackets).
// OPENED: {"localAddr":"ip:port","remoteAddr":"ip:port"}, IPv6 as
//         "[ip]:port" with any zone inside the brackets.
//
// Thread-safe (pure functions).
#ifndef ZELK_CAPS_TCP_OPEN_H_
#define ZELK_CAPS_TCP_OPEN_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"
#include "policy/netip.h"

namespace zelk::caps::tcp {

// The text a refused OPEN is reset with, after "EPROTO: ".
inline constexpr std::string_view kBadOpen = "tcp OPEN needs host and port";

// The page's OPEN payload.
struct Open {
  std::string kind;
  std::string host;
  int64_t port = 0;
};

// Decodes an OPEN payload: a JSON object whose "kind" and "host" are texts
// and "port" a whole number (each may be missing or null); other keys are
// ignored. Fails on anything else.
base::Result<Open> DecodeOpen(std::string_view payload);

// The "host:port" address an OPEN asks for: the host with "[" and "]"
// trimmed from both ends, bracketed again when it holds a colon. Fails
// with kBadOpen when the payload does not decode, the host is empty or the
// port is outside 1..65535.
base::Result<std::string> DialAddress(std::string_view payload);

// The OPENED payload for a connection's two ends.
std::string EncodeOpened(const policy::AddrPort& local, const policy::AddrPort& remote);

}  // namespace zelk::caps::tcp

#endif  // ZELK_CAPS_TCP_OPEN_H_
