/*
 * Runs the kernel ingress listener, a loopback TCP server. For each client it reads the first HTTP
 * request head, checks it and its "<port>.kernel.localhost" Host, and opens a "kernel" stream for
 * that port over the newest live link whose peer offers "kernel-in". It then writes the bytes
 * already read into the stream and pipes the socket and stream together. Failures before piping
 * get a plain-text HTTP error followed by a short drain. Under mu_, Service shares the links,
 * connections, listener, listen result, open count and task count. Add triggers Listen, accept
 * spawns one handle per connection on its own strand, and Close waits until every counted task has
 * ended.
 */
#include "caps/kernelin/kernelin.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <future>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "caps/kernelin/head.h"
#include "caps/tcp/pipe.h"
#include "link/descriptors.h"
#include "link/reset_error.h"
#include "loop/cloexec.h"
#include "loop/loop.h"
#include "loop/pool.h"
#include "node/node.h"
#include "policy/stream_socket.h"

namespace zelk::caps::kernelin {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr size_t kReadChunk = 16384;
// The time allowed to write an error answer before the write is cancelled.
constexpr auto kAnswerWrite = std::chrono::seconds(5);
// How long to keep reading what the client still sends after an error answer, capped in bytes by
// kAnswerDrainBytes (1 MiB).
constexpr auto kAnswerDrain = std::chrono::seconds(1);
constexpr size_t kAnswerDrainBytes = 1 << 20;
constexpr auto kAcceptRetry = std::chrono::milliseconds(50);
// The most characters of a remote reset reason kept in an error answer.
constexpr size_t kResetTextLimit = 200;

// A listening socket on 127.0.0.1:port; the address text names it in errors.
base::Result<int> bindLoopback(uint16_t port, std::string* address) {
  *address = fmt::format("127.0.0.1:{}", port);
  // fail reads errno first, before close can change it, and names the address, which was formatted
  // before the socket call so every failure can mention it.
  auto fail = [&](const char* step) {
    int e = errno;
    return base::Wrap(base::FromErrno(e, step), "listen tcp " + *address);
  };
  // Non-blocking, because the descriptor is handed to an asio acceptor in Listen; PickAmong only
  // binds and closes it.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return fail("socket");
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    base::Error err = fail("bind");
    ::close(fd);
    return err;
  }
  if (::listen(fd, SOMAXCONN) != 0) {
    base::Error err = fail("listen");
    ::close(fd);
    return err;
  }
  return fd;
}

// The cause inside a listen error ("bind: permission denied"), else its text.
std::string bindReason(const base::Error& err) {
  // When the listen error wraps a cause, such as the FromErrno error built in fail, only that
  // cause's text is used.
  if (base::Error inner = err.Unwrap()) return inner.Text();
  return err.Text();
}

const char* reasonPhrase(int status) {
  switch (status) {
    case 400:
      return "Bad Request";
    case 421:
      return "Misdirected Request";
    case 431:
      return "Request Header Fields Too Large";
    case 502:
      return "Bad Gateway";
    case 504:
      return "Gateway Timeout";
  }
  return "Error";
}

std::string errorResponse(int status, std::string_view text) {
  // The body is the text plus a newline, and Content-Length counts that newline; for example "no
  // wendle page connected" (24 bytes) gives 25.
  std::string body = std::string(text) + "\n";
  return fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: {}\r\n"
      "Cache-Control: no-store\r\nX-Proxy-Error: 1\r\nConnection: close\r\n\r\n{}",
      status, reasonPhrase(status), body.size(), body);
}

struct Failure {
  int status;
  std::string text;
};

Failure dialFailure(const base::Error& err, bool deadlinePassed, uint16_t port) {
  // A passed deadline gives 504, whatever the error.
  if (deadlinePassed) return {504, fmt::format("kernel port {} did not answer", port)};
  // Only resets coming from the remote side are described; a refusal means nothing listens on that
  // port.
  if (auto* r = base::As<link::ResetError>(err); r != nullptr && r->Remote()) {
    if (r->Code() == "ECONNREFUSED") return {502, fmt::format("nothing listening on kernel port {}", port)};
    std::string reason = r->Message().empty() ? r->Code() : r->Code() + ": " + r->Message();
    std::string kept;
    // Only printable ASCII is kept, up to kResetTextLimit characters, so text from the other side
    // cannot add line breaks or control bytes to the answer or the log.
    for (char c : reason) {
      if (c >= 0x20 && c <= 0x7e && kept.size() < kResetTextLimit) kept += c;
    }
    if (kept.empty()) kept = "reset";
    return {502, fmt::format("kernel port {}: {}", port, kept)};
  }
  // Any other error, including local resets, is reported as having no page connected.
  return {502, "no wendle page connected"};
}

