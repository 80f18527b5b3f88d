#include "caps/ws/ws.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/format.h>

#include "base/context.h"
#include "base/signal.h"
#include "json/writer.h"
#include "link/budget.h"
#include "link/descriptors.h"
#include "loop/wait.h"
#include "node/node.h"
#include "policy/error.h"
#include "policy/stream_socket.h"

namespace zelk::caps::ws {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

constexpr size_t kChunk = 64 * 1024;

// A handshake that went wrong after the server answered.
class handshakeError : public base::ErrorDetail {
 public:
  handshakeError(int status, std::string why)
      : base::ErrorDetail(!why.empty()    ? why
                          : status == 101 ? "the server's WebSocket handshake is invalid"
                                          : "HTTP " + std::to_string(status)),
        status_(status) {}
  int status() const { return status_; }

 private:
  int status_;
};

base::Error newHandshakeError(int status, std::string why = {}) {
  return base::Error(std::make_shared<handshakeError>(status, std::move(why)));
}

// The server's certificate failed verification; the cause says why.
class verifyError : public base::ErrorDetail {
 public:
  explicit verifyError(base::Error inner)
      : base::ErrorDetail("tls: failed to verify certificate: " + inner.Text(), inner) {}
};

// Allocates a message held whole from the link's budget, as it is held on
// the page's behalf. A piece that does not fit is refused the way Beast's
// buffers expect, with std::length_error, which its reads catch and report
// as buffer_overflow: the exception never leaves the read.
template <class T>
struct BudgetAllocator {
  using value_type = T;
  explicit BudgetAllocator(std::shared_ptr<link::HeldBytes> h) : held(std::move(h)) {}
  template <class U>
  BudgetAllocator(const BudgetAllocator<U>& other) noexcept : held(other.held) {}

  T* allocate(std::size_t n) {
    if (n > std::numeric_limits<int64_t>::max() / sizeof(T)) throw std::length_error("message too large");
    const auto bytes = static_cast<int64_t>(n * sizeof(T));
    if (!held->Take(bytes)) throw std::length_error("over the shared allocation limit");
    try {
      return std::allocator<T>().allocate(n);
    } catch (...) {
      held->Give(bytes);
      throw;
    }
  }
  void deallocate(T* p, std::size_t n) noexcept {
    std::allocator<T>().deallocate(p, n);
    held->Give(static_cast<int64_t>(n * sizeof(T)));
  }
  template <class U>
  bool operator==(const BudgetAllocator<U>& other) const noexcept {
    return held == other.held;
  }

  std::shared_ptr<link::HeldBytes> held;
};

using HeldBuffer = beast::basic_flat_buffer<BudgetAllocator<char>>;

// What every stream of one handler shares.
struct Shared {
  Options opts;
  std::shared_ptr<ssl::context> tls;  // null when the roots could not be read
  base::Error tlsErr;
};

base::Result<std::shared_ptr<ssl::context>> tlsContext(const std::string& roots) {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
  ctx->set_verify_mode(ssl::verify_peer);
  boost::system::error_code ec;
  if (roots.empty()) {
    ctx->set_default_verify_paths(ec);
  } else {
    ctx->add_certificate_authority(asio::buffer(roots), ec);
  }
  if (ec) return base::Errorf("tls roots: {}", ec.message());
  return ctx;
}

void closeLowest(tcp::socket& s) {
  boost::system::error_code ec;
  s.close(ec);
}
tcp::socket& lowest(websocket::stream<tcp::socket>& ws) { return ws.next_layer(); }
tcp::socket& lowest(websocket::stream<ssl::stream<tcp::socket>>& ws) { return ws.next_layer().next_layer(); }

// Closes `s` (on its strand) when `ctx` ends, until the guard goes away.
class CloseOnDone {
 public:
  CloseOnDone(tcp::socket& s, const base::Context& ctx) : armed_(std::make_shared<bool>(true)) {
    auto ex = s.get_executor();
    reg_ = ctx.OnDone([ex, armed = armed_, sock = &s] {
      asio::post(ex, [armed, sock] {
        if (*armed) closeLowest(*sock);
      });
    });
  }
  ~CloseOnDone() { *armed_ = false; }

