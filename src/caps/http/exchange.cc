#include "caps/http/exchange.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string_view>
#include <utility>

#include "caps/http/sockets.h"

namespace zelk::caps::http {
namespace {

// Response bytes held while the page is slower than the network; the
// transfer pauses above this. All the open transfers of one client share
// kMaxQueuedTotal, so a page holding many responses unread cannot hold
// kMaxQueued for each of them.
constexpr std::size_t kMaxQueued = 256 << 10;
constexpr std::size_t kMinQueued = 16 << 10;
constexpr std::size_t kMaxQueuedTotal = 64 << 20;
constexpr long kIdleSeconds = 90;
constexpr long kConnectTimeoutMs = 30000;

const base::Error ErrLongerBody = base::Error::New("response body longer than its declared length");
const base::Error ErrLongHeaderLine = base::Error::New("the response head has a line longer than 100 KiB");

std::string_view trimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

bool onHeader(Exchange& ex, std::string_view line) {
  base::MutexLock lock(ex.mu);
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

// How much one response may queue now.
std::size_t queueLimit(const Exchange& ex) {
  std::size_t running = ex.driver ? std::max<std::size_t>(ex.driver->Running(), 1) : 1;
  return std::clamp(kMaxQueuedTotal / running, kMinQueued, kMaxQueued);
}

curl::Take onWrite(Exchange& ex, std::string_view piece) {
  base::MutexLock lock(ex.mu);
  if (ex.raw.Size() >= queueLimit(ex)) {
    ex.writePaused = true;
    return curl::Take::kPause;
  }
  ex.raw.Push({reinterpret_cast<const std::uint8_t*>(piece.data()), piece.size()});
  return curl::Take::kAll;
}

curl::Given onRead(Exchange& ex, std::span<char> buf) {
  base::MutexLock lock(ex.mu);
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
    base::MutexLock lock(ex->mu);
    ex->excess = true;
  }
  return 0;
}

int onCloseSocket(void*, curl_socket_t fd) {
  Sockets().Closing(fd);
  return ::close(fd);
}

// A connection's ends as curl names them: addresses as text, which the
// index reads in its own form; an end curl cannot name stays invalid, and
// finds nothing.
Ends connEnds(const char* localIP, int localPort, const char* peerIP, int peerPort) {
  auto end = [](const char* ip, int port) {
    auto addr = ip ? policy::Addr::Parse(ip) : std::nullopt;
    if (!addr || port <= 0 || port > 0xffff) return policy::AddrPort();
    return policy::AddrPort(*addr, static_cast<std::uint16_t>(port));
  };
  return Ends{end(localIP, localPort), end(peerIP, peerPort)};
}

// Runs on the connection a request is about to be sent on. An HTTP/1
// connection that has bytes waiting before the request went out holds the
// tail of an earlier response that was longer than it said (or the
// server's close): its next "response" would be that garbage. The request
// is stopped before anything is sent and made again on a new connection.
// Every connection's first request is the one that opened it, which tells
// the index its ends here, before any later request looks it up.
int onPrereq(void* userp, char* peerIP, char* localIP, int peerPort, int localPort) {
  auto* ex = static_cast<Exchange*>(userp);
  std::vector<int> opened;
  bool plain;
  {
    base::MutexLock lock(ex->mu);
    opened = ex->opened;
    plain = ex->plain;
  }
  Sockets().Learn(opened);
  if (!plain) return CURL_PREREQFUNC_OK;
  for (int fd : Sockets().Between(connEnds(localIP, localPort, peerIP, peerPort))) {
    char b;
    ssize_t n = ::recv(fd, &b, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n >= 0) {
      base::MutexLock lock(ex->mu);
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
    base::MutexLock lock(ex->mu);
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
  Sockets().Opened(fd);
  base::MutexLock lock(ex->mu);
  ++ex->sockets;
  ex->opened.push_back(fd);
  return fd;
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

}  // namespace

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

link::IOResult Received::Read(std::span<std::uint8_t> out) {
  bool resume = false;
  link::IOResult r;
  {
    base::MutexLock lock(ex_.mu);
    r = ex_.raw.Read(out);
    if (ex_.writePaused && ex_.raw.Size() < queueLimit(ex_) / 2) {
      ex_.writePaused = false;
      resume = true;
    }
  }
  if (resume) easy_.Resume();
  return r;
}

base::Error configure(curl::Easy& easy, const Options& opts, const Request& req, Exchange& ex, BodyMode mode,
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
  if (!opts.rootCAs.empty()) {
    curl_blob blob{const_cast<char*>(opts.rootCAs.data()), opts.rootCAs.size(), CURL_BLOB_COPY};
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
    base::MutexLock lock(ex.mu);
    ex.notify();
  });
  easy.OnDone([&ex](const base::Error& result) {
    base::MutexLock lock(ex.mu);
    // A request stopped before it was sent is made again on a new connection.
    if (ex.stale && curl::CodeOf(result) == CURLE_ABORTED_BY_CALLBACK) return;
    settleLocked(ex, result);
  });
  easy.OnWrite([&ex](std::string_view piece) { return onWrite(ex, piece); });
  return err;
}

}  // namespace zelk::caps::http