bool isLoopback(const tcp::endpoint& ep) {
  auto a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  return a.is_loopback();
}

std::optional<policy::AddrPort> addrPortOf(const tcp::endpoint& ep) {
  return policy::AddrPort::FromSockaddr(ep.data());
}

}  // namespace

namespace internal {

// Only port 80 is negotiated; any other port is returned as it is. The function probes 80 by
// binding and closing it. If that fails, it tries first through first+count-1, logs the probe's
// reason, and returns the first port that binds. If none bind, it still returns 80, so Listen
// reports the failure. A probed port is released again, so it can be taken before Listen binds it.
uint16_t PickAmong(uint16_t port, uint16_t first, int count, const LogFunc& log) {
  if (port != 80) return port;
  std::string address;
  auto probe = bindLoopback(80, &address);
  if (probe.ok()) {
    ::close(*probe);
    return 80;
  }
  for (int i = 0; i < count; ++i) {
    uint16_t p = static_cast<uint16_t>(first + i);
    std::string a;
    auto fd = bindLoopback(p, &a);
    if (!fd.ok()) continue;
    ::close(*fd);
    if (log) {
      log(fmt::format("cannot listen on {} ({}), so kernel services use port {}", address, bindReason(probe.error()),
                      p));
    }
    return p;
  }
  return 80;
}

}  // namespace internal

uint16_t Pick(uint16_t port, const LogFunc& log) {
  return internal::PickAmong(port, kFallbackPort, kFallbackPorts, log);
}

std::string URL(std::string_view host, uint16_t port) {
  // Port 80 is left out of the URL because it is the HTTP default.
  if (port == 80) return fmt::format("http://{}.kernel.localhost/", host);
  return fmt::format("http://{}.kernel.localhost:{}/", host, port);
}

void Announce(node::Node& node, uint16_t port) {
  // Sets the Kernel field, with this port, on each Hello the callback receives.
  node.OnHello([port](link::Hello& h) { h.Kernel = link::Kernel{.Port = port}; });
}

// The listener, owned by its strand.
struct Service::Listener {
  explicit Listener(loop::Executor ex) : acceptor(std::move(ex)) {}
  tcp::acceptor acceptor;
};

// One accepted client connection. Its members are touched only on its
// strand; the service keeps it in its set to stop it from Close.
struct Service::Conn {
  Conn(tcp::socket s, loop::Executor e) : socket(std::move(s)), ex(std::move(e)) {}

  // On the strand: ends whatever the connection waits for.
  void stop() {
    // handle checks stopped after each wait, so it gives up once the current wait is cancelled.
    stopped = true;
    boost::system::error_code ec;
    // Closing the socket ends any read or write pending on it.
    socket.close(ec);
    // Once piping the socket belongs to the pipe; a reset ends the pipe,
    // which closes it.
    if (stream) (void)stream->Reset("ECONNRESET: kernel service closed");
  }

  tcp::socket socket;
  const loop::Executor ex;
  std::shared_ptr<link::Stream> stream;
  bool stopped = false;
  link::DescriptorSlots slot;  // the socket's place in the local clients' share
};

std::shared_ptr<Service> Service::New(Config cfg) {
  // Zero or negative timeouts are replaced by 30 s for the head and 10 s for opening a stream.
  if (cfg.HeadTimeout <= std::chrono::nanoseconds::zero()) cfg.HeadTimeout = std::chrono::seconds(30);
  if (cfg.OpenTimeout <= std::chrono::nanoseconds::zero()) cfg.OpenTimeout = std::chrono::seconds(10);
  // The Service is created in a shared_ptr, because Add, Listen and accept use weak_from_this and
  // shared_from_this.
  return std::shared_ptr<Service>(new Service(std::move(cfg)));
}

Service::Service(Config cfg) : cfg_(std::move(cfg)) {
  // ctx_ is cancelled by Close and by the destructor, which ends the watchLink tasks and the opens
  // whose contexts derive from it.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  ctx_ = std::move(ctx);
  cancel_ = std::move(cancel);
}

Service::~Service() { cancel_.Cancel(); }