 private:
  std::shared_ptr<bool> armed_;  // touched on the strand only
  base::DoneRegistration reg_;
};

// One relay: the WebSocket, the stream, the node's own close and the
// outcome. Touched only on the strand of the handler's task.
template <class WS>
struct session : std::enable_shared_from_this<session<WS>> {
  std::unique_ptr<WS> ws;
  std::shared_ptr<link::Stream> stream;
  std::shared_ptr<const Shared> sh;
  std::optional<std::string> ownRecord;  // set at most once
  uint16_t ownCode = 0;
  std::unique_ptr<asio::steady_timer> closeTimer;
  // Set once a close went to the server: Beast's close then reads the
  // server's answer itself, and the message read ends as cancelled.
  std::shared_ptr<base::Signal> closeDone;
  boost::system::error_code closeEc;
  std::string outcome;

  void closeConn() { closeLowest(lowest(*ws)); }

  // Sends the server a close; the server has CloseTimeout to answer it.
  void sendClose(uint16_t code, std::string_view reason) {
    // Not open: a close went out already (Beast answers the server's own)
    // or the connection is gone.
    if (!ws->is_open()) return;
    websocket::close_reason cr;
    if (code != kNoStatus) {
      cr.code = code;
      cr.reason = Truncate(reason, kMaxCloseReason);
    }
    auto self = this->shared_from_this();
    closeDone = std::make_shared<base::Signal>();
    ws->async_close(cr, [self](const boost::system::error_code& ec) {
      self->closeEc = ec;
      self->closeDone->Close();
    });
    if (!closeTimer) {
      closeTimer = std::make_unique<asio::steady_timer>(ws->get_executor());
      closeTimer->expires_after(sh->opts.CloseTimeout);
      closeTimer->async_wait([self](const boost::system::error_code& ec) {
        if (!ec) self->closeConn();
      });
    }
  }

  void fail(uint16_t code, std::string_view reason) {
    if (!ownRecord) {
      ownRecord = CloseRecord(code, reason);
      ownCode = code;
    }
    sendClose(code, reason);
  }
};

template <class WS>
using sessionPtr = std::shared_ptr<session<WS>>;

// The page's records as read from its stream. A record's header and the
// start of its message usually arrive together, and small records several
// to a DATA frame: reading ahead into a small buffer takes them with one
// read (and returns their credit with one CREDIT) instead of one each.
class recordReader {
 public:
  explicit recordReader(std::shared_ptr<link::Stream> stream) : stream_(std::move(stream)) {}

  // Fills `out` whole; false when the stream ended first.
  loop::Task<bool> readFull(std::span<uint8_t> out) {
    size_t got = take(out);
    while (got < out.size()) {
      std::span<uint8_t> rest = out.subspan(got);
      if (rest.size() >= kReadAhead) {
        // A large piece goes straight to its place.
        auto r = co_await stream_->AsyncRead(rest);
        got += r.n;
        if (r.err) co_return false;
        continue;
      }
      if (ahead_.empty()) ahead_.resize(kReadAhead);
      auto r = co_await stream_->AsyncRead(ahead_);
      if (r.err) co_return false;
      off_ = 0;
      end_ = r.n;
      got += take(rest);
    }
    co_return true;
  }

 private:
  static constexpr size_t kReadAhead = 4096;

  size_t take(std::span<uint8_t> out) {
    size_t n = std::min(out.size(), end_ - off_);
    if (n > 0) std::memcpy(out.data(), ahead_.data() + off_, n);
    off_ += n;
    return n;
  }

