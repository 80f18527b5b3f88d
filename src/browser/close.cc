// Closing a launched browser: Browser.close over a websocket connection of
// its own, then a soft and a forced end of the browser's processes.
#include <openssl/ssl.h>

#include <array>
#include <cstring>
#include <functional>
#include <optional>
#include <stop_token>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <fmt/format.h>

#include "base/base64.h"
#include "base/mutex.h"
#include "base/random.h"
#include "base/text.h"
#include "browser/launch.h"
#include "browser/websocket_call.h"
#include "loop/clock.h"
#include "loop/cloexec.h"
#include "loop/loop.h"
#include "loop/pool.h"
#include "policy/own_lookup.h"
#include "url/url.h"

namespace zelk::browser {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

namespace {

// Boost end-of-file and Beast timeout codes become the shared base errors, so callers can compare
// against ErrEOF and ErrTimeout; any other code keeps only its message text.
base::Error FromCode(const boost::system::error_code& ec) {
  if (ec == asio::error::eof) return base::ErrEOF;
  if (ec == beast::error::timeout) return base::ErrTimeout;
  return base::Error::New(ec.message());
}

// The peer ended the connection, cleanly or not (a TLS peer that leaves
// without close_notify included).
bool EndOfStream(const boost::system::error_code& ec) {
  // Beast's end_of_stream and partial_message are counted too, since the HTTP reader reports a
  // connection that ends during the handshake reply that way.
  return ec == asio::error::eof || ec == asio::ssl::error::stream_truncated || ec == http::error::end_of_stream ||
         ec == http::error::partial_message;
}

// Built on the first call and kept for the life of the process. Peers are checked against the
// default certificate store, and nothing older than TLS 1.2 is accepted.
asio::ssl::context& TLSContext() {
  static asio::ssl::context* ctx = [] {
    auto* c = new asio::ssl::context(asio::ssl::context::tls_client);
    boost::system::error_code ec;
    c->set_default_verify_paths(ec);
    c->set_verify_mode(asio::ssl::verify_peer, ec);
    ::SSL_CTX_set_min_proto_version(c->native_handle(), TLS1_2_VERSION);
    return c;
  }();
  return *ctx;
}

// Reads until `buf` holds at least `n` bytes.
template <class Stream>
loop::Task<boost::system::error_code> Fill(Stream& s, beast::flat_buffer& buf, std::size_t n) {
  // Each read asks for room for at least 4096 bytes, so more than `n` may land in `buf` and stay
  // there for the next read. An error is returned only while `buf` is still short; one that
  // arrives together with the last needed bytes is dropped.
  while (buf.size() < n) {
    auto [ec, got] = co_await s.async_read_some(buf.prepare(std::max<std::size_t>(n - buf.size(), 4096)),
                                                asio::as_tuple(asio::use_awaitable));
    buf.commit(got);
    if (ec && buf.size() < n) co_return ec;
  }
  co_return boost::system::error_code();
}

template <class Stream>
loop::Task<base::Error> WSHandshake(Stream& s, beast::flat_buffer& buf, const url::Url& u) {
  // The key is 16 random bytes in Base64. Only a 101 status is required of the reply.
  base::Result<std::string> key = base::RandomBytes(16);
  if (!key.ok()) co_return key.error();
  std::string req = wsHandshakeRequest(u, base::Base64Encode(*key));
  auto [wec, wn] = co_await asio::async_write(s, asio::buffer(req), asio::as_tuple(asio::use_awaitable));
  (void)wn;
  if (wec) co_return FromCode(wec);
  // Only the reply's header is parsed. Bytes the server sent after it stay in `buf`, which is why
  // the same buffer is passed on to ReadWSFrame.
  http::response_parser<http::empty_body> parser;
  auto [rec, rn] = co_await http::async_read_header(s, buf, parser, asio::as_tuple(asio::use_awaitable));
  (void)rn;
  if (rec) co_return FromCode(rec);
  if (parser.get().result_int() != 101) {
    co_return base::Errorf("websocket handshake: {} {}", parser.get().result_int(), std::string(parser.get().reason()));
  }
  co_return base::Error();
}

template <class Stream>
loop::Task<base::Error> WriteWSFrame(Stream& s, int opcode, std::string payload) {
  // Every frame gets a fresh four-byte mask. Opcode 1 is a text frame.
  std::array<unsigned char, 4> mask{};
  if (base::Error err = base::FillRandom(mask.data(), mask.size())) co_return err;
  std::string frame = encodeWSFrame(opcode, payload, mask);
  auto [ec, n] = co_await asio::async_write(s, asio::buffer(frame), asio::as_tuple(asio::use_awaitable));
  (void)n;
  if (ec) co_return FromCode(ec);
  co_return base::Error();
}

// The payload, or the read error; `ended` is set when the connection ended
// before the frame was complete.
template <class Stream>
loop::Task<base::Result<std::string>> ReadWSFrame(Stream& s, beast::flat_buffer& buf, bool* ended) {
  auto fail = [ended](const boost::system::error_code& ec) -> base::Error {
    if (EndOfStream(ec)) *ended = true;
    return FromCode(ec);
  };
  // The two fixed bytes decide how long the rest of the header is. For example, second byte 0xFE
  // means masked with a 16-bit length, so need = 2 + 2 + 4 = 8.
  if (auto ec = co_await Fill(s, buf, 2)) co_return fail(ec);
  const auto* h = static_cast<const unsigned char*>(buf.data().data());
  std::size_t need = 2;
  std::size_t code = h[1] & 0x7f;
  bool masked = (h[1] & 0x80) != 0;
  if (code == 126) need += 2;
  if (code == 127) need += 8;
  if (masked) need += 4;
  if (auto ec = co_await Fill(s, buf, need)) co_return fail(ec);
  // Fill may have moved the buffer's storage, so the header pointer is taken again.
  h = static_cast<const unsigned char*>(buf.data().data());
  base::Result<std::uint64_t> length = wsFrameLength(std::string_view(reinterpret_cast<const char*>(h), need));
  if (!length.ok()) co_return length.error();
  std::array<unsigned char, 4> key{};
  if (masked) std::memcpy(key.data(), h + need - 4, 4);
  // The header is dropped from `buf`, so the payload then starts at its front.
  buf.consume(need);
  // The length was already capped by wsFrameLength at kMaxWSFrame before this cast and read.
  if (auto ec = co_await Fill(s, buf, static_cast<std::size_t>(*length))) co_return fail(ec);
  const auto* p = static_cast<const char*>(buf.data().data());
  std::string payload(p, static_cast<std::size_t>(*length));
  buf.consume(payload.size());
  if (masked) {
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(payload[i] ^ key[i % 4]);
  }
  co_return payload;
}

// One handshake, one text frame out and one frame back. Any frame that arrives counts as the
// answer; its content is not looked at.
template <class Stream>
loop::Task<base::Error> CallOn(Stream& s, const url::Url& u, std::string message) {
  beast::flat_buffer buf;
  if (base::Error err = co_await WSHandshake(s, buf, u)) co_return err;
  if (base::Error err = co_await WriteWSFrame(s, 1, std::move(message))) co_return err;
  bool ended = false;
  base::Result<std::string> reply = co_await ReadWSFrame(s, buf, &ended);
  // A closing browser may drop the connection before it answers.
  if (reply.ok() || ended) co_return base::Error();
  co_return reply.error();
}

// Runs on a pool thread. The browser is gone only when its main process has exited and its process
// group has no members left.
std::function<bool()> GoneCall(std::shared_ptr<const Browser> b) {
  return [b] { return b->exited() && b->groupGone(); };
}
// Returns true so that a failed pool Run, not this call, is what tells the caller the end was not
// done here.
std::function<bool()> EndCall(std::shared_ptr<Browser> b, bool force) {
  return [b, force] {
    b->endTrees(force);
    return true;
  };
}

struct Claim {
  bool mine = false;
  base::Error result;
};

// Runs under closeMu inside WaitReady. It returns nullopt while another close is running, so the
// caller keeps waiting. Once a close has finished, every later caller gets that close's stored
// error.
std::function<std::optional<Claim>()> ClaimClose(Browser* b) {
  return [b]() -> std::optional<Claim> {
    b->closeMu.AssertHeld();  // WaitReady holds it
    if (b->closed) return Claim{false, b->closeErr};
    if (b->closing) return std::nullopt;
    b->closing = true;
    return Claim{true, {}};
  };
}

}  // namespace

std::string wsHandshakeRequest(const url::Url& u, std::string_view key) {
  std::string target = std::string(u.Pathname()) + u.Search();
  if (target.empty() || target[0] != '/') target.insert(0, "/");
  return fmt::format(
      "GET {} HTTP/1.1\r\nHost: {}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: {}\r\n"
      "Sec-WebSocket-Version: 13\r\n\r\n",
      target, u.HostPort(), key);
}

// 0x80 in the first byte marks the final fragment; 0x80 in the length byte marks the frame as
// masked. For example, a 300-byte payload gives length bytes 0xFE 0x01 0x2C, and 70000 bytes gives
// 0xFF followed by eight big-endian bytes.
std::string encodeWSFrame(int opcode, std::string_view payload, const std::array<unsigned char, 4>& mask) {
  std::string f;
  f.push_back(static_cast<char>(0x80 | (opcode & 0x0f)));
  const std::uint64_t n = payload.size();
  if (n < 126) {
    f.push_back(static_cast<char>(0x80 | n));
  } else if (n <= 65535) {
    f.push_back(static_cast<char>(0x80 | 126));
    f.push_back(static_cast<char>(n >> 8));
    f.push_back(static_cast<char>(n & 0xff));
  } else {
    f.push_back(static_cast<char>(0x80 | 127));
    for (int shift = 56; shift >= 0; shift -= 8) f.push_back(static_cast<char>((n >> shift) & 0xff));
  }
  f.append(reinterpret_cast<const char*>(mask.data()), 4);
  for (std::size_t i = 0; i < payload.size(); ++i) f.push_back(static_cast<char>(payload[i] ^ mask[i % 4]));
  return f;
}

// `header` must already hold the extended length field. For example, 0x81 0x7E 0x01 0x00 gives
// 256. Any length above kMaxWSFrame is refused, whatever the header's size.
base::Result<std::uint64_t> wsFrameLength(std::string_view header) {
  if (header.size() < 2) return base::ErrUnexpectedEOF;
  const auto* h = reinterpret_cast<const unsigned char*>(header.data());
  std::uint64_t n = h[1] & 0x7f;
  if (n == 126) {
    if (header.size() < 4) return base::ErrUnexpectedEOF;
    n = (std::uint64_t{h[2]} << 8) | h[3];
  } else if (n == 127) {
    if (header.size() < 10) return base::ErrUnexpectedEOF;
    n = 0;
    for (int i = 2; i < 10; ++i) n = (n << 8) | h[i];
  }
  if (n > kMaxWSFrame) return base::Error::New("websocket frame too large");
  return n;
}

namespace {

// On a hand-stepped clock no stream timer sees the call's deadline: a task
// on the call's strand runs `abort` once the clock reaches it, unless the
// call has ended (`ended` stopped) by the time the task resumes.
void abortAt(const loop::Executor& ex, std::shared_ptr<loop::Clock> clock, loop::TimePoint deadline,
             std::stop_token ended, std::function<void()> abort) {
  // Stop is checked again after the sleep returns, because the call may end just as the deadline
  // is reached. Then `abort` does not touch a stream that is already going away.
  loop::Spawn(ex,
              [](std::shared_ptr<loop::Clock> clock, loop::TimePoint deadline, std::stop_token ended,
                 std::function<void()> abort) -> loop::Task<void> {
                if (co_await clock->SleepUntil(deadline, ended) && !ended.stop_requested()) abort();
              }(std::move(clock), deadline, ended, std::move(abort)));
}

}  // namespace

loop::Task<base::Error> cdpBrowserCall(base::Context ctx, std::string wsURL, std::string method, nanoseconds limit,
                                       std::shared_ptr<loop::Clock> clock) {
  base::Result<url::Url> parsed = url::Parse(wsURL);
  if (!parsed.ok()) co_return parsed.error();
  const url::Url u = *parsed;
  const std::string scheme(u.Scheme());
  if (scheme != "ws" && scheme != "wss") {
    co_return base::Errorf("unsupported websocket scheme {}", base::Quote(scheme));
  }
  // A context that is already done fails before any lookup or connection.
  if (ctx.Done()) co_return ctx.Err();
  // streamBy is the earlier of the call's own deadline (steady clock only) and the context's
  // deadline. For example, with a 2 s limit and a context due in 1 s, the stream times out after 1
  // s.
  const bool steady = loop::IsSteady(clock);
  const loop::TimePoint deadline = loop::Now(clock) + std::chrono::duration_cast<loop::Clock::duration>(limit);
  // The stream's timer runs on the steady clock, as the context's own
  // deadline does; a hand-stepped clock's deadline is left to abortAt.
  std::optional<Clock::time_point> streamBy;
  if (steady) streamBy = deadline;
  if (auto d = ctx.Deadline(); d && (!streamBy || *d < *streamBy)) streamBy = *d;

  std::string host(u.Hostname());
  // An IPv6 literal such as "[::1]" loses its brackets, giving "::1", so the resolver and TLS host
  // check get a plain address.
  if (host.size() > 1 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  std::uint16_t port = u.PortNumber().value_or(scheme == "wss" ? 443 : 80);
  // The lookup is bound by the same deadline. endLookup stays alive until the coroutine returns.
  auto [lookupCtx, endLookup] = loop::WithDeadline(ctx, deadline, clock);
  base::Result<std::vector<tcp::endpoint>> eps = co_await policy::ResolveTCP(lookupCtx, host, port);
  if (!eps.ok()) co_return eps.error();

  std::string message = fmt::format(R"({{"id":1,"method":"{}"}})", method);
  // The abort task is spawned on this executor, so closing the stream runs in step with the call's
  // own operations.
  auto ex = co_await asio::this_coro::executor;
  // Set by the task of abortAt, which closes the connection under the call:
  // whatever the call then fails with, it failed for want of time.
  bool expired = false;
  std::stop_source ended;
  // An error is reported as ErrTimeout only after the abort has fired; a call that succeeds anyway
  // stays a success.
  const auto timed = [&expired](base::Error err) { return expired && err ? base::Error(base::ErrTimeout) : err; };
  // Ends the abort's wait when the call ends; made after the stream, so
  // that it runs before the stream goes.
  struct End {
    // The abort task holds a reference to the stream. Requesting stop in this destructor, before
    // the stream is destroyed, keeps the task from closing a stream that no longer exists.
    std::stop_source& ended;
    ~End() { ended.request_stop(); }
  };
  // The connection's limits: the stream's timer, or the abort on a
  // hand-stepped clock.
  const auto bound = [&](beast::tcp_stream& t) {
    if (streamBy) t.expires_at(*streamBy);
    if (steady) return;
    abortAt(ex, clock, deadline, ended.get_token(), [&t, &expired] {
      expired = true;
      t.close();
    });
  };
  if (scheme == "ws") {
    beast::tcp_stream s(ex);
    End end{ended};
    bound(s);
    auto [ec, ep] = co_await s.async_connect(*eps, asio::as_tuple(asio::use_awaitable));
    (void)ep;
    // The socket exists only once connect has opened it, so close-on-exec is set here.
    loop::CloseOnExec(s.socket());
    if (ec) co_return timed(FromCode(ec));
    co_return timed(co_await CallOn(s, u, std::move(message)));
  }
  asio::ssl::stream<beast::tcp_stream> s(ex, TLSContext());
  End end{ended};
  bound(beast::get_lowest_layer(s));
  auto [ec, ep] = co_await beast::get_lowest_layer(s).async_connect(*eps, asio::as_tuple(asio::use_awaitable));
  (void)ep;
  loop::CloseOnExec(beast::get_lowest_layer(s).socket());
  if (ec) co_return timed(FromCode(ec));
  boost::system::error_code hostEc;
  // SNI is sent only for host names, never for IP literals. The certificate is still checked
  // against `host` either way.
  asio::ip::make_address(host, hostEc);
  if (hostEc) ::SSL_set_tlsext_host_name(s.native_handle(), host.c_str());
  s.set_verify_callback(asio::ssl::host_name_verification(host));
  auto [hec] = co_await s.async_handshake(asio::ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
  if (hec) co_return timed(FromCode(hec));
  co_return timed(co_await CallOn(s, u, std::move(message)));
}

// ---- closing ----

bool Browser::groupGone() const { return groupMembers(groupPID()).empty(); }

// Checks every 50 ms on the pool until the browser is gone, `limit` passes or the context is done.
// A failed pool run counts as not gone yet.
loop::Task<bool> Browser::waitExit(base::Context ctx, nanoseconds limit) {
  const auto until = loop::Now(clock) + limit;
  std::stop_token stop = ctx.StopToken();
  for (;;) {
    auto call = GoneCall(shared_from_this());
    base::Result<bool> gone = co_await loop::DefaultPool().Run(std::move(call));
    if (gone.ok() && *gone) co_return true;
    if (loop::Now(clock) >= until || ctx.Done()) co_return false;
    bool slept = co_await loop::Sleep(milliseconds(50), stop, clock);
    (void)slept;
  }
}

loop::Task<base::Error> Browser::shutdown(base::Context ctx) {
  auto first = GoneCall(shared_from_this());
  base::Result<bool> gone = co_await loop::DefaultPool().Run(std::move(first));
  if (gone.ok() && *gone) co_return base::Error();
  if (!WebSocketURL.empty()) {
    base::Error err = co_await cdpBrowserCall(ctx, WebSocketURL, "Browser.close", seconds(2), clock);
    if (!err && co_await waitExit(ctx, seconds(5))) co_return base::Error();
  }
  for (bool force : {false, true}) {
    auto end = EndCall(shared_from_this(), force);
    base::Result<bool> ended = co_await loop::DefaultPool().Run(std::move(end));
    if (!ended.ok()) endTrees(force);
    if (co_await waitExit(ctx, seconds(3))) co_return base::Error();
  }
  co_return base::Errorf("{} (pid {}) did not exit", Installed.Name, mainPID);
}

loop::Task<base::Error> Browser::Close(base::Context ctx) {
  // Later callers wait for the first one's result whatever their context:
  // closing is never left half done.
  auto claim = ClaimClose(this);
  // An empty stop token means waiting cannot be cancelled. A nullopt is still mapped to
  // ErrCanceled.
  std::optional<Claim> c = co_await loop::WaitReady<Claim>(closeMu, &closeWaiters, std::stop_token(), claim);
  if (!c) co_return base::ErrCanceled;
  if (!c->mine) co_return c->result;
  base::Error err = co_await shutdown(ctx);
  {
    // The result is stored under closeMu before the waiters are woken, so each waiter's ClaimClose
    // sees `closed` set.
    base::MutexLock lock(closeMu);
    closed = true;
    closeErr = err;
    loop::WakeAll(closeWaiters);
  }
  co_return err;
}

}  // namespace zelk::browser