void Service::Add(std::shared_ptr<link::Link> link) {
  if (!link || link->Done().Closed()) return;
  // A link that is not ready yet is re-added by waitHello once Ready fires.
  if (!link->Ready().Closed()) {
    loop::Spawn(waitHello(weak_from_this(), std::move(link)));
    return;
  }
  auto hello = link->PeerHello();
  if (!hello || !hello->HasCap("kernel-in")) return;
  {
    base::MutexLock lock(mu_);
    if (closed_) return;
    // A link already in the list is ignored.
    for (const auto& l : links_) {
      if (l == link) return;
    }
    links_.push_back(link);
  }
  loop::Spawn(watchLink(weak_from_this(), link, ctx_));
  (void)Listen();
}

loop::Task<void> Service::waitHello(std::weak_ptr<Service> self, std::shared_ptr<link::Link> link) {
  std::vector<std::stop_token> ends{link->Ready().Token(), link->Done().Token()};
  // Index 0 means Ready fired; a link that finished first is dropped.
  int got = co_await loop::WaitAny(std::move(ends));
  if (got != 0) co_return;
  // The weak pointer keeps a pending wait from holding the service alive.
  if (auto s = self.lock()) s->Add(std::move(link));
}

loop::Task<void> Service::watchLink(std::weak_ptr<Service> self, std::shared_ptr<link::Link> link, base::Context ctx) {
  std::vector<std::stop_token> ends{link->Done().Token(), ctx.StopToken()};
  co_await loop::WaitAny(std::move(ends));
  if (auto s = self.lock()) s->remove(link);
}

void Service::remove(const std::shared_ptr<link::Link>& link) {
  base::MutexLock lock(mu_);
  std::erase(links_, link);
}

std::shared_ptr<link::Link> Service::current() {
  base::MutexLock lock(mu_);
  // The search starts from the newest entry, so the most recently added link that is still open
  // wins.
  for (auto it = links_.rbegin(); it != links_.rend(); ++it) {
    if (!(*it)->Done().Closed()) return *it;
  }
  return nullptr;
}

size_t Service::Links() const {
  base::MutexLock lock(mu_);
  return links_.size();
}

base::Error Service::Listen() {
  std::shared_ptr<Listener> ln;
  std::string address;
  base::Error failed;
  uint16_t port = cfg_.Port;
  {
    base::MutexLock lock(mu_);
    // tried_ makes the bind happen once; every later call returns the same err_, including nil on
    // success.
    if (tried_) return err_;
    tried_ = true;
    if (closed_) {
      err_ = base::ErrNetClosed;
      return err_;
    }
    auto fd = bindLoopback(cfg_.Port, &address);
    if (!fd.ok()) {
      err_ = failed = fd.error();
    } else {
      ln = std::make_shared<Listener>(loop::NewStrand());
      boost::system::error_code ec;
      // assign gives the descriptor to the acceptor; if that fails, the descriptor is closed here.
      ln->acceptor.assign(tcp::v4(), *fd, ec);
      if (ec) {
        ::close(*fd);
        err_ = failed = base::Wrapf(base::Error::New(ec.message()), "listen tcp {}", address);
        ln.reset();
      } else {
        ln_ = ln;
        // Records the port actually bound, which handle uses for the ":<port>" check and the
        // status URL uses.
        addr_ = addrPortOf(ln->acceptor.local_endpoint(ec));
        if (addr_) port = addr_->port();
        ++tasks_;  // the accept task, counted before Close can look
      }
    }
  }
  // Status messages are sent after mu_ is released.
  if (failed) {
    status(fmt::format("kernel services are off: cannot listen on {} ({}); try --kernel-port", address,
                       bindReason(failed)));
    return failed;
  }
  status(fmt::format("kernel services on {}", URL("<port>", port)));
  auto self = shared_from_this();
  // The completion handler releases the task counted above, so Close's wait can end.
  loop::Spawn(ln->acceptor.get_executor(), accept(self, ln), [self](base::Error err) {
    if (err) self->logf("kernel: accept task: " + err.Text());
    self->taskEnded();
  });
  return {};
}

std::optional<policy::AddrPort> Service::Addr() const {
  base::MutexLock lock(mu_);
  return addr_;
}