  std::shared_ptr<link::Stream> stream_;
  std::vector<uint8_t> ahead_;
  size_t off_ = 0;
  size_t end_ = 0;
};

template <class WS>
loop::Task<void> pageToServer(sessionPtr<WS> s) {
  auto& stream = s->stream;
  recordReader in(stream);
  std::vector<uint8_t> chunk;
  for (;;) {
    std::array<uint8_t, kRecordHeader> hdr;
    if (!co_await in.readFull(hdr)) {
      s->closeConn();
      break;
    }
    uint8_t type = hdr[0];
    uint32_t n = (uint32_t{hdr[1]} << 24) | (uint32_t{hdr[2]} << 16) | (uint32_t{hdr[3]} << 8) | hdr[4];
    if (type != kText && type != kBinary && type != kClose) {
      s->fail(1002, "an unknown record type");
      break;
    }
    if (n > s->sh->opts.MaxMessage) {
      s->fail(1009, "a message over 64 MiB");
      break;
    }
    if (type == kClose) {
      if (n <= kMaxClosePayload) {
        std::vector<uint8_t> payload(n);
        if (!co_await in.readFull(payload)) {
          s->closeConn();
          break;
        }
        if (auto c = ParseClose(std::string_view(reinterpret_cast<const char*>(payload.data()), n))) {
          s->sendClose(c->code, c->reason);
          break;
        }
      }
      s->fail(1002, "a malformed close record");
      break;
    }
    // The message is streamed on, never held whole.
    s->ws->text(type == kText);
    bool ok = true;
    uint32_t left = n;
    do {
      size_t want = std::min<size_t>(left, kChunk);
      chunk.resize(want);
      if (want > 0 && !co_await in.readFull(chunk)) {
        ok = false;
        break;
      }
      left -= static_cast<uint32_t>(want);
      auto buffer = asio::buffer(chunk.data(), want);
      auto [ec, wrote] = co_await s->ws->async_write_some(left == 0, buffer, asio::as_tuple(asio::use_awaitable));
      if (ec) ok = false;
    } while (ok && left > 0);
    if (chunk.capacity() > kChunk) std::vector<uint8_t>().swap(chunk);
    if (!ok) {
      s->closeConn();
      break;
    }
  }
  // What the page still sends goes nowhere.
  std::array<uint8_t, 16384> sink;
  for (;;) {
    auto r = co_await stream->AsyncRead(sink);
    if (r.err) break;
  }
}

template <class WS>
loop::Task<void> finish(sessionPtr<WS> s, boost::system::error_code ec) {
  if (s->closeDone && !s->closeDone->Closed()) {
    std::vector<std::stop_token> done{s->closeDone->Token()};
    co_await loop::WaitAny(std::move(done));
  }
  // The server's close came as the answer to ours.
  if (s->closeDone && !s->closeEc && ec == asio::error::operation_aborted) ec = websocket::error::closed;
  std::optional<std::string> record;
  if (s->ownRecord) {
    record = s->ownRecord;
    s->outcome = fmt::format("closed by the node with {}", s->ownCode);
  } else if (ec == websocket::error::closed && s->ws->reason().code != websocket::close_code::abnormal) {
    uint16_t code = s->ws->reason().code == websocket::close_code::none ? kNoStatus : s->ws->reason().code;
    record = CloseRecord(code, std::string_view(s->ws->reason().reason.data(), s->ws->reason().reason.size()));
    s->outcome = fmt::format("closed with {}", code);
  } else if (ec == websocket::error::message_too_big) {
    record = CloseRecord(1009, "a message over 64 MiB");
    s->outcome = "closed by the node with 1009";
  } else if (ec == websocket::error::buffer_overflow) {
    // The message no longer fits in the link's budget beside what the
    // page's other streams hold.
    record = CloseRecord(1009, link::kSharedBudgetReason);
    s->outcome = "closed by the node with 1009";
  } else {
    s->outcome = "dropped";
  }
  if (record) {
    std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(record->data()), record->size());
    (void)co_await s->stream->AsyncWrite(bytes);
  }
  (void)s->stream->CloseWrite();
  if (ec == websocket::error::message_too_big || ec == websocket::error::buffer_overflow) s->closeConn();
}

