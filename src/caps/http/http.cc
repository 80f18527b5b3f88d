#include "caps/http/http.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <algorithm>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <map>
#include <utility>
#include <vector>

#include "caps/http/decode.h"
#include "caps/http/head.h"
#include "caps/http/request.h"
#include "caps/http/response.h"
#include "caps/tcp/errno.h"
#include "curl/driver.h"
#include "json/parse.h"
#include "link/budget.h"
#include "link/descriptors.h"
#include "loop/loop.h"
#include "loop/wait.h"
#include "node/node.h"
#include "policy/lookup.h"
#include "policy/netip.h"

namespace zelk::caps::http {
namespace {

using boost::asio::experimental::awaitable_operators::operator&&;

constexpr std::size_t kCopyBuffer = 64 << 10;
// Response bytes held while the page is slower than the network; the
// transfer pauses above this. All the open transfers of one client share
// kMaxQueuedTotal, so a page holding many responses unread cannot hold
// kMaxQueued for each of them.
constexpr std::size_t kMaxQueued = 256 << 10;
constexpr std::size_t kMinQueued = 16 << 10;
constexpr std::size_t kMaxQueuedTotal = 64 << 20;
// Request body bytes read ahead of the client.
constexpr std::size_t kMaxUpload = 256 << 10;
// Transfers of one client at a time; more are refused, not queued. A page
// holds a request open per long poll or event stream, so the bound is well
// above what it needs at once; an open transfer costs about 100 KiB, plus
// its share of kMaxQueuedTotal while the page does not read.
constexpr std::size_t kMaxTransfers = 1024;
constexpr long kIdleConnections = 100;
constexpr long kIdleSeconds = 90;
constexpr long kConnectTimeoutMs = 30000;

const base::Error ErrLongerBody = base::Error::New("response body longer than its declared length");
const base::Error ErrLongHeaderLine = base::Error::New("the response head has a line longer than 100 KiB");

struct Client {
  Options opts;
  std::shared_ptr<curl::Driver> driver;
};

// What the client's callbacks (on the driver's strand) and the stream's
// task share about one request.
struct Exchange {
  std::mutex mu;
  std::vector<std::shared_ptr<loop::Waker>> waiters;

  // The response head.
  int status = 0;
  std::string statusLine;
  // Bounded by curl, which refuses a head over 300 KiB.
  std::vector<Pair> fields;
  bool headDone = false;

  // The response body as it came.
  BodyQueue raw;
  bool writePaused = false;
  bool excess = false;

  // The transfer's end.
  bool finished = false;
  base::Error result;

  // A streamed request body.
  std::deque<std::vector<std::uint8_t>> up;
  std::size_t upOff = 0;
  std::size_t upSize = 0;
  bool upEnded = false;
  bool readPaused = false;

  // Connects.
  const policy::Dialer* dialer = nullptr;
  // The client's transfers, whose number divides the queued-bytes budget.
  const curl::Driver* driver = nullptr;
  // Addresses whose live debugging-port check already passed on the task,
  // which the socket callback (on the loop, unable to wait) then judges by
  // the rules alone. Written before the transfer starts.
  std::vector<policy::AddrPort> prejudged;
  base::Error denial;
  int sockets = 0;
  // Plain HTTP: a reused connection is checked for bytes nobody asked for.
  bool plain = false;
  bool stale = false;