loop::Task<void> Service::accept(std::shared_ptr<Service> self, std::shared_ptr<Listener> ln) {
  for (;;) {
    // Each connection gets its own strand, and the accepted socket is bound to it.
    auto strand = loop::NewStrand();
    auto [ec, sock] = co_await ln->acceptor.async_accept(strand, asio::as_tuple(asio::use_awaitable));
    loop::CloseOnExec(sock);
    // Close closes the acceptor on its strand, which ends this loop.
    if (!ln->acceptor.is_open() || ec == asio::error::operation_aborted) co_return;
    if (ec) {
      // Transient errors are retried at once; others are logged and retried after 50 ms.
      if (ec == asio::error::timed_out || ec == asio::error::try_again) continue;
      self->logf("kernel: accept: " + ec.message());
      co_await loop::Sleep(kAcceptRetry);
      continue;
    }
    boost::system::error_code rec;
    auto remote = sock.remote_endpoint(rec);
    if (rec || !isLoopback(remote)) {
      self->logf(fmt::format("kernel: refused {}, not loopback",
                             rec ? rec.message() : remote.address().to_string() + ":" + std::to_string(remote.port())));
      // A zero linger makes the close reset the refused connection instead of closing it
      // gracefully.
      sock.set_option(asio::socket_base::linger(true, 0), rec);
      sock.close(rec);
      continue;
    }
    // Each client holds one descriptor slot; when none is free, the connection is refused.
    auto slot = self->descriptors_->Take();
    if (!slot.ok()) {
      self->logf("kernel: refused a connection, " + slot.error().Text());
      sock.close(rec);
      continue;
    }
    // Bytes are passed on as they come; small answers must not wait for
    // the client's delayed acknowledgement.
    sock.set_option(tcp::no_delay(true), rec);
    auto conn = std::make_shared<Conn>(std::move(sock), strand);
    conn->slot = std::move(*slot);
    std::string why;
    // track fails without a reason after Close, and with one once kMaxConns connections are open.
    if (!self->track(conn, &why)) {
      if (!why.empty()) self->logf("kernel: refused a connection, " + why);
      boost::system::error_code cec;
      conn->socket.close(cec);
      continue;
    }
    // On a task error the connection is also untracked here; in every case taskEnded releases the
    // count that track added.
    loop::Spawn(strand, handle(self, conn), [self, conn](base::Error err) {
      if (err) {
        self->logf("kernel: connection task: " + err.Text());
        self->untrack(conn);
      }
      self->taskEnded();
    });
  }
}

bool Service::track(const std::shared_ptr<Conn>& c, std::string* why) {
  base::MutexLock lock(mu_);
  if (closed_) return false;
  if (conns_.size() >= kMaxConns) {
    *why = fmt::format("{} are open", kMaxConns);
    return false;
  }
  conns_.insert(c);
  // Each tracked connection counts as one task, until taskEnded runs in its completion handler.
  ++tasks_;
  return true;
}

void Service::untrack(const std::shared_ptr<Conn>& c) {
  base::MutexLock lock(mu_);
  conns_.erase(c);
}

void Service::taskEnded() {
  base::MutexLock lock(mu_);
  // The last task to end wakes Close.
  if (--tasks_ == 0) tasksDone_.NotifyAll();
}

namespace {

// Cancels what the socket (the caller's, on its strand) waits for once `d`
// has passed, unless the guard is gone by then.
class Deadline {
 public:
  // The timer runs on the socket's executor, so the cancel happens on the connection's strand; the
  // shared flag lets a handler that is already queued see that the guard is gone.
  Deadline(tcp::socket& s, std::chrono::nanoseconds d)
      : timer_(s.get_executor()), armed_(std::make_shared<bool>(true)) {
    timer_.expires_after(d);
    timer_.async_wait([&s, armed = armed_](const boost::system::error_code& ec) {
      // A handler already queued when the guard went away still runs.
      if (ec || !*armed) return;
      boost::system::error_code ignored;
      s.cancel(ignored);
    });
  }
  ~Deadline() {
    *armed_ = false;
    timer_.cancel();
  }

 private:
  asio::steady_timer timer_;
  std::shared_ptr<bool> armed_;
};

// Answers an error and waits a little for what the client still sends, so
// that closing does not reset the connection before it read the answer.
loop::Task<void> answer(tcp::socket& s, int status, std::string text) {
  std::string response = errorResponse(status, text);
  {
    Deadline d(s, kAnswerWrite);
    auto [ec, n] = co_await asio::async_write(s, asio::buffer(response), asio::as_tuple(asio::use_awaitable));
    // After a failed or timed-out write there is no drain.
    if (ec) co_return;
  }
  boost::system::error_code ec;
  // Shutting down the send side tells the client the answer is complete; then up to 1 MiB is read
  // for at most 1 s, so that closing with unread input does not reset the connection.
  s.shutdown(tcp::socket::shutdown_send, ec);
  Deadline d(s, kAnswerDrain);
  std::vector<char> sink(kReadChunk);
  size_t drained = 0;
  while (drained < kAnswerDrainBytes) {
    auto [rec, n] =
        co_await s.async_read_some(asio::buffer(sink.data(), std::min(sink.size(), kAnswerDrainBytes - drained)),
                                   asio::as_tuple(asio::use_awaitable));
    drained += n;
    if (rec) break;
  }
}

}  // namespace