template <class WS>
loop::Task<void> serverToPage(sessionPtr<WS> s) {
  // A message is held whole until the page has taken it: its bytes count
  // against the link's budget.
  HeldBuffer buf{BudgetAllocator<char>(s->stream->HoldBytes())};
  for (;;) {
    auto [ec, n] = co_await s->ws->async_read(buf, asio::as_tuple(asio::use_awaitable));
    if (ec) {
      co_await finish(s, ec);
      co_return;
    }
    auto data = buf.cdata();
    std::string hdr = Record(s->ws->got_text() ? kText : kBinary, {});
    uint32_t size = static_cast<uint32_t>(data.size());
    for (int i = 0; i < 4; ++i) hdr[1 + i] = static_cast<char>(size >> (24 - 8 * i));
    std::span<const uint8_t> head(reinterpret_cast<const uint8_t*>(hdr.data()), hdr.size());
    std::span<const uint8_t> body(static_cast<const uint8_t*>(data.data()), data.size());
    // The record's header and its message leave together: a small message
    // is one DATA frame rather than two.
    auto w = co_await s->stream->AsyncWrite(head, body);
    if (w.err) {
      co_await finish(s, {});
      co_return;
    }
    buf.consume(buf.size());
    // A large message's buffer is not kept for the next small ones (empty,
    // shrinking allocates nothing).
    if (buf.capacity() > 4 * kChunk) buf.shrink_to_fit();
  }
}

template <class WS>
loop::Task<std::string> relay(sessionPtr<WS> s, base::Context token) {
  auto ex = co_await asio::this_coro::executor;
  CloseOnDone closer(lowest(*s->ws), token);
  auto upDone = std::make_shared<base::Signal>();
  asio::co_spawn(ex, pageToServer<WS>(s), [upDone, s](std::exception_ptr e) {
    if (e) s->closeConn();
    upDone->Close();
  });
  co_await serverToPage<WS>(s);
  std::vector<std::stop_token> ends{upDone->Token(), s->stream->Done().Token()};
  co_await loop::WaitAny(std::move(ends));
  if (s->closeTimer) s->closeTimer->cancel();
  co_return s->outcome;
}

bool isIP(std::string_view host) {
  boost::system::error_code ec;
  asio::ip::make_address(std::string(host), ec);
  return !ec;
}

// Server name and the name (or address) the certificate must carry; Asio
// and Beast check neither unless told.
void setUpStream(websocket::stream<ssl::stream<tcp::socket>>& ws, const std::string& host) {
  SSL* ssl = ws.next_layer().native_handle();
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  if (isIP(host)) {
    X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl, host.c_str());
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
  }
}

loop::Task<base::Error> tlsHandshake(websocket::stream<tcp::socket>&) { co_return base::Error(); }