  // With mu held.
  void notify() { loop::WakeAll(waiters); }
};

std::string_view trimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

bool onHeader(Exchange& ex, std::string_view line) {
  std::lock_guard lock(ex.mu);
  if (ex.headDone) return true;  // trailers
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new head: an interim answer's lines are forgotten.
    ex.fields.clear();
    size_t sp = line.find(' ');
    std::string_view proto = line.substr(0, sp);
    std::string_view rest = sp == std::string_view::npos ? std::string_view() : line.substr(sp + 1);
    int code = 0;
    for (size_t i = 0; i < rest.size() && i < 3 && rest[i] >= '0' && rest[i] <= '9'; ++i)
      code = code * 10 + (rest[i] - '0');
    ex.status = code;
    // HTTP/2 and later carry no reason phrase; the standard one stands in.
    ex.statusLine = proto == "HTTP/1.0" || proto == "HTTP/1.1" ? std::string(rest) : std::string();
    return true;
  }
  if (line.empty()) {
    // The relay hears of it at the end of curl's turn, with the body that
    // came in the same read.
    if (ex.status >= 200 || ex.status == 101) ex.headDone = true;
    return true;
  }
  if ((line.front() == ' ' || line.front() == '\t') && !ex.fields.empty()) {
    auto& value = ex.fields.back().second;
    if (!value.empty()) value += ' ';
    value += trimOWS(line);
    return true;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return true;
  ex.fields.emplace_back(std::string(line.substr(0, colon)), std::string(trimOWS(line.substr(colon + 1))));
  return true;
}

// Ends the exchange with the transfer's result, once; with ex.mu held.
void settleLocked(Exchange& ex, base::Error err) {
  if (ex.finished) return;
  if (!err && ex.excess) err = ErrLongerBody;
  // curl refuses a head line over its limit as if it were out of memory.
  if (!ex.headDone && curl::CodeOf(err) == CURLE_OUT_OF_MEMORY) err = ErrLongHeaderLine;
  if (err && ex.denial && ex.sockets == 0 && curl::CodeOf(err) == CURLE_COULDNT_CONNECT) err = ex.denial;
  ex.finished = true;
  ex.result = err;
  ex.raw.Finish(err);
  ex.notify();
}

// How much one response may queue now.
std::size_t queueLimit(const Exchange& ex) {
  std::size_t running = ex.driver ? std::max<std::size_t>(ex.driver->Running(), 1) : 1;
  return std::clamp(kMaxQueuedTotal / running, kMinQueued, kMaxQueued);
}

curl::Take onWrite(Exchange& ex, std::string_view piece) {
  std::lock_guard lock(ex.mu);
  if (ex.raw.Size() >= queueLimit(ex)) {
    ex.writePaused = true;
    return curl::Take::kPause;
  }
  ex.raw.Push({reinterpret_cast<const std::uint8_t*>(piece.data()), piece.size()});
  return curl::Take::kAll;
}

curl::Given onRead(Exchange& ex, std::span<char> buf) {
  std::lock_guard lock(ex.mu);
  if (ex.upSize == 0) {
    if (ex.upEnded) return {curl::Given::kEnd};
    ex.readPaused = true;
    return {curl::Given::kPause};
  }
  size_t n = 0;
  while (n < buf.size() && !ex.up.empty()) {
    auto& front = ex.up.front();
    size_t take = std::min(buf.size() - n, front.size() - ex.upOff);
    std::memcpy(buf.data() + n, front.data() + ex.upOff, take);
    n += take;
    ex.upOff += take;
    if (ex.upOff == front.size()) {
      ex.up.pop_front();
      ex.upOff = 0;
    }
  }
  ex.upSize -= n;
  ex.notify();
  return {curl::Given::kBytes, n};
}

int onDebug(CURL*, curl_infotype type, char* data, size_t size, void* userp) {
  // curl keeps a body to its declared length and only mentions the rest;
  // a longer body must not pass as a complete one.
  if (type == CURLINFO_TEXT && std::string_view(data, size).starts_with("Excess found")) {
    auto* ex = static_cast<Exchange*>(userp);
    std::lock_guard lock(ex->mu);
    ex->excess = true;
  }
  return 0;
}

// Every socket the clients opened, process-wide: curl closes a connection
// long after the request that opened it, even after its client is gone.
// Each with its local port once known (0 before): a connection keeps its
// port, so a request asks the kernel only about connections it has not
// seen bound yet.
struct Sockets {
  std::mutex mu;
  std::map<int, int> fds;
};
Sockets& sockets() {
  static auto* s = new Sockets;
  return *s;
}

int onCloseSocket(void*, curl_socket_t fd) {
  {
    std::lock_guard lock(sockets().mu);
    sockets().fds.erase(fd);
  }
  return ::close(fd);
}

// The local port of `fd`; 0 when it has none.
int localPort(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
  auto ap = policy::AddrPort::FromSockaddr(reinterpret_cast<sockaddr*>(&ss));
  return ap ? ap->port() : 0;
}

// Runs on the connection a request is about to be sent on. An HTTP/1
// connection that has bytes waiting before the request went out holds the
// tail of an earlier response that was longer than it said (or the
// server's close): its next "response" would be that garbage. The request
// is stopped before anything is sent and made again on a new connection.
int onPrereq(void* userp, char*, char*, int, int localPortNumber) {
  auto* ex = static_cast<Exchange*>(userp);
  if (!ex->plain) return CURL_PREREQFUNC_OK;
  std::vector<int> fds;
  {
    std::lock_guard lock(sockets().mu);
    for (auto& [fd, port] : sockets().fds) {
      if (port == 0) port = localPort(fd);
      if (port == localPortNumber) fds.push_back(fd);
    }
  }
  for (int fd : fds) {
    char b;
    ssize_t n = ::recv(fd, &b, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n >= 0) {
      std::lock_guard lock(ex->mu);
      ex->stale = true;
      return CURL_PREREQFUNC_ABORT;
    }
  }
  return CURL_PREREQFUNC_OK;
}

curl_socket_t onOpenSocket(void* userp, curlsocktype purpose, curl_sockaddr* a) {
  auto* ex = static_cast<Exchange*>(userp);
  if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKET_BAD;
  auto target = policy::AddrPort::FromSockaddr(&a->addr);
  // An IPv4 address in IPv6 form is judged and named as the IPv4 address it
  // is, as the dialer of tcp and ws names it.
  if (target && target->addr().Is4In6()) target = policy::AddrPort(target->addr().Unmap(), target->port());
  std::string address = target ? target->String() : "?";
  std::string network = target && target->addr().Is4() ? "tcp4" : "tcp6";
  auto refuse = [&](base::Error err) {
    std::lock_guard lock(ex->mu);
    if (!ex->denial) ex->denial = base::Wrapf(std::move(err), "dial tcp {}", address);
    return CURL_SOCKET_BAD;
  };
  bool judged = target && std::find(ex->prejudged.begin(), ex->prejudged.end(), *target) != ex->prejudged.end();
  base::Error denied =
      judged ? ex->dialer->policy.check(target->addr(), target->port()) : ex->dialer->Control(network, address, -1);
  if (denied) return refuse(std::move(denied));
  int fd = ::socket(a->family, a->socktype | SOCK_CLOEXEC, a->protocol);
  if (fd < 0) return CURL_SOCKET_BAD;
  const auto& s = ex->dialer->base;
  base::Error err;
  if (s.controlContext) {
    err = s.controlContext(base::Context::Background(), network, address, fd);
  } else if (s.control) {
    err = s.control(network, address, fd);
  }
  if (err) {
    ::close(fd);
    return refuse(err);
  }
  {
    std::lock_guard lock(sockets().mu);
    sockets().fds[fd] = 0;
  }
  std::lock_guard lock(ex->mu);
  ++ex->sockets;
  return fd;
}

// The response body as the client queued it; reading makes room, which
// resumes a paused transfer.
class Received : public BodyReader {
 public:
  Received(Exchange& ex, curl::Easy& easy) : ex_(ex), easy_(easy) {}
  link::IOResult Read(std::span<std::uint8_t> out) override {
    bool resume = false;
    link::IOResult r;
    {
      std::lock_guard lock(ex_.mu);
      r = ex_.raw.Read(out);
      if (ex_.writePaused && ex_.raw.Size() < queueLimit(ex_) / 2) {
        ex_.writePaused = false;
        resume = true;
      }
    }
    if (resume) easy_.Resume();
    return r;
  }