loop::Task<void> Service::handle(std::shared_ptr<Service> self, std::shared_ptr<Conn> conn) {
  // On every exit from handle, this untracks the connection and closes its socket; the socket has
  // already been moved into the pipe if piping started.
  struct Untrack {
    Service* s;
    std::shared_ptr<Conn> c;
    ~Untrack() {
      s->untrack(c);
      boost::system::error_code ec;
      c->socket.close(ec);
    }
  } untrack{self.get(), conn};
  tcp::socket& sock = conn->socket;
  uint16_t listening = self->cfg_.Port;
  // The bound port, which may differ from cfg_.Port, is what an explicit ":<port>" in Host must
  // match.
  if (auto a = self->Addr()) listening = a->port();

  std::string buf;
  size_t headEnd = 0;
  bool tooLarge = false;
  {
    Deadline d(sock, self->cfg_.HeadTimeout);
    for (;;) {
      size_t old = buf.size();
      // The buffer grows by one chunk for each read and is trimmed back to the bytes actually
      // received.
      buf.resize(old + kReadChunk);
      auto [ec, n] = co_await sock.async_read_some(asio::buffer(buf.data() + old, kReadChunk),
                                                   asio::as_tuple(asio::use_awaitable));
      buf.resize(old + n);
      if (n > 0) {
        // Starting 3 bytes back finds a blank line split across reads; for example, after 24
        // buffered bytes the search starts at 21.
        if (auto i = FindBlankLine(buf, old >= 3 ? old - 3 : 0)) {
          // headEnd is where the blank line starts, so a blank line starting past kMaxHead is
          // answered with 431.
          if (*i > kMaxHead) tooLarge = true;
          headEnd = *i;
          break;
        }
        // A blank line may still start at kMaxHead with its last bytes not
        // read yet; only past that can none fit.
        if (buf.size() >= kMaxHead + 4) {
          tooLarge = true;
          break;
        }
      }
      // Errors are checked only after the bytes of the same read have been examined.
      if (ec || conn->stopped) co_return;
    }
  }
  // A stop while reading, or a passed head deadline, ends the connection without an answer.
  if (conn->stopped) co_return;
  if (tooLarge) {
    std::string text = "request head too large";
    co_await answer(sock, 431, std::move(text));
    co_return;
  }
  auto head = ParseHead(std::string_view(buf).substr(0, headEnd));
  if (!head.ok()) {
    std::string text = "malformed request head";
    co_await answer(sock, 400, std::move(text));
    co_return;
  }
  auto port = KernelPort(head->host, listening);
  if (!port) {
    std::string text = "only <port>.kernel.localhost is served here";
    co_await answer(sock, 421, std::move(text));
    co_return;
  }
  // kRefusedPort is answered with 502 without opening any stream.
  if (*port == kRefusedPort) {
    self->logf(fmt::format("kernel {} {} ← 502 refused", head->method, *port));
    std::string text = fmt::format("kernel port {}: EACCES", *port);
    co_await answer(sock, 502, std::move(text));
    co_return;
  }
  auto link = self->current();
  if (!link) {
    self->logf(fmt::format("kernel {} {} ← 502 no page", head->method, *port));
    std::string text = "no wendle page connected";
    co_await answer(sock, 502, std::move(text));
    co_return;
  }

  bool deadlinePassed = false;
  // open blocks no strand; it waits for an open turn and then runs the link call on the pool.
  auto stream = co_await self->open(link, *port, deadlinePassed);
  // A closing service ends the open first; its connections get no answer.
  if (conn->stopped || self->closing()) {
    if (stream.ok()) (void)(*stream)->Reset("ECONNRESET: kernel service closed");
    co_return;
  }
  if (!stream.ok()) {
    Failure f = dialFailure(stream.error(), deadlinePassed, *port);
    self->logf(fmt::format("kernel {} {} ← {} {}", head->method, *port, f.status, f.text));
    co_await answer(sock, f.status, std::move(f.text));
    co_return;
  }
  self->logf(fmt::format("kernel {} {}", head->method, *port));
  auto st = *stream;
  // The whole buffer is written, including any body bytes read past the head, so the page gets the
  // request as the client sent it.
  auto wrote =
      co_await st->AsyncWrite(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(buf.data()), buf.size()));
  if (wrote.err) {
    (void)st->Reset("ECONNRESET");
    co_return;
  }
  // A stop during the write cannot reach the stream yet, because conn->stream is set only further
  // down.
  if (conn->stopped) {
    (void)st->Reset("ECONNRESET: kernel service closed");
    co_return;
  }
  // Swapping with an empty string frees the buffer before the long-lived pipe starts.
  std::string().swap(buf);
  boost::system::error_code ec;
  auto local = addrPortOf(sock.local_endpoint(ec));
  auto remote = addrPortOf(sock.remote_endpoint(ec));
  // Set before the socket moves into the pipe, so stop() can reset the stream from now on.
  conn->stream = st;
  policy::StreamSocket ss{.socket = std::move(sock),
                          .network = "tcp",
                          .local = local.value_or(policy::AddrPort()),
                          .remote = remote.value_or(policy::AddrPort())};
  co_await caps::tcp::Pipe(st, std::move(ss));
}

