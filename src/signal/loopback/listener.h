// The loopback pairing listener: the small HTTP endpoint on this computer's
// loopback interface through which a wendle page in an ordinary browser
// pairs with zelk and later signals its offers.
//
//   POST /zelk/v1/pair    {"token": <from the pairing URL>, "offer": <SDP>}
//   POST /zelk/v1/signal  {"offer": <SDP>}      (a page paired before)
//   -> 200 {"answer": <SDP with every local candidate>, "name": ..., "node": ...}
//
// It listens on 127.0.0.1 and, where the machine has it, [::1], on one port
// of a small range, and answers only requests that name it as the host
// ("127.0.0.1:<port>", "[::1]:<port>" or "localhost:<port>", so that a page
// cannot reach it through a name it controls) and come from a wendle
// origin. Every refusal is the same empty 403, so that a page learns
// nothing of why; the reason goes to the log (malformed or unexpected
// requests) or to the status lines (tokens, pins, answers).
//
// A page is known by its DTLS certificate fingerprint. Each page whose
// offer is admitted gets its own signaling connection (PeerConn), which the
// node serves on a task of its own, so several pages can be linked at once.
// The listener keeps the live link of each page, so that the control
// socket can list and close them and a page unpaired while it links is cut
// off, and it releases the connections of pages that are no longer paired.
//
// Everything runs on the event loop: the HTTP connections on one strand,
// the store on the worker pool. What a page or another local process can
// make it hold is bounded: connections (kMaxConnections), request heads
// (16 KiB) and bodies (64 KiB), pages with a connection (kMaxPages), the
// candidates of one answer and the live tokens.
//
// No page or local program can lock a real page out. Every refusal closes
// its connection; every wait of a connection has a deadline (the time
// limits below, read on Config::Clock); a client that leaves its answers
// unread loses its connection: an answer whose writing makes no progress
// for kWriteStall, or one with more than kMaxQueued requests sent behind
// it, is the connection's last. When kMaxConnections are open, a new
// connection waits in the system's queue until one gives way: first one
// whose client leaves its answers unread (its socket's send buffer full,
// or requests queued behind its answer) or that has had its last answer,
// else the one that has waited longest on its client (for a head or a
// body; for kGiveWayAfter at least, and with nothing unread). Only
// connections whose request is being answered for a client that reads
// are never closed early. A refusal is answered before the rest of what
// the client sends is read and dropped (bounded in bytes and time), so
// that the client reads the 403 instead of a reset.
//
// Pairing requests are limited to kPairingsPerWindow a window for every
// caller together, since any local program can send them: refusals by the
// limit are named on a status line at most once a window.
//
// Thread-safety: every method is safe from any thread; Serve is one loop
// task, Listen and Close may block briefly (binding sockets).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "link/link.h"
#include "loop/clock.h"
#include "loop/task.h"
#include "signal/conn.h"
#include "signal/loopback/identity.h"
#include "signal/loopback/peers.h"
#include "signal/origins.h"