 private:
  Exchange& ex_;
  curl::Easy& easy_;
};

// The addresses of a domain: the hosts file first, then the dialer's
// lookup (the system's when it has none) in the dialer's share of the
// page-lookup lane.
loop::Task<base::Result<std::vector<policy::Addr>>> resolve(const base::Context& ctx, const policy::Dialer& d,
                                                            std::string host) {
  if (d.hosts) {
    auto [addrs, found] = d.hosts->Lookup("ip", host);
    if (found) {
      if (addrs.empty()) co_return policy::NotFound(host);
      co_return addrs;
    }
  }
  std::string network = "ip";
  std::shared_ptr<loop::Share> where = d.base.lookups ? d.base.lookups : policy::PageLookups();
  co_return co_await policy::AsyncLookup(ctx, std::move(network), std::move(host), d.base.lookup, where);
}

// Reads the page's body until `limit` bytes are held or it ends.
struct Prebuffered {
  std::string bytes;
  bool ended = false;
};
loop::Task<base::Result<Prebuffered>> prebuffer(link::Stream& s, std::size_t limit) {
  Prebuffered p;
  std::vector<std::uint8_t> buf(kCopyBuffer);
  while (p.bytes.size() < limit) {
    link::IOResult r = co_await s.AsyncRead(buf);
    p.bytes.append(reinterpret_cast<const char*>(buf.data()), r.n);
    if (r.err) {
      if (base::Is(r.err, base::ErrEOF)) {
        p.ended = true;
        break;
      }
      co_return r.err;
    }
  }
  co_return p;
}

void resetRead(link::Stream& s, const base::Error& err) {
  if (IsProtoError(err)) (void)s.Reset("EPROTO: " + err.Text());
}

base::Error setHeaders(curl::Easy& easy, const Request& req, curl_slist*& list) {
  // Appended at the tail kept here: curl's append walks the whole list, and
  // a page's head may name thousands of headers.
  curl_slist* tail = nullptr;
  bool failed = false;
  auto append = [&](const std::string& line) {
    curl_slist* got = curl_slist_append(tail, line.c_str());
    if (got == nullptr) {
      failed = true;
      return;
    }
    if (tail == nullptr) {
      list = tail = got;
    } else {
      tail = tail->next;
    }
  };
  bool accept = false, contentType = false;
  for (const Header& h : req.headers) {
    if (h.name == "User-Agent" && h.value.empty()) continue;
    accept = accept || h.name == "Accept";
    contentType = contentType || h.name == "Content-Type";
    // "Name;" is curl's way to send a header with an empty value.
    append(h.value.empty() ? h.name + ";" : h.name + ": " + h.value);
  }
  // Headers curl would add by itself that the page did not ask for.
  if (!accept) append("Accept:");
  if (!contentType) append("Content-Type:");
  append("Expect:");
  if (failed) return base::Error::New("curl: out of memory for the request headers");
  return easy.Set(CURLOPT_HTTPHEADER, list);
}

// Everything one request needs for as long as its transfer runs.
struct Slists {
  curl_slist* headers = nullptr;
  curl_slist* resolve = nullptr;
  ~Slists() {
    curl_slist_free_all(headers);
    curl_slist_free_all(resolve);
  }
};

enum class BodyMode { kNone, kBuffered, kStreamed };

base::Error configure(curl::Easy& easy, const Client& client, const Request& req, Exchange& ex, BodyMode mode,
                      const std::string& body, std::int64_t declared, Slists& lists) {
  base::Error err;
  auto set = [&](CURLoption o, auto v) {
    if (!err) err = easy.Set(o, v);
  };
  std::string href = req.url.Href();
  set(CURLOPT_URL, href.c_str());
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_PROXY, "");
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_HTTP_CONTENT_DECODING, 0L);
  set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  set(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  if (!client.opts.rootCAs.empty()) {
    curl_blob blob{const_cast<char*>(client.opts.rootCAs.data()), client.opts.rootCAs.size(), CURL_BLOB_COPY};
    set(CURLOPT_CAINFO_BLOB, &blob);
    set(CURLOPT_CAINFO, static_cast<char*>(nullptr));
    set(CURLOPT_CAPATH, static_cast<char*>(nullptr));
  }
  set(CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
  set(CURLOPT_MAXAGE_CONN, kIdleSeconds);
  set(CURLOPT_TCP_KEEPALIVE, 1L);
  set(CURLOPT_OPENSOCKETFUNCTION, &onOpenSocket);
  set(CURLOPT_OPENSOCKETDATA, static_cast<void*>(&ex));
  set(CURLOPT_CLOSESOCKETFUNCTION, &onCloseSocket);
  set(CURLOPT_PREREQFUNCTION, &onPrereq);
  set(CURLOPT_PREREQDATA, static_cast<void*>(&ex));
  set(CURLOPT_VERBOSE, 1L);
  set(CURLOPT_DEBUGFUNCTION, &onDebug);
  set(CURLOPT_DEBUGDATA, static_cast<void*>(&ex));
  if (lists.resolve) set(CURLOPT_RESOLVE, lists.resolve);
  if (!err) err = setHeaders(easy, req, lists.headers);

  const std::string& m = req.method;
  if (m == "HEAD") {
    set(CURLOPT_NOBODY, 1L);
  } else if (mode == BodyMode::kNone && m != "POST" && m != "PUT" && m != "PATCH") {
    set(CURLOPT_HTTPGET, 1L);
    if (m != "GET") set(CURLOPT_CUSTOMREQUEST, m.c_str());
  } else {
    set(CURLOPT_POST, 1L);
    if (m != "POST") set(CURLOPT_CUSTOMREQUEST, m.c_str());
    if (mode == BodyMode::kStreamed) {
      set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(declared));
      easy.OnRead([&ex](std::span<char> buf) { return onRead(ex, buf); });
    } else {
      set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
      set(CURLOPT_POSTFIELDS, body.data());
    }
  }
  easy.OnHeader([&ex](std::string_view line) { return onHeader(ex, line); });
  // The transfer's end reaches the relay from the driver's strand, in the
  // same turn as the last of the body: the relay can send END right after
  // it, without waiting for the performing task to run first.
  easy.OnTurn([&ex] {
    std::lock_guard lock(ex.mu);
    ex.notify();
  });
  easy.OnDone([&ex](const base::Error& result) {
    std::lock_guard lock(ex.mu);
    // A request stopped before it was sent is made again on a new connection.
    if (ex.stale && curl::CodeOf(result) == CURLE_ABORTED_BY_CALLBACK) return;
    settleLocked(ex, result);
  });
  easy.OnWrite([&ex](std::string_view piece) { return onWrite(ex, piece); });
  return err;
}

loop::Task<void> serve(std::shared_ptr<Client> client, base::Context ctx, std::shared_ptr<link::Stream> stream) {
  const LogFunc& log = client->opts.logf;
  auto reservation = stream->ReserveAllocation(kHeadReservation, false);
  if (!reservation) {
    (void)stream->Reset(link::kSharedBudgetReason);
    co_return;
  }
  struct Release {
    std::shared_ptr<link::Reservation> r;
    ~Release() { r->Release(); }
  } release{reservation};

  const bool credentialed = Credentialed(stream->OpenPayload());
  if (stream->Accept()) co_return;

  auto head = co_await ReadHead([s = stream.get()](std::span<std::uint8_t> buf) { return s->AsyncRead(buf); });
  reservation->Release();
  if (!head.ok()) {
    resetRead(*stream, head.error());
    co_return;
  }
  auto req = BuildRequest(head->url, head->method, head->headers);
  if (!req.ok()) {
    (void)stream->Reset("EPROTO: " + req.error().Text());
    co_return;
  }
  if (credentialed && !HTTPS443(req->url)) {
    (void)stream->Reset("EACCES: credentialed requests go only to https on port 443");
    co_return;
  }
  auto errText = [&](const base::Error& err) { return credentialed ? Scrub(err, req->url) : err.Text(); };
  const std::string subject = fmt::format("{} {}://{}", req->method, req->url.Scheme(), req->url.HostPort());

  auto [reqCtx, cancel] = base::WithCancel(ctx);
  Exchange ex;
  ex.dialer = &client->opts.dialer;
  ex.driver = client->driver.get();
  ex.plain = req->url.Scheme() == "http";

  // The request body.
  BodyMode mode = BodyMode::kNone;
  std::string body;
  std::int64_t declared = -1;
  if (req->method != "GET" && req->method != "HEAD") {
    auto pre = co_await prebuffer(*stream, kBufferedBody);
    if (!pre.ok()) {
      resetRead(*stream, pre.error());
      co_return;
    }
    if (pre->ended) {
      body = std::move(pre->bytes);
      mode = body.empty() ? BodyMode::kNone : BodyMode::kBuffered;
    } else {
      mode = BodyMode::kStreamed;
      declared = DeclaredLength(head->headers);
      ex.upSize = pre->bytes.size();
      ex.up.emplace_back(pre->bytes.begin(), pre->bytes.end());
    }
  }
  // Once the page's body has been read to its end (or was never there).
  bool drainedBefore = mode != BodyMode::kStreamed && req->method != "GET" && req->method != "HEAD";

  auto fail = [&](base::Error err) {
    if (ctx.Done()) return;  // the stream ended first: nobody to tell
    std::string code(tcp::Errno(err));
    std::string text = errText(err);
    log(fmt::format("http {}: {}: {}", subject, code, text));
    (void)stream->Reset(code + ": fetch failed: " + text);
  };

  // Names are resolved here and pinned, so the client never resolves.
  Slists lists;
  const uint16_t port = req->url.PortNumber().value_or(url::DefaultPort(req->url.Scheme()).value_or(80));
  std::vector<policy::Addr> targets;
  if (req->url.HostKind() == url::HostType::kDomain) {
    std::string host(req->url.Hostname());
    auto addrs = co_await resolve(reqCtx, client->opts.dialer, host);
    if (!addrs.ok()) {
      fail(addrs.error());
      co_return;
    }
    std::string entry = fmt::format("{}:{}:", host, port);
    for (size_t i = 0; i < addrs->size(); ++i) {
      const auto& a = (*addrs)[i];
      if (i > 0) entry += ',';
      entry += a.Is6() ? "[" + a.String() + "]" : a.String();
    }
    lists.resolve = curl_slist_append(nullptr, entry.c_str());
    targets = std::move(*addrs);
  } else {
    std::string_view literal = req->url.Hostname();
    if (literal.size() >= 2 && literal.front() == '[') literal = literal.substr(1, literal.size() - 2);
    if (auto addr = policy::Addr::Parse(literal)) targets.push_back(*addr);
  }
  for (auto& a : targets) {
    if (a.Is4In6()) a = a.Unmap();
  }
  // A connect to this machine may have to wait for the scan of running
  // browsers, which curl's socket callback cannot do: wait here instead.
  const policy::Policy& pol = client->opts.dialer.policy;
  if (pol.hasLiveScan()) {
    for (const auto& a : targets) {
      // The scan's answer is usually at hand; only a check that must wait
      // for a listing waits.
      std::optional<base::Error> settled = pol.CheckStreamNow(a, port);
      if (!settled) {
        auto check = pol.AsyncCheckStream(a, port);
        settled = co_await std::move(check);
      }
      if (base::Error denied = std::move(*settled)) {
        ex.denial = base::Wrapf(std::move(denied), "dial tcp {}", policy::AddrPort(a, port).String());
        continue;
      }
      ex.prejudged.emplace_back(a, port);
    }
    if (ex.prejudged.empty() && ex.denial) {
      fail(ex.denial);
      co_return;
    }
    ex.denial = {};
  }

  curl::Easy easy;
  if (!easy.Valid()) {
    fail(base::Error::New("curl: no easy handle"));
    co_return;
  }
  if (base::Error err = configure(easy, *client, *req, ex, mode, body, declared, lists)) {
    fail(err);
    co_return;
  }

  auto transfer = [&]() -> loop::Task<void> {
    base::Error err = co_await client->driver->Perform(reqCtx, easy);
    bool stale;
    {
      std::lock_guard lock(ex.mu);
      stale = ex.stale;
      ex.stale = false;
    }
    if (stale && curl::CodeOf(err) == CURLE_ABORTED_BY_CALLBACK) {
      // Nothing was sent; the retry cannot be stopped the same way.
      ex.plain = false;
      err = easy.Set(CURLOPT_FRESH_CONNECT, 1L);
      if (!err) err = co_await client->driver->Perform(reqCtx, easy);
    }
    // Settled already unless the retry never started.
    std::lock_guard lock(ex.mu);
    settleLocked(ex, err);
  };

  auto relay = [&]() -> loop::Task<void> {
    auto ready = co_await loop::WaitReady<bool>(ex.mu, ex.waiters, ctx.StopToken(), [&]() -> std::optional<bool> {
      if (ex.headDone) return true;
      if (ex.finished || ctx.Done()) return false;
      return std::nullopt;
    });
    if (!ready || !*ready) {
      base::Error err;
      {
        std::lock_guard lock(ex.mu);
        err = ex.result;
      }
      if (!err) err = base::Error::New("no response");
      fail(err);
      cancel.Cancel();
      co_return;
    }
    int status;
    std::string statusLine;
    std::vector<Pair> fields;
    {
      std::lock_guard lock(ex.mu);
      status = ex.status;
      statusLine = ex.statusLine;
      fields = ex.fields;
    }
    log(fmt::format("http {}: {}", subject, status));
    std::vector<Pair> pairs = HeaderList(fields);
    if (DecodedPartial(status, pairs)) {
      (void)stream->Reset("EPROTO: upstream answered a range request with an encoded partial body");
      cancel.Cancel();
      co_return;
    }
    PassedHeaders passed = ResponseHeaders(head->method, status, pairs);
    auto frame = EncodeHead({.status = status,
                             .statusText = StatusText(statusLine, status),
                             .headers = std::move(passed.pairs),
                             .url = head->url});
    if (!frame.ok()) {
      (void)stream->Reset("EPROTO: " + frame.error().Text());
      cancel.Cancel();
      co_return;
    }
    // The head goes out with the first of the body when that is at hand,
    // so that a small answer is one DATA frame followed by END.
    const std::span<const std::uint8_t> headBytes(reinterpret_cast<const std::uint8_t*>(frame->data()), frame->size());
    bool headSent = false;
    if (HasBody(head->method, status)) {
      Received src(ex, easy);
      // The decoders' windows are the page's doing: they count against the
      // link's budget like the head's buffer.
      DecodeChain chain(&src, passed.codings, stream->HoldBytes());
      std::vector<std::uint8_t> buf;
      while (true) {
        // The copy buffer is held only while there are bytes to copy: a
        // response the server is slow to send (a long poll, an event
        // stream) would otherwise hold it for its whole life.
        if (buf.empty()) buf.resize(kCopyBuffer);
        link::IOResult r = chain.Read(buf);
        if (r.n > 0) {
          std::span<const std::uint8_t> got(buf.data(), r.n);
          link::IOResult wr;
          if (headSent) {
            wr = co_await stream->AsyncWrite(got);
          } else {
            headSent = true;
            // A small answer that fits the window goes out without this
            // task waiting, so END can follow it at once.
            std::vector<std::uint8_t> whole;
            if (headBytes.size() + got.size() <= kCopyBuffer) {
              whole.reserve(headBytes.size() + got.size());
              whole.insert(whole.end(), headBytes.begin(), headBytes.end());
              whole.insert(whole.end(), got.begin(), got.end());
            }
            base::Result<bool> sent = whole.empty() ? base::Result<bool>(false) : stream->TryWrite(whole);
            if (!sent.ok()) {
              wr.err = sent.error();
            } else if (!*sent) {
              wr = co_await stream->AsyncWrite(headBytes, got);
            }
          }
          if (wr.err) {
            cancel.Cancel();
            co_return;
          }
          continue;
        }
        // Whatever comes next, the page has the head first: while the body
        // is on its way, at its end, and before a failure.
        if (!headSent) {
          headSent = true;
          link::IOResult w = co_await stream->AsyncWrite(headBytes);
          if (w.err) {
            cancel.Cancel();
            co_return;
          }
        }
        if (base::Is(r.err, ErrWouldBlock)) {
          std::vector<std::uint8_t>().swap(buf);
          auto more = co_await loop::WaitReady<bool>(ex.mu, ex.waiters, ctx.StopToken(), [&]() -> std::optional<bool> {
            if (ex.raw.Size() > 0 || ex.raw.Finished()) return true;
            if (ctx.Done()) return false;
            return std::nullopt;
          });
          if (!more || !*more) {
            cancel.Cancel();
            co_return;
          }
          continue;
        }
        if (base::Is(r.err, base::ErrEOF)) break;
        if (base::Is(r.err, ErrDecoderBudget)) {
          (void)stream->Reset(link::kSharedBudgetReason);
        } else if (!ctx.Done()) {
          (void)stream->Reset("ECONNRESET: " + errText(r.err));
        }
        cancel.Cancel();
        co_return;
      }
    }
    if (!headSent) {
      link::IOResult w = co_await stream->AsyncWrite(headBytes);
      if (w.err) {
        cancel.Cancel();
        co_return;
      }
    }
    (void)stream->CloseWrite();
  };

  // Reads the page's side to its end: into the client while it takes a
  // streamed body, discarded after that (and for bodiless requests).
  auto pump = [&]() -> loop::Task<void> {
    if (drainedBefore) co_return;
    std::vector<std::uint8_t> buf(kCopyBuffer);
    while (true) {
      bool feeding = false;
      if (mode == BodyMode::kStreamed) {
        auto room = co_await loop::WaitReady<bool>(ex.mu, ex.waiters, ctx.StopToken(), [&]() -> std::optional<bool> {
          if (ex.finished) return false;
          if (ex.upSize < kMaxUpload) return true;
          if (ctx.Done()) return false;
          return std::nullopt;
        });
        feeding = room && *room;
      }
      link::IOResult r = co_await stream->AsyncRead(buf);
      bool resume = false;
      {
        std::lock_guard lock(ex.mu);
        if (feeding && !ex.finished && !ex.upEnded) {
          if (r.n > 0) {
            ex.up.emplace_back(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(r.n));
            ex.upSize += r.n;
          }
          if (r.err) ex.upEnded = true;  // curl sees a short body if it was not the END
          if (ex.readPaused) {
            ex.readPaused = false;
            resume = true;
          }
        }
      }
      if (resume) easy.Resume();
      if (r.err) co_return;
    }
  };

  co_await (transfer() && relay() && pump());
}

}  // namespace

