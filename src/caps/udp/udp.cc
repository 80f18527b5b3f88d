#include "caps/udp/udp.h"

#include <fmt/format.h>

#include <memory>
#include <optional>
#include <stop_token>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/signal.h"
#include "caps/udp/errors.h"
#include "caps/udp/peers.h"
#include "caps/udp/record.h"
#include "link/descriptors.h"
#include "loop/clock.h"
#include "loop/loop.h"
#include "loop/wait.h"
#include "node/node.h"

namespace zelk::caps::udp {
namespace {

namespace asio = boost::asio;
using Endpoint = asio::ip::udp::endpoint;

base::Error fromCode(const boost::system::error_code& ec, std::string_view step) {
  if (ec.category() == boost::system::system_category()) return base::FromErrno(ec.value(), step);
  return base::Errorf("{}: {}", step, ec.message());
}

// What a socket operation fails with once the socket was closed under it.
bool closedCode(const boost::system::error_code& ec) {
  return ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor;
}

Endpoint endpointOf(const policy::Addr& a, uint16_t port) {
  if (a.Is4()) return {asio::ip::address_v4(a.As4()), port};
  return {asio::ip::address_v6(a.As16()), port};
}

// A datagram's source as the page's records name peers: IPv4 in IPv6 form
// as IPv4, no zone.
policy::Addr sourceOf(const Endpoint& ep) {
  const auto a = ep.address();
  if (a.is_v4()) return policy::Addr::V4(a.to_v4().to_bytes());
  return policy::Addr::V6(a.to_v6().to_bytes()).Unmap();
}

std::string destination(const policy::Addr& a, uint16_t port) { return policy::AddrPort(a, port).String(); }

enum class Delivery { kWritten, kDropped, kUnusable };

// One open socket and its stream. Every member is touched only on the
// stream task's strand: the send loop, the receive task, the timers'
// actions and the stream-end watcher all run there, so nothing here needs
// a lock or an atomic.
class session : public std::enable_shared_from_this<session> {
 public:
  session(std::shared_ptr<link::Stream> stream, Socket socket, std::shared_ptr<const Options> opts, int family,
          std::string name, loop::Executor ex)
      : stream_(std::move(stream)),
        socket_(std::move(socket)),
        opts_(std::move(opts)),
        family_(family),
        name_(std::move(name)),
        ex_(std::move(ex)),
        clock_(opts_->Clock ? opts_->Clock : loop::SteadyClock()),
        dropTimer_(ex_) {
    // Receives are tried at once and waited for only when nothing is there.
    boost::system::error_code ec;
    socket_.non_blocking(true, ec);
  }

  // Relays until both directions have ended; logs the summary.
  static loop::Task<void> Run(std::shared_ptr<session> s) {
    s->touch();
    // The idle watch holds the session weakly and ends with it.
    std::stop_source idleStop;
    std::weak_ptr<session> weak = s;
    loop::Spawn(s->ex_, idleWatch(weak, s->clock_, idleStop.get_token()));

    std::stop_callback onDone(s->stream_->Done().Token(), [weak, ex = s->ex_] {
      asio::post(ex, [weak] {
        if (auto live = weak.lock()) live->shut(false);
      });
    });

    auto received = std::make_shared<base::Signal>();
    asio::co_spawn(s->ex_, receive(s), [received, stream = s->stream_](std::exception_ptr e) {
      // Only a want of memory could get here; the page must not be left
      // waiting on a socket nobody reads.
      if (e) (void)stream->Reset("ECONNRESET: udp relay failed");
      received->Close();
    });

    // Whatever way the send loop leaves, the socket closes, so that the
    // receive task ends too.
    struct ShutOnExit {
      session* s;
      std::stop_source& idle;
      ~ShutOnExit() {
        idle.request_stop();
        s->shut(false);
      }
    } guard{s.get(), idleStop};
    co_await s->sendLoop();
    std::vector<std::stop_token> ended{received->Token()};
    co_await loop::WaitAny(std::move(ended));
    idleStop.request_stop();
    int64_t dropped = s->flush(true);
    s->log(fmt::format("udp {}: closed, {} sent, {} received, {} dropped", s->name_, s->sent_, s->received_, dropped));
  }

 private:
  void log(const std::string& line) const { opts_->Logf(line); }
  void touch() { last_ = clock_->Now(); }

  // Closes the socket once, so that a pending send or receive ends; with
  // `endStream` also sends END (again and again, harmlessly).
  void shut(bool endStream) {
    if (!closed_) {
      closed_ = true;
      boost::system::error_code ec;
      socket_.close(ec);
    }
    if (endStream) (void)stream_->CloseWrite();
  }

  // The system keeps no separate queue of earlier sends' errors for these
  // sockets (no IP_RECVERR): there is nothing to drain, and failures reach
  // the receive loop as errors that Transient recognises.
  int drainErrors() { return 0; }