loop::Task<base::Error> tlsHandshake(websocket::stream<ssl::stream<tcp::socket>>& ws) {
  auto [ec] = co_await ws.next_layer().async_handshake(ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
  if (!ec) co_return base::Error();
  long verify = SSL_get_verify_result(ws.next_layer().native_handle());
  if (verify != X509_V_OK) {
    auto inner = base::Error::New(X509_verify_cert_error_string(verify));
    co_return base::Error(std::make_shared<verifyError>(inner));
  }
  co_return base::Errorf("tls handshake: {}", ec.message());
}

template <class WS>
std::unique_ptr<WS> makeStream(tcp::socket sock, const Shared& sh);
template <>
std::unique_ptr<websocket::stream<tcp::socket>> makeStream(tcp::socket sock, const Shared&) {
  return std::make_unique<websocket::stream<tcp::socket>>(std::move(sock));
}
template <>
std::unique_ptr<websocket::stream<ssl::stream<tcp::socket>>> makeStream(tcp::socket sock, const Shared& sh) {
  return std::make_unique<websocket::stream<ssl::stream<tcp::socket>>>(std::move(sock), *sh.tls);
}

std::string hostOf(const url::Url& u) {
  std::string h(u.Hostname());
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  return h;
}

// Connects and performs the handshake under `ctx` and the handshake limit.
template <class WS>
loop::Task<base::Result<std::string>> dial(base::Context ctx, std::shared_ptr<const Shared> sh, const Open& open,
                                           std::unique_ptr<WS>& out) {
  auto limited =
      base::WithTimeout(ctx, std::chrono::duration_cast<base::Context::Clock::duration>(sh->opts.HandshakeTimeout));
  base::Context hctx = limited.first;
  std::string host = hostOf(open.url);
  uint16_t port = open.url.PortNumber().value_or(open.url.Scheme() == "wss" ? 443 : 80);
  std::string address = policy::JoinHostPort(host, std::to_string(port));
  auto timedOut = [&](base::Error err) -> base::Error {
    if (hctx.Done()) return hctx.Err();
    return err;
  };

  auto sock = co_await sh->opts.Dialer.AsyncDial(hctx, "tcp", address);
  if (!sock.ok()) co_return sock.error();
  // Each message goes out whole; waiting for more to fill a segment only
  // adds a delayed acknowledgement's worth of latency to small ones.
  boost::system::error_code nd;
  sock->socket.set_option(tcp::no_delay(true), nd);
  auto ws = makeStream<WS>(std::move(sock->socket), *sh);
  CloseOnDone closer(lowest(*ws), hctx);
  if constexpr (!std::is_same_v<WS, websocket::stream<tcp::socket>>) {
    setUpStream(*ws, host);
  }
  if (auto err = co_await tlsHandshake(*ws)) co_return timedOut(err);

  ws->read_message_max(sh->opts.MaxMessage);
  ws->write_buffer_bytes(kChunk);
  ws->auto_fragment(false);
  std::vector<Header> headers = open.headers;
  std::string offered;
  for (const auto& p : open.protocols) offered += (offered.empty() ? "" : ", ") + p;
  ws->set_option(websocket::stream_base::decorator([headers, offered](websocket::request_type& req) {
    for (const auto& [name, value] : headers) {
      if (name == "User-Agent" && value.empty()) {
        req.erase(beast::http::field::user_agent);
      } else {
        req.set(name, value);
      }
    }
    if (!offered.empty()) req.set(beast::http::field::sec_websocket_protocol, offered);
  }));
  websocket::response_type res;
  std::string hostHeader = open.url.HostPort();
  std::string target = std::string(open.url.Pathname()) + open.url.Search();
  if (target.empty()) target = "/";
  auto [ec] = co_await ws->async_handshake(res, hostHeader, target, asio::as_tuple(asio::use_awaitable));
  if (ec) {
    if (hctx.Done()) co_return hctx.Err();
    if (res.result_int() != 0) co_return newHandshakeError(static_cast<int>(res.result_int()));
    co_return base::Errorf("websocket handshake: {}", ec.message());
  }
  std::string chosen(res[beast::http::field::sec_websocket_protocol]);
  if (!chosen.empty() && std::find(open.protocols.begin(), open.protocols.end(), chosen) == open.protocols.end()) {
    closeLowest(lowest(*ws));
    co_return newHandshakeError(101, "the server chose a subprotocol that wasn't offered");
  }
  if (!res[beast::http::field::sec_websocket_extensions].empty()) {
    closeLowest(lowest(*ws));
    co_return newHandshakeError(101, "the server chose an extension that wasn't offered");
  }
  out = std::move(ws);
  co_return chosen;
}

template <class WS>
loop::Task<void> run(std::shared_ptr<const Shared> sh, base::Context token, std::shared_ptr<link::Stream> stream,
                     std::shared_ptr<const Open> open) {
  const LogFunc& log = sh->opts.Logf;
  std::string name = Name(open->url);
  std::unique_ptr<WS> ws;
  auto chosen = co_await dial<WS>(token, sh, *open, ws);
  if (!chosen.ok()) {
    if (!token.Done()) {
      std::string reason = DialError(chosen.error());
      log(fmt::format("ws {}: {}", name, reason));
      (void)stream->Reset(reason);
    }
    co_return;
  }
  json::ObjectWriter w;
  w.Field("protocol", *chosen);
  if (stream->Accept(w.Text())) {
    closeLowest(lowest(*ws));
    co_return;
  }
  auto s = std::make_shared<session<WS>>();
  s->ws = std::move(ws);
  s->stream = stream;
  s->sh = sh;
  log(fmt::format("ws {}: open", name));
  std::string outcome = co_await relay<WS>(s, token);
  log(fmt::format("ws {}: {}", name, outcome));
  s->closeConn();
}

loop::Task<void> serve(std::shared_ptr<const Shared> sh, std::shared_ptr<link::Stream> stream) {
  auto open = ParseOpen(stream->OpenPayload());
  if (!open.ok()) {
    sh->opts.Logf("ws: EPROTO, a malformed OPEN");
    (void)stream->Reset("EPROTO: " + open.error().Text());
    co_return;
  }
  auto made = base::WithCancel(base::Context::Background());
  base::Context token = made.first;
  base::Canceler cancel = std::move(made.second);
  // The stream's end abandons a connect in progress and tears the relay
  // down.
  std::stop_callback onFinish(stream->Done().Token(), [&cancel] { cancel.Cancel(); });
  auto o = std::make_shared<const Open>(std::move(*open));
  if (o->url.Scheme() == "wss") {
    if (!sh->tls) {
      std::string reason = "ECONNREFUSED: " + sh->tlsErr.Text();
      sh->opts.Logf(fmt::format("ws {}: {}", Name(o->url), reason));
      (void)stream->Reset(reason);
      co_return;
    }
    co_await run<websocket::stream<ssl::stream<tcp::socket>>>(sh, token, stream, o);
  } else {
    co_await run<websocket::stream<tcp::socket>>(sh, token, stream, o);
  }
  cancel.Cancel();
}

}  // namespace