bool Credentialed(std::string_view openPayload) {
  auto doc = json::Parse(std::string(openPayload), {.allowDuplicateKeys = true});
  if (!doc.ok() || !doc->root().IsObject()) return true;
  const json::Value* v = doc->root().Find("credentialed");
  if (v == nullptr) return false;
  return !(v->IsNull() || (v->IsBool() && !v->GetBool()));
}

bool HTTPS443(const url::Url& u) { return u.Scheme() == "https" && (u.Port().empty() || u.Port() == "443"); }

std::string Scrub(const base::Error& err, const url::Url& u) {
  std::string text = err.Text();
  std::string path(u.Pathname());
  std::string query(u.Query().value_or(""));
  std::string requestURI = path + (u.Query() ? "?" + query : "");
  for (const std::string& part : {u.Href(), u.Href(true), requestURI, query, path}) {
    if (part.size() <= 1) continue;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at)) text.erase(at, part.size());
  }
  return text.empty() ? "request failed" : text;
}

link::Handler NewHandler(Options opts) {
  if (!opts.logf) opts.logf = [](const std::string&) {};
  auto client = std::make_shared<Client>();
  client->opts = std::move(opts);
  client->driver = std::make_shared<curl::Driver>(
      loop::Default().GetExecutor(),
      curl::Driver::Limits{.maxTransfers = kMaxTransfers, .maxConnects = kIdleConnections});
  // The request's connection comes from the share of descriptors.
  return link::HoldingDescriptors([client](base::Context ctx, std::shared_ptr<link::Stream> stream) {
    return serve(client, std::move(ctx), std::move(stream));
  });
}

void RegisterOptions(node::Node& node, Options opts) {
  node.Handle("http", "http", NewHandler(std::move(opts)));
  node.Advertise("credentialed");
}

void Register(node::Node& node) { RegisterOptions(node, Options{.dialer = node.Dialer(), .logf = node.config().Logf}); }

}  // namespace zelk::caps::http
