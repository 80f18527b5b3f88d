/*
 * Connects to a browser's DevTools websocket, writes text frames to it, and reads whole messages
 * from it. BrowserConn sends every frame through one queue, drained by a single writer coroutine
 * on the strand. Write waits on a shared outcome for its own item. Send and SendHere instead count
 * a backlog that WaitSendRoom bounds, and a recorded failure refuses every later call.
 * MessageReader gathers each message into a buffer that doubles under a budget reservation.
 * FetchVersion, GetVersion and Dial find the websocket address, either from the /json/version
 * document or, on a websocket-only endpoint, from Browser.getVersion over the socket itself.
 */
#include "caps/cdp/browser_conn.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include "devtools/endpoint_client.h"
#include "devtools/redact.h"
#include "json/fields.h"
#include "json/parse.h"
#include "link/budget.h"
#include "loop/loop.h"
#include "url/url.h"

namespace zelk::caps::cdp {

namespace ws = zelk::devtools::internal;
using base::Error;

// Returned by ReadMessage when the reserve hook will not grant buffer room for a message.
const Error ErrSharedBudget = Error::New(std::string(::zelk::link::kSharedBudgetReason));

const Error& ErrMessageTooBig() { return ws::ErrMessageTooBig; }

// Yields the websocket close status carried by `err`, or 0 when `err` is not a close error.
int CloseStatusOf(const Error& err) {
  const auto* c = base::As<ws::CloseError>(err);
  return c != nullptr ? c->Status : 0;
}

namespace {

// A write with no deadline of its own still ends some day, so that a
// browser that never reads cannot pin a writer forever.
constexpr std::chrono::milliseconds kNoDeadline = std::chrono::hours(24);

// One client, built on first use as a function-local static, serves every version fetch and caps
// the response body at kMaxVersionBody bytes.
const zelk::devtools::EndpointClient& endpointClient() {
  static const zelk::devtools::EndpointClient c(
      zelk::devtools::EndpointClient::Options{.maxBodyBytes = kMaxVersionBody});
  return c;
}

}  // namespace

// ---- BrowserConn ------------------------------------------------------------

BrowserConn::BrowserConn(loop::Executor strand, std::shared_ptr<ws::WebSocket> ws)
    : strand_(std::move(strand)), ws_(std::move(ws)) {}

loop::Task<base::Result<ws::Piece>> BrowserConn::ReadSome(std::span<char> buf) { return ws_->ReadSome(buf); }

// Queues the text and waits for the writer to report the item's outcome. mu_ guards queue_,
// writing_ and failed_. Only the caller that turns writing_ from false to true spawns a writer, so
// at most one writer drains the queue.
loop::Task<Error> BrowserConn::Write(base::Context ctx, std::string text) {
  auto outcome = std::make_shared<Outcome>();
  bool start = false;
  {
    base::MutexLock lock(mu_);
    if (failed_) co_return failed_;
    queue_.push_back(Item{std::move(text), ctx, false, outcome});
    start = !writing_;
    writing_ = true;
  }
  if (start) loop::Spawn(strand_, writer(shared_from_this()));
  // Each round registers a fresh waker under outcome->mu, the same lock under which it checks the
  // result. The writer sets the result and takes the waker under that lock, so either this side
  // sees the result or the writer sees the waker, and no wakeup is lost.
  for (;;) {
    auto w = std::make_shared<loop::Waker>();
    {
      base::MutexLock lock(outcome->mu);
      if (outcome->result) co_return *outcome->result;
      outcome->waker = w;
    }
    // If the context has ended while the item is still queued, it is removed and the context's
    // error is returned; those bytes never reach the socket.
    bool ended = ctx.Done();
    if (ended) {
      base::MutexLock lock(mu_);
      auto it = std::find_if(queue_.begin(), queue_.end(), [&](const Item& i) { return i.outcome == outcome; });
      if (it != queue_.end()) {
        queue_.erase(it);
        co_return ctx.Err();
      }
      // Being written: the writer aborts the socket at the context's end,
      // so the write ends soon.
    }
    int r;
    {
      std::optional<std::stop_callback<std::function<void()>>> onEnd;
      // The stop callback wakes this wait when the context ends. It is not armed when the context
      // has already ended; the wait is then only for the writer's outcome, which the socket abort
      // brings soon.
      if (!ended) onEnd.emplace(ctx.StopToken(), std::function<void()>([w] { w->Wake(); }));
      r = co_await w->Wait();
    }
    // On cancellation an item still in the queue is withdrawn. An item already taken by the writer
    // keeps going, and its outcome is set with no one waiting.
    if (r == loop::kCanceled) {
      // Not sent after all unless its write has begun.
      base::MutexLock lock(mu_);
      auto it = std::find_if(queue_.begin(), queue_.end(), [&](const Item& i) { return i.outcome == outcome; });
      if (it != queue_.end()) queue_.erase(it);
      co_return base::ErrCanceled;
    }
  }
}

// Queues without waiting. The item counts toward the backlog until the writer has written it, and
// the writer then calls `done` with the write's error. The background context gives the write no
// limit but kNoDeadline.
Error BrowserConn::Send(std::string text, std::function<void(const Error&)> done) {
  bool start = false;
  {
    base::MutexLock lock(mu_);
    if (failed_) return failed_;
    ++backlog_;
    backlogBytes_ += text.size();
    queue_.push_back(Item{std::move(text), base::Context::Background(), false, nullptr, std::move(done)});
    start = !writing_;
    writing_ = true;
  }
  if (start) loop::Spawn(strand_, writer(shared_from_this()));
  return Error();
}

// When no writer is active, the caller writes directly on its own coroutine instead of spawning
// one. Otherwise the text is queued behind the writer's items so the order of frames holds. A
// write failure goes to `done` and failed_, and never to the return value.
loop::Task<Error> BrowserConn::SendHere(std::string text, std::function<void(const Error&)> done) {
  const std::size_t size = text.size();
  {
    base::MutexLock lock(mu_);
    if (failed_) co_return failed_;
    ++backlog_;
    backlogBytes_ += size;
    if (writing_) {
      queue_.push_back(Item{std::move(text), base::Context::Background(), false, nullptr, std::move(done)});
      co_return Error();
    }
    writing_ = true;
  }
  Error err = co_await ws_->Write(std::move(text), kNoDeadline);
  bool more = false;
  {
    base::MutexLock lock(mu_);
    // Only the first error is kept, so later calls report the failure that came first.
    if (err && !failed_) failed_ = err;
    sentLocked(size);
    more = !queue_.empty();
    if (!more) writing_ = false;
  }
  // Whatever was queued meanwhile goes to the writer, so this caller goes
  // on with its own work.
  if (more) loop::Spawn(strand_, writer(shared_from_this()));
  done(err);
  co_return Error();
}

// Undoes one item's share of the backlog count and wakes everyone waiting for room.
void BrowserConn::sentLocked(std::size_t size) {
  --backlog_;
  backlogBytes_ -= size;
  if (!roomWaiters_.empty()) loop::WakeAll(roomWaiters_);
}

// An empty backlog always has room, so a single message larger than kMaxSendBacklogBytes can still
// be sent. Otherwise the count must stay under kMaxSendBacklog and the bytes within the limit:
// with 100 bytes waiting, n = 50 fits only if 150 <= kMaxSendBacklogBytes.
bool BrowserConn::roomLocked(std::size_t n) const {
  return backlog_ == 0 || (backlog_ < kMaxSendBacklog && backlogBytes_ + n <= kMaxSendBacklogBytes);
}

// A readiness check for WaitReady: a value ends the wait and nullopt keeps it going. Failure is
// checked before room, and room before the stop, so a failed connection reports its error even
// when stopped.
std::function<std::optional<Error>()> BrowserConn::sendRoom(std::size_t n, std::stop_token stop) {
  return [this, n, stop]() -> std::optional<Error> {
    mu_.AssertHeld();  // WaitReady calls this with mu_ held
    if (failed_) return failed_;
    if (roomLocked(n)) return Error();
    if (stop.stop_requested()) return base::ErrCanceled;
    return std::nullopt;
  };
}

// Returns Error() once there is room, the connection's failure if it has failed, or ErrCanceled if
// `stop` fires first.
loop::Task<Error> BrowserConn::WaitSendRoom(std::size_t n, std::stop_token stop) {
  {
    // Mostly there is room: answered without making a waiter.
    base::MutexLock lock(mu_);
    if (failed_) co_return failed_;
    if (roomLocked(n)) co_return Error();
  }
  auto ready = sendRoom(n, stop);
  std::optional<Error> got = co_await loop::WaitReady<Error>(mu_, &roomWaiters_, stop, std::move(ready));
  if (!got) co_return base::ErrCanceled;
  co_return *got;
}

// The close marker is queued behind pending writes so they are written first. Nothing happens once
// the connection has failed.
void BrowserConn::Close() {
  bool start = false;
  {
    base::MutexLock lock(mu_);
    if (failed_) return;
    queue_.push_back(Item{"", base::Context::Background(), true, nullptr});
    start = !writing_;
    writing_ = true;
  }
  if (start) loop::Spawn(strand_, writer(shared_from_this()));
}

// Marks the connection failed, wakes the room waiters, and aborts the socket on the strand, where
// its other operations run. The writer still drains the queue, and each item it takes then gets
// the failure.
void BrowserConn::Abort() {
  {
    base::MutexLock lock(mu_);
    if (!failed_) failed_ = base::ErrNetClosed;
    loop::WakeAll(roomWaiters_);
  }
  boost::asio::post(strand_, [ws = ws_] { ws->Abort(); });
}

// Holding `self` keeps the connection alive until the queue is empty. failed_ is read as each item
// is taken, so items behind a failure get that error without being written.
loop::Task<void> BrowserConn::writer(std::shared_ptr<BrowserConn> self) {
  for (;;) {
    Item item;
    Error failed;
    {
      base::MutexLock lock(self->mu_);
      if (self->queue_.empty()) {
        self->writing_ = false;
        co_return;
      }
      item = std::move(self->queue_.front());
      self->queue_.pop_front();
      failed = self->failed_;
    }
    // A close sets failed_ so that later calls are refused. It closes the socket only when nothing
    // had failed before.
    if (item.close) {
      {
        base::MutexLock lock(self->mu_);
        if (!self->failed_) self->failed_ = base::ErrNetClosed;
        loop::WakeAll(self->roomWaiters_);
      }
      if (!failed) (void)co_await self->ws_->Close();
      continue;
    }
    const std::size_t size = item.text.size();
    Error err = failed;
    // An item whose context ended while it was queued gets the context's error without being
    // written.
    if (!err && item.ctx.Done()) err = item.ctx.Err();
    if (!err) {
      auto limit = kNoDeadline;
      if (auto by = item.ctx.Deadline()) {
        // A context carries a Deadline() only when it was set on the steady
        // clock (one on a hand-stepped clock ends through its stop token,
        // which OnDone below answers), so the socket's limit is measured on
        // that same clock.
        limit = std::max(std::chrono::milliseconds(1),
                         std::chrono::duration_cast<std::chrono::milliseconds>(*by - base::Context::Clock::now()));
      }
      // If the context ends mid-write, the socket is aborted on the strand so the write returns.
      // The guard lasts only for this block.
      auto onDone =
          item.ctx.OnDone([ex = self->strand_, ws = self->ws_] { boost::asio::post(ex, [ws] { ws->Abort(); }); });
      err = co_await self->ws_->Write(std::move(item.text), limit);
      // A failure caused by the context ending is reported as the context's error, not the
      // socket's.
      if (err && item.ctx.Done()) err = item.ctx.Err();
      // A write error fails the whole connection: every later call returns it.
      if (err) {
        base::MutexLock lock(self->mu_);
        if (!self->failed_) self->failed_ = err;
        loop::WakeAll(self->roomWaiters_);
      }
    }
    // Items from Send and SendHere carry a `done` callback and no outcome. Their backlog share is
    // given back before the callback runs.
    if (item.sent) {
      {
        base::MutexLock lock(self->mu_);
        self->sentLocked(size);
      }
      item.sent(err);
      continue;
    }
    // The waker is taken under outcome->mu but woken outside it.
    std::shared_ptr<loop::Waker> waiting;
    {
      base::MutexLock lock(item.outcome->mu);
      item.outcome->result = err;
      waiting = std::move(item.outcome->waker);
    }
    if (waiting) waiting->Wake();
  }
}

// ---- MessageReader ----------------------------------------------------------

bool MessageReader::Grow(std::size_t size) {
  // Reserves the new size before anything changes, so a refusal leaves the buffer as it was. With
  // no reserve hook, every size is granted.
  std::optional<Reservation> r = reserve_ ? reserve_(size) : std::optional<Reservation>(Reservation{});
  if (!r) return false;
  std::string next;
  next.resize(size);
  // Only the filled bytes are carried into the new buffer.
  if (len_ > 0) std::memcpy(next.data(), data_.data(), len_);
  data_ = std::move(next);
  cap_ = size;
  // The new bytes are held before the old ones are given back, so the
  // budget never counts less than what is in use.
  if (reservation_ && reservation_->release) reservation_->release();
  reservation_ = std::move(r);
  return true;
}

void MessageReader::Release() {
  if (reservation_ && reservation_->release) reservation_->release();
  reservation_.reset();
  data_ = std::string();
  cap_ = 0;
  len_ = 0;
  used_ = false;
}

// A start-sized buffer left by the last message is reused. A larger one, whose data was handed out
// as m.data, has its reservation held until this point and then given back, so every message
// starts at kReaderStart.
loop::Task<base::Result<MessageReader::Message>> MessageReader::ReadMessage(BrowserConn& conn) {
  if (used_) {
    if (cap_ == kReaderStart && reservation_) {
      data_ = std::string();
      data_.resize(kReaderStart);
    } else {
      if (reservation_ && reservation_->release) reservation_->release();
      reservation_.reset();
      data_ = std::string();
      cap_ = 0;
    }
    len_ = 0;
  }
  used_ = true;
  // The start-sized reservation is taken on the first read or after a large message; failing to
  // get it ends the read with ErrSharedBudget.
  if (!reservation_ && !Grow(kReaderStart)) co_return ErrSharedBudget;
  len_ = 0;
  for (;;) {
    if (len_ == cap_) {
      // Doubles a full buffer up to kBrowserReadLimit, for example kReaderStart, then twice that,
      // and so on. A refused reservation ends the read with ErrSharedBudget.
      if (!Grow(std::min(cap_ * 2, kBrowserReadLimit))) {
        len_ = 0;
        co_return ErrSharedBudget;
      }
    }
    auto piece = co_await conn.ReadSome(std::span<char>(data_.data() + len_, cap_ - len_));
    if (!piece.ok()) {
      len_ = 0;
      co_return piece.error();
    }
    len_ += piece->n;
    // A message longer than kMaxBrowserMessage ends the read with ErrMessageTooBig.
    if (len_ > kMaxBrowserMessage) {
      len_ = 0;
      co_return ErrMessageTooBig();
    }
    if (piece->done) {
      Message m;
      m.text = piece->text;
      // A small message is copied out so the start buffer and its reservation stay for the next
      // read. used_ is cleared so the next call skips the reset.
      if (cap_ == kReaderStart) {
        // Cheaper than a fresh buffer for every small message.
        m.data.assign(data_.data(), len_);
        len_ = 0;
        used_ = false;
        co_return m;
      }
      data_.resize(len_);  // keeps the capacity: the reservation still covers it
      m.data = std::move(data_);
      data_ = std::string();
      len_ = 0;
      co_return m;
    }
  }
}

// ---- Dial -------------------------------------------------------------------

loop::Task<base::Result<VersionInfo>> FetchVersion(base::Context ctx, std::string base) {
  // Rebuilds the address from its scheme, any credentials, host and port, and the endpoint path,
  // then appends /json/version, so any query or fragment of `base` is left out. A base that does
  // not parse has /json/version appended to it as it stands.
  auto u = url::Parse(base);
  std::string versionURL;
  if (u.ok()) {
    versionURL = std::string(u->Scheme()) + "://";
    if (u->HasCredentials()) {
      versionURL += std::string(u->Username());
      if (!u->Password().empty()) versionURL += ":" + std::string(u->Password());
      versionURL += "@";
    }
    versionURL += u->HostPort() + zelk::devtools::EndpointPath(u->Pathname()) + "/json/version";
  } else {
    versionURL = base + "/json/version";
  }
  // Error texts use the redacted label, and transport errors pass through RedactError against
  // `base`.
  std::string label = zelk::devtools::Redact(versionURL);
  auto resp = co_await endpointClient().Get(ctx, versionURL);
  if (!resp.ok()) {
    // When the context has ended, its error is reported instead of the transport's.
    Error err = ctx.Done() ? ctx.Err() : resp.error();
    co_return base::Wrap(zelk::devtools::RedactError(err, base), label);
  }
  if (resp->Status != 200) co_return base::Errorf("{}: {}", label, resp->StatusText);
  auto doc = json::ParseValue(resp->Body);
  if (!doc.ok()) co_return base::Wrap(doc.error(), label);
  if (!doc->IsObject()) co_return base::Errorf("{}: the document is not a JSON object", label);
  VersionInfo v;
  json::Fields f;
  // Fields collects a wrong field type instead of stopping, and reports it through Text().
  f.String(*doc, "Browser", v.product);
  f.String(*doc, "Protocol-Version", v.protocolVersion);
  f.String(*doc, "webSocketDebuggerUrl", v.webSocketURL);
  if (!f.ok()) co_return base::Errorf("{}: {}", label, f.Text());
  if (v.webSocketURL.empty()) co_return base::Errorf("{}: no webSocketDebuggerUrl", label);
  co_return v;
}

loop::Task<base::Result<std::pair<std::string, std::string>>> GetVersion(base::Context ctx, BrowserConn& conn,
                                                                         MessageReader& reader) {
  // Uses kGetVersionID so that its answer can be told apart from other traffic on the socket.
  std::string cmd = fmt::format(R"({{"id":{},"method":"Browser.getVersion"}})", kGetVersionID);
  if (Error err = co_await conn.Write(ctx, std::move(cmd))) co_return base::Wrap(err, "Browser.getVersion");
  // A read has no deadline of its own: the context's end closes the socket.
  auto onDone = ctx.OnDone([c = conn.shared_from_this()] { c->Abort(); });
  for (;;) {
    auto m = co_await reader.ReadMessage(conn);
    if (!m.ok()) co_return base::Wrap(ctx.Done() ? ctx.Err() : m.error(), "Browser.getVersion");
    auto v = json::ParseValue(m->data);
    // Messages that are not JSON objects or carry another id, such as events sent before the
    // answer, are skipped.
    if (!v.ok() || !v->IsObject()) continue;
    const json::Value* id = v->Find("id");
    if (id == nullptr || id->Int64() != kGetVersionID) continue;
    std::pair<std::string, std::string> out;
    // A result without product or protocolVersion yields empty strings rather than an error.
    if (const json::Value* r = v->Find("result"); r != nullptr && r->IsObject()) {
      if (const json::Value* p = r->Find("product"); p != nullptr && p->IsString()) out.first = p->GetString();
      if (const json::Value* p = r->Find("protocolVersion"); p != nullptr && p->IsString()) {
        out.second = p->GetString();
      }
    }
    co_return out;
  }
}

// Without WSOnly, the websocket address comes from the version document and must be on the
// endpoint's host. With WSOnly, the address is dialled as given and the version is asked over the
// socket, which needs a reader. Any failure after the socket opens aborts the connection.
loop::Task<base::Result<Dialed>> Dial(base::Context ctx, MessageReader* reader, browser::Endpoint endpoint) {
  Dialed out;
  std::string wsURL = endpoint.WebSocketURL;
  std::string base = endpoint.CDP.empty() ? endpoint.WebSocketURL : endpoint.CDP;
  std::string label = zelk::devtools::Redact(base);
  if (!endpoint.WSOnly) {
    auto v = co_await FetchVersion(ctx, endpoint.CDP);
    if (!v.ok()) co_return v.error();
    wsURL = v->webSocketURL;
    out.product = v->product;
    out.protocolVersion = v->protocolVersion;
  }
  auto u = url::Parse(wsURL);
  if (!u.ok() || (u->Scheme() != "ws" && u->Scheme() != "wss") || u->Hostname().empty()) {
    co_return base::Errorf("connect {}: the browser's websocket address is not a ws(s) URL", label);
  }
  if (!endpoint.WSOnly) {
    // The version document is only text from whoever answers on the
    // endpoint: the relay dials what it names only on the endpoint's host.
    auto e = url::Parse(endpoint.CDP);
    // Only hostnames are compared, so the websocket may be on a different port of the same host.
    if (!e.ok() || e->Hostname() != u->Hostname()) {
      co_return base::Errorf("connect {}: the browser's websocket address is not on the endpoint's host", label);
    }
  }
  auto strand = co_await boost::asio::this_coro::executor;
  auto sock = co_await ws::ConnectWebSocket(ctx, *u, kBrowserReadLimit);
  if (!sock.ok()) co_return base::Wrap(zelk::devtools::RedactError(sock.error(), wsURL), "connect " + label);
  (*sock)->SetReadLimit(kBrowserReadLimit);
  out.conn = std::make_shared<BrowserConn>(strand, std::move(*sock));
  if (endpoint.WSOnly) {
    if (reader == nullptr) {
      out.conn->Abort();
      co_return base::Errorf("connect {}: a websocket-only endpoint needs a reader", label);
    }
    auto v = co_await GetVersion(ctx, *out.conn, *reader);
    if (!v.ok()) {
      out.conn->Abort();
      co_return zelk::devtools::RedactError(v.error(), wsURL);
    }
    out.product = v->first;
    out.protocolVersion = v->second;
  }
  co_return out;
}

}  // namespace zelk::caps::cdp