std::string DialError(const base::Error& err) {
  if (const auto* denial = base::As<policy::Error>(err)) return "EACCES: " + denial->Text();
  if (const auto* h = base::As<handshakeError>(err)) return "ECONNREFUSED: " + h->Text();
  if (const auto* v = base::As<verifyError>(err); v != nullptr && v->Cause()) {
    std::string text = v->Cause().Text();
    if (!text.starts_with("x509: ")) text = "x509: " + text;
    return "ECONNREFUSED: " + text;
  }
  if (base::Is(err, base::ErrDeadlineExceeded) || base::IsTimeout(err)) {
    return "ECONNREFUSED: the handshake timed out";
  }
  return "ECONNREFUSED: " + err.Text();
}

link::Handler Handler(Options options) {
  if (!options.Logf) options.Logf = [](const std::string&) {};
  auto sh = std::make_shared<Shared>();
  auto tls = tlsContext(options.RootCAs);
  if (tls.ok()) {
    sh->tls = *tls;
  } else {
    sh->tlsErr = tls.error();
  }
  sh->opts = std::move(options);
  std::shared_ptr<const Shared> shared = sh;
  // The connection's socket comes from the link's share of descriptors.
  return link::HoldingDescriptors(
      [shared](base::Context, std::shared_ptr<link::Stream> stream) { return serve(shared, std::move(stream)); });
}

void RegisterOptions(node::Node& node, Options options) { node.Handle("ws", "ws", Handler(std::move(options))); }

void Register(node::Node& node) { RegisterOptions(node, Options{.Dialer = node.Dialer(), .Logf = node.config().Logf}); }

}  // namespace zelk::caps::ws
