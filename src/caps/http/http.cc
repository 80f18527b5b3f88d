#include "caps/http/http.h"

#include <fmt/format.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "caps/http/decode.h"
#include "caps/http/exchange.h"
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
// Transfers of one client at a time; more are refused, not queued. A page
// holds a request open per long poll or event stream, so the bound is well
// above what it needs at once; an open transfer costs about 100 KiB, plus
// its share of the queued-bytes budget (exchange.cc) while the page does
// not read.
constexpr std::size_t kMaxTransfers = 1024;
constexpr long kIdleConnections = 100;

struct Client {
  Options opts;
  std::shared_ptr<curl::Driver> driver;
};

// How a step that cannot go on ends the stream, as its error: a reset whose
// reason is the error's text, or nothing at all for ErrQuiet (the stream
// has ended already, or its failure is not the page's to hear).
const base::Error ErrQuiet = base::Error::New("http: the stream ends without a reset");

base::Error resetWith(std::string reason) { return base::Error::New(std::move(reason)); }

void end(link::Stream& s, const base::Error& ending) {
  if (!ending || base::Is(ending, ErrQuiet)) return;
  (void)s.Reset(ending.Text());
}

// A failed read of the page's side: a protocol fault is the page's to hear,
// anything else (a reset, the link's end) means the stream is gone.
base::Error readFailure(const base::Error& err) {
  if (IsProtoError(err)) return resetWith("EPROTO: " + err.Text());
  return ErrQuiet;
}

// The page's request once its head has passed the rules.
struct Asked {
  RequestHead head;  // as the page sent it: its method and "url" go back in the answer
  Request req;       // as it goes out
  bool credentialed = false;
};

// The request head and its rules: the head's share of the link's budget,
// OPENED, the head, the request it makes, the credentialed rule.
loop::Task<base::Result<Asked>> readRequest(std::shared_ptr<link::Stream> stream) {
  auto reservation = stream->ReserveAllocation(kHeadReservation, false);
  if (!reservation) co_return resetWith(std::string(link::kSharedBudgetReason));
  struct Release {
    std::shared_ptr<link::Reservation> r;
    ~Release() { r->Release(); }
  } release{reservation};

  const bool credentialed = Credentialed(stream->OpenPayload());
  if (stream->Accept()) co_return ErrQuiet;

  auto head = co_await ReadHead([s = stream.get()](std::span<std::uint8_t> buf) { return s->AsyncRead(buf); });
  reservation->Release();
  if (!head.ok()) co_return readFailure(head.error());
  auto req = BuildRequest(head->url, head->method, head->headers);
  if (!req.ok()) co_return resetWith("EPROTO: " + req.error().Text());
  if (credentialed && !HTTPS443(req->url)) {
    co_return resetWith("EACCES: credentialed requests go only to https on port 443");
  }
  co_return Asked{.head = std::move(*head), .req = std::move(*req), .credentialed = credentialed};
}

// What the steps after the head share, from the request's start to the
// stream's end. Lives in serve's frame, which outlives every step; the easy
// handle goes first, before what its callbacks and options point at.
struct Serving {
  Serving(std::shared_ptr<Client> c, base::Context streamCtx, std::shared_ptr<link::Stream> s, Asked a)
      : client(std::move(c)), stream(std::move(s)), ctx(std::move(streamCtx)), asked(std::move(a)) {
    auto child = base::WithCancel(ctx);
    reqCtx = std::move(child.first);
    cancel = std::move(child.second);
    subject = fmt::format("{} {}://{}", asked.req.method, asked.req.url.Scheme(), asked.req.url.HostPort());
    ex.dialer = &client->opts.dialer;
    ex.driver = client->driver.get();
    base::MutexLock lock(ex.mu);
    ex.plain = asked.req.url.Scheme() == "http";
  }
  Serving(const Serving&) = delete;
  Serving& operator=(const Serving&) = delete;

