/*
 * Carries out Client::Post by looping over tries. Each try runs target to decide where the URL may
 * connect, builds a libcurl transfer, runs it on the shared driver within the earlier of the
 * per-request timeout and the call's budget, and passes the status, Link and Location headers and
 * body to decode. decode returns a HubResponse or a HubError, each tagged transient or final.
 * Plain-http targets are pinned by pinPlain and openPinned, so the socket can only reach the
 * loopback addresses target accepted. Only transient outcomes are retried, with doubling pauses,
 * while the remaining budget still exceeds the next pause.
 */
#include "signal/tray/client.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <sys/socket.h>

#include <algorithm>

#include "base/text.h"
#include "curl/driver.h"
#include "curl/slist.h"
#include "curl/tls.h"
#include "policy/netip.h"
#include "signal/tray/error.h"
#include "signal/tray/successor.h"
#include "url/url.h"

namespace zelk::signal::tray {

namespace {

// Caps the doubling pause: the default 1 s backoff gives pauses of 1 s, 2 s and 4 s, and with
// kTries at 4 there are at most three pauses.
constexpr auto kMaxPause = std::chrono::milliseconds(4000);
constexpr int kTries = 4;
// Byte limit handed to base::CutText for the snippet of an unreadable reply.
constexpr size_t kSnippetBytes = 120;

bool Blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

std::string Lower(std::string_view s) { return base::AsciiLower(s); }

std::string TrimLine(std::string_view s) { return std::string(base::TrimSpace(s)); }

// A join URL that could not be kept secret is never used.
base::Error ErrTooManySecrets() { return NewHubError(kBadResponse, "too many join URLs to keep out of sight"); }

// The addresses a plain-http transfer may connect to, for curl's socket
// callback, which refuses every other one: curl never resolves the name
// itself, yet a cached answer or a proxy must not take the token elsewhere.
struct Pinned {
  std::vector<policy::AddrPort> allowed;
  bool refused = false;
};

policy::AddrPort unmapped(policy::AddrPort a) { return policy::AddrPort(a.addr().Unmap(), a.port()); }

// Opens only IP connection sockets to an allowed address. Any other purpose, an unreadable
// sockaddr or an address not in the list sets `refused`, so attempt can report a final refusal
// instead of a transient network failure.
curl_socket_t openPinned(void* userp, curlsocktype purpose, curl_sockaddr* a) {
  auto* pin = static_cast<Pinned*>(userp);
  auto to = policy::AddrPort::FromSockaddr(&a->addr);
  if (purpose != CURLSOCKTYPE_IPCXN || !to ||
      std::find(pin->allowed.begin(), pin->allowed.end(), unmapped(*to)) == pin->allowed.end()) {
    pin->refused = true;
    return CURL_SOCKET_BAD;
  }
  int fd = ::socket(a->family, a->socktype | SOCK_CLOEXEC, a->protocol);
  return fd < 0 ? CURL_SOCKET_BAD : fd;
}

}  // namespace

// One try's result; transient ones are worth another try within the call.
struct Client::Outcome {
  base::Result<HubResponse> result;
  bool transient = false;
};

// Where one request goes: the URL as curl is given it, and for plain http
// the host as written in it and the loopback addresses it was judged by.
struct Client::Target {
  std::string href;
  bool plain = false;
  std::string host;
  bool named = false;
  uint16_t port = 0;
  std::vector<policy::Addr> addrs;
};

namespace {

// Pins a plain-http transfer to the judged addresses: a name to them (curl
// does not resolve it), every connection through `pin`, no proxy, and a
// connection of its own that no other transfer gets.
base::Error pinPlain(curl::Easy& easy, const std::string& host, bool named, uint16_t port,
                     const std::vector<policy::Addr>& addrs, curl::Slist& resolve, Pinned& pin) {
  // Every judged address is allowed only with the URL's port.
  for (const auto& a : addrs) pin.allowed.emplace_back(a, port);
  base::Error err;
  // Keeps the first failure and skips every later option once one has failed.
  auto set = [&](CURLoption o, auto v) {
    if (!err) err = easy.Set(o, v);
  };
  if (named) {
    std::string entry = fmt::format("{}:{}:", host, port);
    for (size_t i = 0; i < addrs.size(); ++i) {
      if (i > 0) entry += ',';
      entry += addrs[i].Is6() ? "[" + addrs[i].String() + "]" : addrs[i].String();
    }
    // Fails before any option is set, leaving pin.allowed filled but unused, because attempt
    // abandons the transfer.
    if (!resolve.Append(entry)) return base::Error::New("no resolve list");
    set(CURLOPT_RESOLVE, resolve.get());
  }
  set(CURLOPT_PROXY, "");
  set(CURLOPT_FRESH_CONNECT, 1L);
  set(CURLOPT_FORBID_REUSE, 1L);
  set(CURLOPT_OPENSOCKETFUNCTION, &openPinned);
  set(CURLOPT_OPENSOCKETDATA, static_cast<void*>(&pin));
  return err;
}

}  // namespace

// Runs of blanks become one space; leading and trailing runs vanish because a space is only
// emitted before a later character. For example, "  short \n body " gives ": short body".
std::string Snippet(std::string_view body, const Redactor& red) {
  std::string collapsed;
  bool space = false;
  for (char c : body) {
    if (Blank(c)) {
      space = true;
      continue;
    }
    if (space && !collapsed.empty()) collapsed.push_back(' ');
    space = false;
    collapsed.push_back(c);
  }
  if (collapsed.empty()) return {};
  return ": " + base::CutText(collapsed, red.ForCut(), kSnippetBytes);
}

// Falls back to a fresh Redactor and the steady clock so later code never checks for null.
Client::Client(ClientSettings settings) : s_(std::move(settings)) {
  if (!s_.red) s_.red = std::make_shared<Redactor>();
  if (!s_.clock) s_.clock = loop::SteadyClock();
}

void Client::log(const std::string& line) const {
  if (s_.logf) s_.logf(s_.red->Redact(line));
}

loop::Task<base::Result<HubResponse>> Client::Post(base::Context ctx, std::string url, std::string body) const {
  // The budget's deadline is fixed once for the whole call; each try's own timeout is measured
  // from its start.
  loop::TimePoint deadline = s_.clock->Now() + s_.budget;
  auto pause = std::chrono::duration_cast<std::chrono::nanoseconds>(s_.backoff);
  base::Error last;
  for (int attempt = 1; attempt <= kTries; ++attempt) {
    auto tried = this->attempt(ctx, url, body, deadline);
    Outcome out = co_await std::move(tried);
    if (!out.transient) co_return std::move(out.result);
    last = out.result.error();
    // Gives up with the last transient error when no tries remain or the pause would not end
    // before the deadline. For example, with 0.5 s left and a 1 s pause, it returns at once rather
    // than sleeping past the budget.
    if (attempt == kTries || deadline - s_.clock->Now() <= pause) break;
    const auto* hub = base::As<HubError>(last);
    // A HubError logs just its message; any other error logs its full text.
    log(fmt::format("tray: {}, retrying in {}", hub ? hub->message() : last.Text(), base::FormatDuration(pause)));
    auto slept = s_.clock->SleepUntil(s_.clock->Now() + pause, ctx.StopToken());
    // A stopped sleep ends the call with the caller's error, or ErrCanceled when the context
    // reports none.
    if (!co_await std::move(slept)) {
      co_return ctx.Err() ? ctx.Err() : base::ErrCanceled;
    }
    pause = std::min<std::chrono::nanoseconds>(pause * 2, kMaxPause);
  }
  co_return last;
}

loop::Task<std::variant<Client::Target, Client::Outcome>> Client::target(base::Context ctx,
                                                                         const std::string& url) const {
  using Found = std::variant<Target, Outcome>;
  // A URL that does not parse, or uses another scheme, is a final failure.
  auto u = url::Parse(url);
  if (!u.ok() || (u->Scheme() != "http" && u->Scheme() != "https")) {
    co_return Found(Outcome{NewHubError(kNetwork, "cannot build the request"), false});
  }
  Target t;
  t.href = u->Href();
  // https needs no pinning; curl verifies the certificate and host name.
  if (u->Scheme() == "https") co_return Found(std::move(t));
  t.plain = true;
  t.port = u->PortNumber().value_or(80);
  std::string_view host = u->Hostname();
  // A name is resolved once, here, with the settings' lookup or the system resolver in the
  // program's own lookup lane, and under the exchange's deadline.
  if (u->HostKind() == url::HostType::kDomain) {
    t.host = std::string(host);
    t.named = true;
    std::string network = "ip";
    std::string name = t.host;
    policy::LookupFunc lookup = s_.lookup;
    std::shared_ptr<loop::Share> where = policy::OwnLookups();
    auto found = co_await policy::AsyncLookup(ctx, std::move(network), std::move(name), std::move(lookup), where);
    // A name that does not resolve is a network failure like any other;
    // the caller tells a lookup cut short by its deadline.
    if (!found.ok()) co_return Found(Outcome{NewHubError(kNetwork, found.error().Text(), *s_.red), true});
    t.addrs = std::move(*found);
  } else {
    // An IPv6 literal keeps its brackets in the host; they are stripped before parsing.
    if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
    if (auto a = policy::Addr::Parse(host)) t.addrs.push_back(*a);
  }
  // Reached when a literal does not parse or a lookup returns no addresses.
  if (t.addrs.empty()) co_return Found(Outcome{NewHubError(kNetwork, "cannot build the request"), false});
  for (auto& a : t.addrs) {
    a = a.Unmap();
    if (!a.IsLoopback()) {
      std::string text = fmt::format("refused plain http to {}: {} is not a loopback address", host, a.String());
      co_return Found(Outcome{NewHubError(kNetwork, text, *s_.red), false});
    }
  }
  co_return Found(std::move(t));
}

loop::Task<Client::Outcome> Client::attempt(base::Context ctx, const std::string& url, const std::string& body,
                                            loop::TimePoint deadline) const {
  // The tighter limit wins and is the one the time-out message names. With a 600 ms budget and a
  // 30 s timeout the exchange ends at the budget and says "600ms".
  loop::TimePoint own = s_.clock->Now() + s_.timeout;
  bool budgetFirst = deadline <= own;
  loop::TimePoint exchangeDeadline = budgetFirst ? deadline : own;
  std::string timeoutText = base::FormatDuration(budgetFirst ? s_.budget : s_.timeout);

  // The exchange's deadline bounds the lookup of a name too.
  std::pair<base::Context, base::Canceler> exchange = loop::WithDeadline(ctx, exchangeDeadline, s_.clock);
  const base::Context& xctx = exchange.first;
  auto judging = target(xctx, url);
  auto judged = co_await std::move(judging);
  // A caller whose context ended gets its own error, not retried. A transient failure once the
  // exchange deadline has passed is reported as a time-out.
  if (auto* stop = std::get_if<Outcome>(&judged)) {
    if (ctx.Done()) co_return Outcome{ctx.Err(), false};
    if (stop->transient && (xctx.Done() || s_.clock->Now() >= exchangeDeadline)) {
      co_return Outcome{NewHubError(kRequestTimeout, fmt::format("hub did not answer within {}", timeoutText)), true};
    }
    co_return std::move(*stop);
  }
  const Target& to = std::get<Target>(judged);

  curl::Easy easy;
  curl::Slist headers;
  curl::Slist resolve;
  Pinned pin;
  base::Error err;
  auto set = [&](CURLoption o, auto v) {
    if (!err) err = easy.Set(o, v);
  };
  // An invalid handle records an error, so the set lambda skips every option after it.
  if (!easy.Valid()) err = base::Error::New("no handle");
  // The empty "Expect:" line stops libcurl from sending Expect: 100-continue.
  for (const char* h : {"Content-Type: application/json", "Accept: application/json", "Expect:"}) {
    if (!err && !headers.Append(h)) err = base::Error::New("no header list");
  }
  set(CURLOPT_URL, to.href.c_str());
  set(CURLOPT_PROTOCOLS_STR, to.plain ? "http" : "https");
  if (to.plain && !err) err = pinPlain(easy, to.host, to.named, to.port, to.addrs, resolve, pin);
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_POST, 1L);
  set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  set(CURLOPT_COPYPOSTFIELDS, body.c_str());
  set(CURLOPT_HTTPHEADER, headers.get());
  // Server verification uses caPem when set and the system's roots otherwise.
  if (!err) err = curl::VerifyServers(easy, s_.caPem);
  // Any setup failure gives one generic, final message with no transport text.
  if (err) co_return Outcome{NewHubError(kNetwork, "cannot build the request"), false};