namespace zelk::signal::loopback {

inline constexpr int kFirstPort = 17117;
inline constexpr int kLastPort = 17126;
inline constexpr std::string_view kPairPath = "/zelk/v1/pair";
inline constexpr std::string_view kSignalPath = "/zelk/v1/signal";

// Pairing requests admitted per kPairingWindow.
inline constexpr std::size_t kPairingsPerWindow = 10;
inline constexpr std::chrono::seconds kPairingWindow{60};

inline constexpr std::size_t kMaxHeader = 16 * 1024;
inline constexpr std::size_t kMaxBody = 64 * 1024;
inline constexpr std::size_t kMaxDrain = 256 * 1024;
// HTTP connections held at once: more than a browser opens (256 for all of
// a profile's pages), so that no page can fill the table by itself; beyond
// it the one that has waited longest on its client gives way.
inline constexpr std::size_t kMaxConnections = 512;
// Time limits of one connection: a head, from the connection's start or,
// on a kept-alive one, from the first byte of its next request; the wait
// for that byte; a body, from the end of its head; one answer's writing,
// and the part of it without progress (the client reads nothing); and
// what a client still sends after an answer that closes the connection.
inline constexpr std::chrono::seconds kHeadTimeout{10};
inline constexpr std::chrono::seconds kIdleTimeout{60};
inline constexpr std::chrono::seconds kReadTimeout{30};
inline constexpr std::chrono::seconds kWriteTimeout{30};
inline constexpr std::chrono::seconds kWriteStall{2};
inline constexpr std::chrono::seconds kLingerTimeout{5};
// The send buffer of each connection (the system doubles it).
inline constexpr int kSendBuffer = 64 * 1024;
// Requests a client may send behind the one being answered before it has
// read that answer (a browser sends none): with more, the answer closes
// the connection.
inline constexpr std::size_t kMaxQueued = 4;
// How long a connection waits on its client at least before it may give
// way to a new one (a browser busy with a flood takes over a second from
// connecting to sending its request); meanwhile new connections wait in the
// system's queue.
inline constexpr std::chrono::seconds kGiveWayAfter{2};
// Pages with a signaling connection at once; the offers of further pages
// are refused until one is released.
inline constexpr std::size_t kMaxPages = 64;

using LogFunc = std::function<void(const std::string& line)>;

struct Config {
  // Ports never bound (the kernel ingress port).
  std::vector<int> Avoid;
  // This computer's identity; may be null (no fingerprint in URLs, no pins).
  std::shared_ptr<loopback::Identity> Identity;
  std::shared_ptr<loopback::Peers> Peers;
  // The extra page origins besides wendle's own.
  signal::Origins Origins;
  // 0 for FirstPort means kFirstPort to kLastPort.
  int FirstPort = 0;
  int LastPort = 0;
  std::string Name;
  std::string NodeID;
  // How long one offer may wait for the node's answer; 10 s when 0 or less.
  std::chrono::nanoseconds AnswerTimeout{0};
  // A pause before each offer reaches the node; at most 5 s is honoured.
  std::chrono::nanoseconds AnswerDelay{0};
  LogFunc Logf;
  LogFunc Status;
  // Called with each token that a pairing request spends, on the
  // listener's strand; it must not block.
  std::function<void(const std::string& token)> Spent;
  // The clock of the connections' time limits; null for the steady clock.
  std::shared_ptr<loop::Clock> Clock;
};

// The node's serving of one signaling connection.
using ServeFunc = std::function<loop::Task<base::Error>(base::Context, signal::Conn&)>;

// The page fingerprint of a link: that of its peer connection's remote
// description; empty when there is none or it has no single sha-256
// fingerprint.
std::string PeerFingerprint(const link::Link& l);

class Listener {
 public:
  // Binds (see the comment of Listen in listener.cc for the order of ports)
  // and remembers the bound port in the identity; serves nothing yet. A
  // remembered port that is taken is named on a status line. "no free port
  // in <first>-<last> on 127.0.0.1" when none can be bound.
  static base::Result<std::shared_ptr<Listener>> Listen(Config cfg);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  int Port() const;
  // "127.0.0.1:<port>", then "[::1]:<port>" when bound there too.
  std::vector<std::string> Addrs() const;
  // Whether any request has reached the handler.
  bool Heard() const;

  // A new pairing token, live for 10 minutes.
  base::Result<std::string> Mint();
  // Forgets `token`; true when it was never spent.
  bool Expire(const std::string& token);

  // `page` with its fragment replaced by "#zelk-pair=<port>.<token>.<this
  // computer's fingerprint>"; "<page quoted> is not an http(s) URL" when
  // the page is not one.
  base::Result<std::string> PairingURL(std::string_view page, const std::string& token) const;

  // Serves HTTP until `ctx` ends, then closes every connection, ends every
  // page's serving and waits for all of it. Always returns no error.
  loop::Task<base::Error> Serve(base::Context ctx, ServeFunc serve);
  // Closes the bound sockets (after Serve, or instead of it).
  base::Error Close();

  // The node answered a page's offer with `l`: it becomes the page's live
  // link, and is closed when the page turns out not to be paired (the store
  // is asked on a task of its own). Safe on the node's event delivery.
  void LinkUp(std::shared_ptr<link::Link> l);
  // The link went down: the page's live link is forgotten (unless a newer
  // one replaced it) and, on a task of its own, its connection released
  // when it is not paired. Safe on the node's event delivery.
  void LinkDown(std::shared_ptr<link::Link> l);
  // The fingerprints of the pages with a live link, ascending.
  std::vector<std::string> Live() const;
  // Closes the page's live link; false when it has none.
  bool Revoke(const std::string& fingerprint);
  // The handler of "unlink" streams: the page asks to be forgotten.
  link::Handler Unlink();

  struct State;

 private:
  explicit Listener(std::shared_ptr<State> st) : st_(std::move(st)) {}
  std::shared_ptr<State> st_;
};

}  // namespace zelk::signal::loopback