  std::shared_ptr<Client> client;
  std::shared_ptr<link::Stream> stream;
  base::Context ctx;  // the stream's
  Asked asked;
  // The request's: cancelled when a step gives up, and when serve ends.
  base::Context reqCtx;
  base::Canceler cancel;
  // "GET https://host:port" for the log; never the path or the query.
  std::string subject;
  Exchange ex;

  // The request body.
  BodyMode mode = BodyMode::kNone;
  std::string body;
  std::int64_t declared = -1;
  // Whether the page's side has been read to its end already: a body it
  // ended within kBufferedBody.
  bool drained = false;

  Slists lists;
  curl::Easy easy;
};

// An error's text as the page and the log may see it: without the URL for
// a credentialed stream.
std::string errText(const Serving& sv, const base::Error& err) {
  return sv.asked.credentialed ? Scrub(err, sv.asked.req.url) : err.Text();
}

// A request that failed: logged and ended with its code, unless the stream
// ended first and there is nobody to tell.
base::Error fetchFailure(const Serving& sv, const base::Error& err) {
  if (sv.ctx.Done()) return ErrQuiet;
  std::string code(tcp::Errno(err));
  std::string text = errText(sv, err);
  sv.client->opts.logf(fmt::format("http {}: {}: {}", sv.subject, code, text));
  return resetWith(code + ": fetch failed: " + text);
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

// The request body: none for GET and HEAD (the page's is read and
// discarded); what the page sent when it ended within kBufferedBody, with
// its exact length; streamed with the declared length beyond that.
loop::Task<base::Error> attachBody(Serving& sv) {
  const std::string& m = sv.asked.req.method;
  if (m == "GET" || m == "HEAD") co_return base::Error();
  auto pre = co_await prebuffer(*sv.stream, kBufferedBody);
  if (!pre.ok()) co_return readFailure(pre.error());
  if (pre->ended) {
    sv.body = std::move(pre->bytes);
    sv.mode = sv.body.empty() ? BodyMode::kNone : BodyMode::kBuffered;
    sv.drained = true;
  } else {
    sv.mode = BodyMode::kStreamed;
    sv.declared = DeclaredLength(sv.asked.head.headers);
    base::MutexLock lock(sv.ex.mu);
    sv.ex.upSize = pre->bytes.size();
    sv.ex.up.emplace_back(pre->bytes.begin(), pre->bytes.end());
  }
  co_return base::Error();
}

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

// The addresses the request may connect to. A name is resolved here and
// pinned for the client, which never resolves.
loop::Task<base::Result<std::vector<policy::Addr>>> pinTargets(Serving& sv, std::uint16_t port) {
  const url::Url& u = sv.asked.req.url;
  std::vector<policy::Addr> targets;
  if (u.HostKind() == url::HostType::kDomain) {
    std::string host(u.Hostname());
    auto addrs = co_await resolve(sv.reqCtx, sv.client->opts.dialer, host);
    if (!addrs.ok()) co_return addrs.error();
    std::string entry = fmt::format("{}:{}:", host, port);
    for (size_t i = 0; i < addrs->size(); ++i) {
      const auto& a = (*addrs)[i];
      if (i > 0) entry += ',';
      entry += a.Is6() ? "[" + a.String() + "]" : a.String();
    }
    sv.lists.resolve = curl_slist_append(nullptr, entry.c_str());
    targets = std::move(*addrs);
  } else {
    std::string_view literal = u.Hostname();
    if (literal.size() >= 2 && literal.front() == '[') literal = literal.substr(1, literal.size() - 2);
    if (auto addr = policy::Addr::Parse(literal)) targets.push_back(*addr);
  }
  for (auto& a : targets) {
    if (a.Is4In6()) a = a.Unmap();
  }
  co_return targets;
}

// A connect to this machine may have to wait for the scan of running
// browsers, which curl's socket callback cannot do: the targets are judged
// here instead, and the callback judges those that passed by the rules
// alone. The denial when none passes.
loop::Task<base::Error> prejudge(Serving& sv, std::vector<policy::Addr> targets, std::uint16_t port) {
  const policy::Policy& pol = sv.client->opts.dialer.policy;
  if (!pol.hasLiveScan()) co_return base::Error();
  base::Error denial;
  for (const auto& a : targets) {
    // The scan's answer is usually at hand; only a check that must wait
    // for a listing waits.
    std::optional<base::Error> settled = pol.CheckStreamNow(a, port);
    if (!settled) settled = co_await pol.AsyncCheckStream(a, port);
    if (base::Error denied = std::move(*settled)) {
      denial = base::Wrapf(std::move(denied), "dial tcp {}", policy::AddrPort(a, port).String());
      continue;
    }
    sv.ex.prejudged.emplace_back(a, port);
  }
  if (sv.ex.prejudged.empty() && denial) co_return denial;
  co_return base::Error();
}

// Connecting: the addresses pinned and judged, the easy handle set up.
// A failure is the request's (fetchFailure).
loop::Task<base::Error> connect(Serving& sv) {
  const url::Url& u = sv.asked.req.url;
  const std::uint16_t port = u.PortNumber().value_or(url::DefaultPort(u.Scheme()).value_or(80));
  auto targets = co_await pinTargets(sv, port);
  if (!targets.ok()) co_return targets.error();
  if (base::Error denied = co_await prejudge(sv, std::move(*targets), port)) co_return denied;
  if (!sv.easy.Valid()) co_return base::Error::New("curl: no easy handle");
  co_return configure(sv.easy, sv.client->opts, sv.asked.req, sv.ex, sv.mode, sv.body, sv.declared, sv.lists);
}

// Runs the transfer to its end, once more on a new connection when the
// kept one held bytes nobody asked for.
loop::Task<void> transfer(Serving& sv) {
  base::Error err = co_await sv.client->driver->Perform(sv.reqCtx, sv.easy);
  bool stale;
  {
    base::MutexLock lock(sv.ex.mu);
    stale = sv.ex.stale;
    sv.ex.stale = false;
  }
  if (stale && curl::CodeOf(err) == CURLE_ABORTED_BY_CALLBACK) {
    // Nothing was sent; the retry cannot be stopped the same way.
    {
      base::MutexLock lock(sv.ex.mu);
      sv.ex.plain = false;
    }
    err = sv.easy.Set(CURLOPT_FRESH_CONNECT, 1L);
    if (!err) err = co_await sv.client->driver->Perform(sv.reqCtx, sv.easy);
  }
  // Settled already unless the retry never started.
  base::MutexLock lock(sv.ex.mu);
  settleLocked(sv.ex, err);
}

// The response head as curl heard it.
struct Answered {
  int status = 0;
  std::string statusLine;
  std::vector<Pair> fields;
};

// Waits for the response head; the request's failure when none comes.
loop::Task<base::Result<Answered>> responseHead(Serving& sv) {
  Exchange& ex = sv.ex;
  auto ready = co_await loop::WaitReady<bool>(ex.mu, &ex.waiters, sv.ctx.StopToken(), [&]() -> std::optional<bool> {
    ex.mu.AssertHeld();  // the wait calls this with mu taken
    if (ex.headDone) return true;
    if (ex.finished || sv.ctx.Done()) return false;
    return std::nullopt;
  });
  Answered a;
  base::Error err;
  {
    base::MutexLock lock(ex.mu);
    if (ready && *ready) {
      a.status = ex.status;
      a.statusLine = ex.statusLine;
      a.fields = ex.fields;
    } else {
      err = ex.result;
    }
  }
  if (ready && *ready) co_return a;
  if (!err) err = base::Error::New("no response");
  co_return fetchFailure(sv, err);
}

// The head frame for the page and the codings to undo.
struct Framed {
  std::string frame;
  std::vector<std::string> codings;
};
base::Result<Framed> frameHead(const Asked& asked, const Answered& a) {
  std::vector<Pair> pairs = HeaderList(a.fields);
  if (DecodedPartial(a.status, pairs)) {
    return resetWith("EPROTO: upstream answered a range request with an encoded partial body");
  }
  PassedHeaders passed = ResponseHeaders(asked.head.method, a.status, pairs);
  auto frame = EncodeHead({.status = a.status,
                           .statusText = StatusText(a.statusLine, a.status),
                           .headers = std::move(passed.pairs),
                           .url = asked.head.url});
  if (!frame.ok()) return resetWith("EPROTO: " + frame.error().Text());
  return Framed{.frame = std::move(*frame), .codings = std::move(passed.codings)};
}

// The head with the first of the body. A small answer that fits the window
// goes out without this task waiting, so that END can follow it at once:
// one DATA frame, then END.
loop::Task<base::Error> writeFirst(link::Stream& s, std::span<const std::uint8_t> head,
                                   std::span<const std::uint8_t> got) {
  std::vector<std::uint8_t> whole;
  if (head.size() + got.size() <= kCopyBuffer) {
    whole.reserve(head.size() + got.size());
    whole.insert(whole.end(), head.begin(), head.end());
    whole.insert(whole.end(), got.begin(), got.end());
  }
  base::Result<bool> sent = whole.empty() ? base::Result<bool>(false) : s.TryWrite(whole);
  if (!sent.ok()) co_return sent.error();
  if (*sent) co_return base::Error();
  link::IOResult wr = co_await s.AsyncWrite(head, got);
  co_return wr.err;
}

// The head frame, then the body, decoded, under the stream's credit. The
// head goes out with the first of the body when that is at hand; whatever
// comes next, the page has the head first: while the body is on its way,
// at its end, and before a failure.
loop::Task<base::Error> relayBody(Serving& sv, std::string frame, std::vector<std::string> codings) {
  link::Stream& s = *sv.stream;
  const std::span<const std::uint8_t> head(reinterpret_cast<const std::uint8_t*>(frame.data()), frame.size());
  bool headSent = false;
  Received src(sv.ex, sv.easy);
  // The decoders' windows are the page's doing: they count against the
  // link's budget like the head's buffer.
  DecodeChain chain(&src, codings, s.HoldBytes());
  std::vector<std::uint8_t> buf;
  while (true) {
    // The copy buffer is held only while there are bytes to copy: a
    // response the server is slow to send (a long poll, an event stream)
    // would otherwise hold it for its whole life.
    if (buf.empty()) buf.resize(kCopyBuffer);
    link::IOResult r = chain.Read(buf);
    if (r.n > 0) {
      std::span<const std::uint8_t> got(buf.data(), r.n);
      base::Error err;
      if (headSent) {
        link::IOResult wr = co_await s.AsyncWrite(got);
        err = wr.err;
      } else {
        headSent = true;
        err = co_await writeFirst(s, head, got);
      }
      if (err) co_return ErrQuiet;
      continue;
    }
    if (!headSent) {
      headSent = true;
      link::IOResult w = co_await s.AsyncWrite(head);
      if (w.err) co_return ErrQuiet;
    }
    if (base::Is(r.err, ErrWouldBlock)) {
      std::vector<std::uint8_t>().swap(buf);
      Exchange& ex = sv.ex;
      auto more = co_await loop::WaitReady<bool>(ex.mu, &ex.waiters, sv.ctx.StopToken(), [&]() -> std::optional<bool> {
        ex.mu.AssertHeld();  // the wait calls this with mu taken
        if (ex.raw.Size() > 0 || ex.raw.Finished()) return true;
        if (sv.ctx.Done()) return false;
        return std::nullopt;
      });
      if (!more || !*more) co_return ErrQuiet;
      continue;
    }
    if (base::Is(r.err, base::ErrEOF)) co_return base::Error();
    if (base::Is(r.err, ErrDecoderBudget)) co_return resetWith(std::string(link::kSharedBudgetReason));
    if (sv.ctx.Done()) co_return ErrQuiet;
    co_return resetWith("ECONNRESET: " + errText(sv, r.err));
  }
}

// The response head and content decoding: the head frame, the body when
// the answer has one, END.
loop::Task<base::Error> respond(Serving& sv) {
  auto answered = co_await responseHead(sv);
  if (!answered.ok()) co_return answered.error();
  sv.client->opts.logf(fmt::format("http {}: {}", sv.subject, answered->status));
  auto framed = frameHead(sv.asked, *answered);
  if (!framed.ok()) co_return framed.error();
  if (HasBody(sv.asked.head.method, answered->status)) {
    if (base::Error err = co_await relayBody(sv, std::move(framed->frame), std::move(framed->codings))) co_return err;
  } else {
    const std::span<const std::uint8_t> head(reinterpret_cast<const std::uint8_t*>(framed->frame.data()),
                                             framed->frame.size());
    link::IOResult w = co_await sv.stream->AsyncWrite(head);
    if (w.err) co_return ErrQuiet;
  }
  (void)sv.stream->CloseWrite();
  co_return base::Error();
}

// The response to the page; a failure ends the stream and the request.
loop::Task<void> relay(Serving& sv) {
  base::Error ending = co_await respond(sv);
  if (!ending) co_return;
  end(*sv.stream, ending);
  sv.cancel.Cancel();
}

// Hands what the page sent to the client while it takes a streamed body;
// whether a paused read of it must be resumed.
bool feedUpload(Exchange& ex, bool feeding, std::span<const std::uint8_t> got, const base::Error& err) {
  base::MutexLock lock(ex.mu);
  if (!feeding || ex.finished || ex.upEnded) return false;
  if (!got.empty()) {
    ex.up.emplace_back(got.begin(), got.end());
    ex.upSize += got.size();
  }
  if (err) ex.upEnded = true;  // curl sees a short body if it was not the END
  if (!ex.readPaused) return false;
  ex.readPaused = false;
  return true;
}

// Reads the page's side to its end: into the client while it takes a
// streamed body, discarded after that (and for bodiless requests).
loop::Task<void> pump(Serving& sv) {
  if (sv.drained) co_return;
  std::vector<std::uint8_t> buf(kCopyBuffer);
  while (true) {
    bool feeding = false;
    if (sv.mode == BodyMode::kStreamed) {
      Exchange& ex = sv.ex;
      auto room = co_await loop::WaitReady<bool>(ex.mu, &ex.waiters, sv.ctx.StopToken(), [&]() -> std::optional<bool> {
        ex.mu.AssertHeld();  // the wait calls this with mu taken
        if (ex.finished) return false;
        if (ex.upSize < kMaxUpload) return true;
        if (sv.ctx.Done()) return false;
        return std::nullopt;
      });
      feeding = room && *room;
    }
    link::IOResult r = co_await sv.stream->AsyncRead(buf);
    std::span<const std::uint8_t> got(buf.data(), r.n);
    if (feedUpload(sv.ex, feeding, got, r.err)) sv.easy.Resume();
    if (r.err) co_return;
  }
}

// Serving a stream: the request head and its rules, the request body,
// connecting, and then at once the transfer, the response to the page and
// the page's side read to its end. The request is cancelled when the stream
// ends, and when serve does.
loop::Task<void> serve(std::shared_ptr<Client> client, base::Context ctx, std::shared_ptr<link::Stream> stream) {
  auto asked = co_await readRequest(stream);
  if (!asked.ok()) {
    end(*stream, asked.error());
    co_return;
  }
  Serving sv(std::move(client), std::move(ctx), stream, std::move(*asked));
  if (base::Error ending = co_await attachBody(sv)) {
    end(*stream, ending);
    co_return;
  }
  if (base::Error err = co_await connect(sv)) {
    end(*stream, fetchFailure(sv, err));
    co_return;
  }
  co_await (transfer(sv) && relay(sv) && pump(sv));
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
  // The request's connection comes from the link's share of descriptors.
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