  // What came back. Interim heads (1xx) are forgotten at the next status
  // line.
  std::vector<std::string> links;
  std::string location, received;
  bool cut = false;
  easy.OnHeader([&](std::string_view line) {
    if (line.starts_with("HTTP/")) {
      links.clear();
      location.clear();
      return true;
    }
    // Lines without a colon, such as the blank line ending a head, are skipped; names are compared
    // in lower case.
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return true;
    std::string name = Lower(TrimLine(line.substr(0, colon)));
    std::string value = TrimLine(line.substr(colon + 1));
    // Every Link header is kept; the last Location wins.
    if (name == "link") links.push_back(std::move(value));
    if (name == "location") location = std::move(value);
    return true;
  });
  easy.OnWrite([&](std::string_view piece) {
    // A body over kMaxReplyBytes keeps its first kMaxReplyBytes bytes and aborts the transfer.
    // Because of `cut`, the truncated body still goes to decode, where it usually fails as JSON
    // and is retried.
    size_t room = kMaxReplyBytes - received.size();
    if (piece.size() > room) {
      received.append(piece.substr(0, room));
      cut = true;
      return curl::Take::kAbort;
    }
    received.append(piece);
    return curl::Take::kAll;
  });

  auto perform = curl::SharedDriver().Perform(xctx, easy);
  base::Error sent = co_await std::move(perform);
  if (sent && !cut) {
    if (ctx.Done()) co_return Outcome{ctx.Err(), false};
    // A connection curl tried outside the judged addresses is final.
    if (pin.refused) {
      co_return Outcome{NewHubError(kNetwork, "refused plain http to an address other than the one judged"), false};
    }
    if (xctx.Done() || s_.clock->Now() >= exchangeDeadline) {
      co_return Outcome{NewHubError(kRequestTimeout, fmt::format("hub did not answer within {}", timeoutText)), true};
    }
    co_return Outcome{NewHubError(kNetwork, sent.Text(), *s_.red), true};
  }
  // status stays 0 when curl has no response code.
  long status = 0;
  (void)easy.Info(CURLINFO_RESPONSE_CODE, &status);
  co_return decode(static_cast<int>(status), links, location, received);
}