loop::Task<base::Result<std::shared_ptr<link::Stream>>> Service::open(std::shared_ptr<link::Link> link, uint16_t port,
                                                                      bool& deadlinePassed) {
  // The open deadline derives from ctx_, so Close also cancels opens in progress.
  auto limited = base::WithTimeout(ctx_, std::chrono::duration_cast<base::Context::Clock::duration>(cfg_.OpenTimeout));
  base::Context ctx = limited.first;
  // Wait for a turn on the worker pool; the wait counts against the open's
  // deadline.
  auto ready = [&]() -> std::optional<bool> {
    mu_.AssertHeld();  // WaitReady calls this with mu_ held
    if (ctx.Done()) return false;
    // At most kMaxOpening opens run at once; nullopt keeps the caller waiting in openWaiters_.
    if (opening_ >= kMaxOpening) return std::nullopt;
    ++opening_;
    return true;
  };
  std::stop_token stop = ctx.StopToken();
  // An empty or false turn means the context ended while waiting.
  auto turn = co_await loop::WaitReady<bool>(mu_, &openWaiters_, stop, ready);
  if (!turn || !*turn) {
    deadlinePassed = base::Is(ctx.Err(), base::ErrDeadlineExceeded);
    co_return ctx.Err() ? ctx.Err() : base::ErrCanceled;
  }
  // The payload names the port, for example {"kind":"kernel","port":3000}; the blocking Open call
  // runs on the default pool.
  auto call = [link, ctx, payload = fmt::format(R"({{"kind":"kernel","port":{}}})", port)] {
    return link->Open(ctx, payload, false);
  };
  auto got = co_await loop::DefaultPool().Run(std::move(call));
  {
    base::MutexLock lock(mu_);
    // Frees the turn and wakes every waiter, so each re-checks ready.
    --opening_;
    loop::WakeAll(openWaiters_);
  }
  // Re-read after the call, so a deadline that passes during Open is also reported.
  deadlinePassed = base::Is(ctx.Err(), base::ErrDeadlineExceeded);
  if (!got.ok()) co_return got.error();
  co_return std::move(*got);
}

base::Error Service::Close() {
  std::shared_ptr<Listener> ln;
  std::set<std::shared_ptr<Conn>> conns;
  {
    base::MutexLock lock(mu_);
    // A second Close returns nil at once.
    if (closed_) return {};
    closed_ = true;
    ln = std::move(ln_);
    // The set is emptied under the lock, so later untrack calls find nothing to erase.
    conns.swap(conns_);
    links_.clear();
  }
  cancel_.Cancel();
  base::Error err;
  if (ln) {
    std::promise<base::Error> closed;
    auto f = closed.get_future();
    // The acceptor is closed on its own strand and Close blocks until that is done, so Close must
    // not be called from the listener's strand.
    asio::post(ln->acceptor.get_executor(), [ln, &closed] {
      boost::system::error_code ec;
      ln->acceptor.close(ec);
      closed.set_value(ec ? base::Error::New("close listener: " + ec.message()) : base::Error());
    });
    err = f.get();
  }
  // Each connection is stopped on its own strand, the only place its members are touched.
  for (const auto& c : conns) asio::post(c->ex, [c] { c->stop(); });
  base::MutexLock lock(mu_);
  while (tasks_ != 0) tasksDone_.Wait(mu_);
  return err;
}

}  // namespace zelk::caps::kernelin
