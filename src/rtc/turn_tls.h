// TURN over TLS for libnice, which speaks TURN over plain TCP only (its TLS
// relay type is plain TCP outside the Google and Microsoft dialects).
//
// A TlsTunnel listens on a port of 127.0.0.1 that libnice is given as a
// TURN-over-TCP server. Each connection made to that port is carried to the
// real server over TLS (1.2 or later), whose certificate must chain to the
// authorities of the TlsTrust (a PEM file, else the system's trust store)
// and name the server's host (a DNS name or an IP address). A connection
// whose TCP connect or TLS handshake fails, or takes too long, is closed at
// once, so libnice gathers no relayed address through it; the failure is
// logged.
//
// The tunnel has no thread: its sockets are non-blocking and served by the
// GLib main context it is given (the rtc network thread, where libnice runs
// too). libnice makes one connection per allocation, that is per local
// address; a tunnel carries at most kMaxTunnelConnections at once and
// closes any further one at once.
//
// Thread-safety: a TlsTrust may be shared by any threads. A TlsTunnel is
// started, used and destroyed on the thread that runs its context, or after
// that context is no longer run; destroying it closes its connections.
#pragma once

#include <openssl/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <glib.h>

#include "base/result.h"
#include "rtc/runtime.h"

namespace zelk::rtc::internal {

// True for an IPv4 or IPv6 address written out, not a name.
[[nodiscard]] bool IsAddressLiteral(const std::string& host);

inline constexpr std::size_t kMaxTunnelConnections = 8;

// The TLS client settings of "turns:" servers: TLS 1.2 or later, peers
// verified against the loaded authorities.
class TlsTrust {
 public:
  // Loads `caFile` (PEM), or names the system's trust store when empty.
  static base::Result<std::shared_ptr<TlsTrust>> Load(const std::string& caFile);
  ~TlsTrust();
  TlsTrust(const TlsTrust&) = delete;
  TlsTrust& operator=(const TlsTrust&) = delete;

  SSL_CTX* context() const { return ctx_; }

 private:
  explicit TlsTrust(SSL_CTX* ctx) : ctx_(ctx) {}
  SSL_CTX* ctx_;
};

struct TlsTunnelOptions {
  GMainContext* context = nullptr;  // serves the tunnel's sockets
  std::shared_ptr<TlsTrust> trust;
  std::string address;  // numeric address of the server
  std::uint16_t port = 0;
  std::string host;  // the name (or address) its certificate must carry
  Logger log;
};

class TlsTunnel {
 public:
  // Listens on 127.0.0.1 and starts serving on `options.context`.
  static base::Result<std::unique_ptr<TlsTunnel>> Start(TlsTunnelOptions options);
  ~TlsTunnel();
  TlsTunnel(const TlsTunnel&) = delete;
  TlsTunnel& operator=(const TlsTunnel&) = delete;

  // The port on 127.0.0.1 that leads to the server.
  std::uint16_t localPort() const;
  // Connections carried now.
  std::size_t connections() const;

  struct State;

 private:
  explicit TlsTunnel(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace zelk::rtc::internal