Client::Outcome Client::decode(int status, const std::vector<std::string>& links, const std::string& location,
                               const std::string& body) const {
  // A Link successor takes precedence over a redirect's Location.
  std::string successor = SuccessorFromLinkHeader(links);
  if (successor.empty()) successor = RedirectLocation(status, location);
  auto record = DecodeReply(body);
  if (!successor.empty()) {
    // The successor becomes a secret before it appears in any result or log; one that cannot be
    // added is refused as final.
    if (!s_.red->Add(successor)) return Outcome{ErrTooManySecrets(), false};
    // A move is honoured even when the body is not a readable record.
    HubResponse r = record.ok() ? std::move(*record) : HubResponse{};
    r.successor = std::move(successor);
    r.superseded = true;
    return Outcome{std::move(r), false};
  }
  if (!record.ok()) {
    // Only a blank body with a status below 500 is final. An HTML 404 and any 5xx without JSON are
    // retried.
    bool blank = std::all_of(body.begin(), body.end(), Blank);
    auto err =
        NewHubError(kBadResponse, fmt::format("hub answered HTTP {} without JSON{}", status, Snippet(body, *s_.red)));
    return Outcome{err, !(status < 500 && blank)};
  }
  HubResponse r = std::move(*record);
  // A superseded result's joinUrl is trimmed, so " next " becomes "next".
  if (r.result && r.result->code == kSuperseded) {
    std::string next = TrimLine(r.result->joinUrl);
    if (!s_.red->Add(next)) return Outcome{ErrTooManySecrets(), false};
    r.successor = std::move(next);
    r.superseded = true;
    return Outcome{std::move(r), false};
  }
  // Any role but "follower" is a HubError, with codes like "HTTP_429" when the hub gave none, and
  // only 5xx statuses are retried.
  if (r.role != "follower") {
    std::string code = r.code.empty() ? fmt::format("HTTP_{}", status) : r.code;
    std::string message = r.error.empty() ? fmt::format("hub answered HTTP {}", status) : r.error;
    return Outcome{NewHubError(code, message, *s_.red), status >= 500};
  }
  // A granted follower role counts as success even on a 500.
  return Outcome{std::move(r), false};
}

}  // namespace zelk::signal::tray