  // Page to network, on the handler's task.
  loop::Task<void> sendLoop() {
    // The page's bytes are read straight from the chunks the link received
    // them in; only a payload is copied out, into one buffer kept for the
    // socket's life that grows to the largest payload sent.
    Reader reader(StreamSource(stream_));
    std::vector<uint8_t> payload;
    while (!closed_) {
      auto rec = co_await ReadRecord(reader, family_, payload);
      if (!rec.ok()) {
        const base::Error& err = rec.error();
        if (IsProtocol(err)) {
          log(fmt::format("udp {}: EPROTO, {}", name_, err.Text()));
          (void)stream_->Reset("EPROTO: " + err.Text());
          shut(false);
        } else {
          // The page's END between records ends the node's side too; a
          // reset or the link's end leaves nothing to end.
          shut(base::Is(err, base::ErrEOF));
        }
        co_return;
      }
      if (closed_) break;
      co_await sendTo(*rec, std::span<const uint8_t>(payload.data(), rec->size));
    }
    // The socket closed (idle, or its stream became unusable): what the page
    // still sends is read and dropped until its END or a reset, so that its
    // writes never stall on a window nobody returns.
    (void)co_await reader.Discard();
  }

  loop::Task<void> sendTo(const Outgoing& out, std::span<const uint8_t> data) {
    touch();
    const std::string dest = destination(out.addr, out.port);
    if (base::Error denied = opts_->Policy.CheckDatagram(out.addr, out.port)) {
      log(fmt::format("udp {}: {} refused", name_, dest));
      unreachable(out.addr, out.port, "EACCES: " + denied.Text());
      co_return;
    }
    const Peer peer{out.addr, out.port};
    const auto remembered = peers_.Remember(peer);
    const Endpoint ep = endpointOf(out.addr, out.port);
    auto [ec, n] =
        co_await socket_.async_send_to(asio::buffer(data.data(), data.size()), ep, asio::as_tuple(asio::use_awaitable));
    if (ec && !closed_ && drainErrors() > 0) {
      std::tie(ec, n) = co_await socket_.async_send_to(asio::buffer(data.data(), data.size()), ep,
                                                       asio::as_tuple(asio::use_awaitable));
    }
    if (ec) {
      if (remembered.isNew) peers_.RollBack(peer, remembered);
      if (closed_ || closedCode(ec)) co_return;
      base::Error err = fromCode(ec, fmt::format("write udp {}->{}", name_, dest));
      std::string code = SendErrno(err);
      log(fmt::format("udp {}: {}: {}", name_, dest, code));
      unreachable(out.addr, out.port, code + ": " + SyscallText(err));
      co_return;
    }
    ++sent_;
    peers_.MarkUsed(peer);
    if (remembered.isNew) log(fmt::format("udp {}: to {}", name_, dest));
  }

  // Network to page, on a task of its own; never waits for the page. The
  // receive buffer exists only while datagrams are there to be read, so an
  // idle socket holds none; a burst is cut after kBurst datagrams so that a
  // flood cannot keep the page's records from this stream's other tasks.
  static loop::Task<void> receive(std::shared_ptr<session> s) {
    constexpr int kBurst = 64;
    // A datagram is received behind room for the longest record header, so
    // that its record is made in place.
    constexpr size_t kHeadroom = kRecordOverhead + kMaxAddressText;
    Endpoint from;
    for (;;) {
      auto [w] = co_await s->socket_.async_wait(Socket::wait_read, asio::as_tuple(asio::use_awaitable));
      if (w) {
        if (s->closed_ || closedCode(w)) co_return;
        s->failed(fromCode(w, fmt::format("read udp {}", s->name_)));
        co_return;
      }
      std::unique_ptr<uint8_t[]> buf(new uint8_t[kHeadroom + kReceiveBuffer]);
      for (int i = 0; i < kBurst && !s->closed_; ++i) {
        boost::system::error_code ec;
        size_t n = s->socket_.receive_from(asio::buffer(buf.get() + kHeadroom, kReceiveBuffer), from, 0, ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again) break;
        if (ec == asio::error::interrupted) continue;
        if (ec) {
          if (s->closed_ || closedCode(ec)) co_return;
          base::Error err = fromCode(ec, fmt::format("read udp {}", s->name_));
          if (s->drainErrors() > 0 || Transient(err)) continue;
          s->failed(err);
          co_return;
        }
        const Peer peer{sourceOf(from), from.port()};
        if (!s->peers_.Known(peer)) continue;
        ++s->received_;
        const std::string source = peer.addr.String();
        const size_t head = kRecordOverhead + source.size();
        uint8_t* record = buf.get() + kHeadroom - head;
        PutHeader(record, kDatagram, source, peer.port, static_cast<uint32_t>(n));
        Delivery d = s->deliver(std::span<const uint8_t>(record, head + n));
        if (d == Delivery::kUnusable) co_return;
        if (d == Delivery::kWritten) s->touch();
      }
      if (s->closed_) co_return;
    }
  }

  // A receive failure that leaves the socket unusable.
  void failed(const base::Error& err) {
    log(fmt::format("udp {}: ECONNRESET: {}", name_, err.Text()));
    (void)stream_->Reset("ECONNRESET: " + err.Text());
    shut(false);
  }

