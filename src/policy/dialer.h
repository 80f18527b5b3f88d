// The only way the program opens outbound connections for the page: every
// address a connection is about to use, from the hosts file or the system
// resolver, is judged by the policy just before the connect, so a denied
// address never receives a connection attempt.
//
// Loop tasks dial with AsyncDial, which holds no thread while it waits:
// system lookups run on the worker pool, connects are awaited on the loop.
// DialContext blocks the calling thread and is for threads outside the loop.
//
// Thread-safety: a Dialer is read-only once built; DialContext and AsyncDial
// may be called from many threads and tasks at once (each call copies the
// settings).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "loop/clock.h"
#include "loop/task.h"
#include "policy/conn.h"
#include "policy/hosts.h"
#include "policy/lookup.h"
#include "policy/netip.h"
#include "policy/policy.h"

namespace zelk::policy {

struct StreamSocket;  // policy/stream_socket.h

// Settings of the platform dialer, copied on every dial.
struct DialSettings {
  // The whole dial's time limit; zero for none (the context may still set
  // one).
  std::chrono::nanoseconds timeout{0};
  // TCP keep-alive period; zero for 15 s, negative to turn it off.
  std::chrono::nanoseconds keepAlive{0};
  // The local address to bind before connecting; invalid for any.
  AddrPort localAddr;
  // Called after the socket is made and before it connects, with the
  // concrete network ("tcp4", "udp6"...) and the literal "ip:port" about to
  // be used. A returned error abandons that attempt.
  std::function<base::Error(std::string_view network, std::string_view address, int fd)> control;
  // As control, with the dial's context; takes precedence over control.
  std::function<base::Error(const base::Context& ctx, std::string_view network, std::string_view address, int fd)>
      controlContext;
  // How names are resolved; empty for the system resolver.
  LookupFunc lookup;
  // Where lookups run: a share of the page-lookup lane (a node's); null:
  // PageLookups().
  std::shared_ptr<loop::Share> lookups;
  // The time source of `timeout` and of the connections' deadlines; null
  // means the steady clock. A context's deadline stays real time.
  std::shared_ptr<loop::Clock> clock;
};

struct Dialer {
  Policy policy;  // no policy: every connect is denied
  DialSettings base;
  std::shared_ptr<const Hosts> hosts;  // may be null

  // DialContext with no deadline and no cancellation.
  base::Result<Conn> Dial(std::string_view network, std::string_view address) const;
  // Connects to "host:port" ("[ipv6]:port") over "tcp", "tcp4", "tcp6",
  // "udp", "udp4" or "udp6". A hosts-file name is tried address by address;
  // any other name goes to the system resolver. Errors read
  // "dial <network> <address>: <cause>"; a denial is found with
  // base::Is(err, ErrDenied).
  base::Result<Conn> DialContext(const base::Context& ctx, std::string_view network, std::string_view address) const;
  // As DialContext for the stream networks "tcp", "tcp4" and "tcp6", on the
  // loop: the socket comes bound to the calling task's executor. `ctx`
  // (its cancellation and deadline) abandons a lookup or connect in
  // progress at once; the lookup (custom or the system's) runs in the share
  // `base.lookups` (AsyncLookup). A full lane fails the lookup with a
  // DNSError that reports a time-out. The Dialer must outlive the returned
  // task.
  loop::Task<base::Result<StreamSocket>> AsyncDial(base::Context ctx, std::string network, std::string address) const;
  // The per-connect check: `address` must be a literal "ip:port"; TCP
  // networks are judged by checkStream, others by check.
  base::Error Control(std::string_view network, std::string_view address, int fd) const;
};

// A dialer over `policy` with a 30 s connect time-out and no hosts table.
Dialer NewDialer(Policy policy);

}  // namespace zelk::policy
