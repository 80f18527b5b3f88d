// TURN over TLS for libnice, which speaks TURN over plain TCP only (its TLS
// relay type is plain TCP outside the Google and Microsoft dialects).
//
// A TlsTunnel listens on a port of 127.0.0.1 that libnice is given as a
// TURN-over-TCP server. Each connection made to that port is carried to the
// real server over TLS (1.2 or later), whose certificate must chain to the
// configured authorities (a PEM file, else the system's trust store) and
// name the server's host (a DNS name or an IP address). A connection whose
// TLS handshake fails is closed at once, so libnice gathers no relayed
// address through it; the failure is logged.
//
// Thread-safety: the tunnel runs on a thread of its own ("rtc-turn-tls"),
// serving one connection at a time: libnice makes one per allocation, that
// is per local address, so with several local addresses only the first
// gets a relayed address over TLS (one is all a link needs). Destroying the
// tunnel closes its connections and joins the thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/result.h"
#include "rtc/runtime.h"

namespace zelk::rtc::internal {

struct TlsTunnelOptions {
  std::string address;  // numeric address of the server
  std::uint16_t port = 0;
  std::string host;     // the name (or address) its certificate must carry
  std::string caFile;   // empty: the system's trust store
  Logger log;
};

class TlsTunnel {
 public:
  static base::Result<std::unique_ptr<TlsTunnel>> Start(TlsTunnelOptions options);
  ~TlsTunnel();
  TlsTunnel(const TlsTunnel&) = delete;
  TlsTunnel& operator=(const TlsTunnel&) = delete;

  // The port on 127.0.0.1 that leads to the server.
  std::uint16_t localPort() const;

  struct State;

 private:
  explicit TlsTunnel(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace zelk::rtc::internal