  // Writes a whole record if the window has room now, else counts a drop.
  Delivery deliver(std::span<const uint8_t> record) {
    auto written = stream_->TryWrite(record);
    if (!written.ok()) {
      shut(false);
      return Delivery::kUnusable;
    }
    if (!*written) {
      countDrop();
      return Delivery::kDropped;
    }
    return Delivery::kWritten;
  }

  void unreachable(const policy::Addr& addr, uint16_t port, const std::string& text) {
    auto record = Record(kUnreachable, addr.String(), port,
                         std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    (void)deliver(record);
  }

  void countDrop() {
    ++pending_;
    if (dropArmed_) return;
    dropArmed_ = true;
    dropTimer_.expires_after(kDropReport);
    dropTimer_.async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
      if (ec) return;
      if (auto s = weak.lock()) (void)s->flush(false);
    });
  }

  // Reports the drops counted since the last report; returns the total.
  int64_t flush(bool stopTimer) {
    const int64_t moved = pending_;
    total_ += pending_;
    pending_ = 0;
    if (stopTimer) dropTimer_.cancel();
    dropArmed_ = false;
    if (moved > 0) {
      log(fmt::format("udp {}: dropped {} datagrams, the page's window was full ({} so far)", name_, moved, total_));
      opts_->Dropped(*stream_, moved);
    }
    return total_;
  }

  // Closes the socket and ends the stream once Idle has passed on the clock
  // since the last traffic; on the session's strand, like the rest.
  static loop::Task<void> idleWatch(std::weak_ptr<session> weak, std::shared_ptr<loop::Clock> clock,
                                    std::stop_token stop) {
    for (;;) {
      loop::TimePoint due;
      {
        auto s = weak.lock();
        if (!s || s->closed_) co_return;
        // Saturates, as the asio timer did, for an Idle no one will live to see.
        const auto idle = std::chrono::duration_cast<loop::Clock::duration>(s->opts_->Idle);
        due = idle < loop::TimePoint::max() - s->last_ ? s->last_ + idle : loop::TimePoint::max();
        if (clock->Now() >= due) {
          s->log(fmt::format("udp {}: idle, closing", s->name_));
          s->shut(true);
          co_return;
        }
      }
      if (!co_await clock->SleepUntil(due, stop)) co_return;
    }
  }

  const std::shared_ptr<link::Stream> stream_;
  Socket socket_;
  const std::shared_ptr<const Options> opts_;
  const int family_;
  const std::string name_;
  const loop::Executor ex_;
  PeerTable peers_;
  const std::shared_ptr<loop::Clock> clock_;
  loop::TimePoint last_;
  bool closed_ = false;
  int64_t pending_ = 0;
  int64_t total_ = 0;
  bool dropArmed_ = false;
  asio::steady_timer dropTimer_;
  int64_t sent_ = 0;
  int64_t received_ = 0;
};

loop::Task<void> serve(std::shared_ptr<const Options> opts, std::shared_ptr<link::Stream> stream) {
  const Options& o = *opts;
  auto family = ParseOpen(stream->OpenPayload());
  if (!family.ok()) {
    o.Logf("udp: EPROTO, a malformed OPEN");
    (void)stream->Reset("EPROTO: " + family.error().Text());
    co_return;
  }
  auto ex = co_await asio::this_coro::executor;
  auto socket = o.Listen(ex, *family);
  if (!socket.ok()) {
    // Out of descriptors is no network's fault.
    const int e = base::ErrnoOf(socket.error());
    const std::string code = e == EMFILE || e == ENFILE ? "EMFILE" : "ENETUNREACH";
    o.Logf(fmt::format("udp: {}: {}", code, socket.error().Text()));
    (void)stream->Reset(code + ": " + socket.error().Text());
    co_return;
  }
  std::string name = LocalName(*socket);
  if (stream->Accept(EncodeOpened(name))) {
    boost::system::error_code ec;
    socket->close(ec);
    co_return;
  }
  o.Logf(fmt::format("udp {}: open", name));
  auto s = std::make_shared<session>(stream, std::move(*socket), opts, *family, std::move(name), ex);
  co_await session::Run(std::move(s));
}

}  // namespace

void Register(node::Node& node) {
  RegisterOptions(node, Options{
                            .Policy = node.Policy(),
                            .Logf = node.config().Logf,
                            .Clock = node.config().Clock,
                            .Dropped = [n = &node](const link::Stream& s, int64_t count) { n->Dropped(s, count); },
                        });
}

void RegisterOptions(node::Node& node, Options options) { node.Handle("udp", "udp", Handler(std::move(options))); }

link::Handler Handler(Options options) {
  if (!options.Logf) options.Logf = [](const std::string&) {};
  if (options.Idle <= std::chrono::nanoseconds::zero()) options.Idle = kDefaultIdle;
  if (!options.Dropped) options.Dropped = [](const link::Stream&, int64_t) {};
  if (!options.Listen) options.Listen = Listen;
  auto opts = std::make_shared<const Options>(std::move(options));
  // The socket comes from the link's share of descriptors.
  return link::HoldingDescriptors(
      [opts](base::Context, std::shared_ptr<link::Stream> stream) { return serve(opts, std::move(stream)); });
}

}  // namespace zelk::caps::udp
