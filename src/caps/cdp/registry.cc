#include "caps/cdp/registry.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>
#include <re2/re2.h>

#include "base/text.h"
#include "browser/discover.h"
#include "browser/endpoint_http.h"
#include "caps/cdp/guardcheck.h"
#include "caps/cdp/relay.h"
#include "devtools/redact.h"
#include "json/fields.h"
#include "json/parse.h"
#include "json/writer.h"
#include "link/descriptors.h"
#include "loop/clock.h"
#include "loop/loop.h"
#include "loop/pool.h"
#include "loop/wait.h"
#include "node/node.h"
#include "url/url.h"

namespace zelk::caps::cdp {

using namespace std::chrono_literals;

namespace {

constexpr auto kProbeTimeout = 5s;
constexpr auto kAnswerTimeout = 1s;
constexpr auto kPushDeadline = 10s;
constexpr auto kDefaultWatch = 2s;

// The host as keys write it: lower case, brackets around an IPv6 literal.
std::string KeyHost(std::string_view hostname) {
  std::string host = base::AsciiLower(hostname);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return host;
}

std::string PortText(const url::Url& u) {
  std::string port = u.Port();
  if (port.empty()) {
    if (auto d = url::DefaultPort(u.Scheme())) port = std::to_string(*d);
  }
  return port;
}

// The browsers' records as the page reads them.
std::string BrowsersJSON(const std::vector<link::Browser>& list) {
  json::ArrayWriter a;
  for (const auto& b : list) {
    json::ObjectWriter o;
    o.Field("id", b.ID).Field("name", b.Name).Field("version", b.Version).Field("wendle", b.Wendle);
    a.Add(o);
  }
  return a.Text();
}

loop::Task<base::Result<browser::Endpoint>> RealProbe(base::Context ctx, std::string url) {
  browser::Options o;
  o.NoProbe = true;
  o.ProbePorts = std::vector<int>{};
  o.Timeout = kProbeTimeout;
  co_return co_await browser::ProbeEndpoint(std::move(ctx), std::move(url), std::move(o));
}

loop::Task<base::Error> RealCheck(base::Context ctx, browser::Endpoint ep) {
  // A websocket-only endpoint has no HTTP base to ask; the check lets it
  // pass by its websocket address.
  std::string address = ep.WSOnly ? ep.WebSocketURL : ep.CDP;
  co_return co_await CheckGuard(std::move(ctx), std::move(address));
}

// Whether something accepts TCP connections at the key within 1 s.
loop::Task<bool> Answers(base::Context ctx, std::string key) {
  static const browser::TCPDialer dial = browser::PlainDialer(kAnswerTimeout);
  base::Error err = co_await dial(std::move(ctx), "tcp", std::move(key));
  co_return !err;
}

bool SameList(const std::vector<link::Browser>& a, const std::vector<link::Browser>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const link::Browser& x, const link::Browser& y) {
    return x.ID == y.ID && x.Name == y.Name && x.Version == y.Version && x.Wendle == y.Wendle;
  });
}

// Resets a pushed stream the page has not ended by the push's deadline.
loop::Task<void> AwaitPushEnd(std::shared_ptr<link::Stream> stream, std::shared_ptr<base::Canceler> cancel,
                              base::Context deadline) {
  std::vector<std::stop_token> ends{stream->Done().Token(), deadline.StopToken()};
  int r = co_await loop::WaitAny(std::move(ends));
  if (r != 0 && !stream->Done().Closed()) (void)stream->Reset("ETIMEDOUT");
  cancel->Cancel();
}

}  // namespace

// ---- keys, kinds and host:port lists ----

base::Result<std::string> RegistryKey(std::string_view text) {
  auto addr = browser::NormalizeCDPURL(text);
  if (!addr.ok()) return addr.error();
  auto u = url::Parse(addr->base);
  if (!u.ok()) return u.error();
  std::string host = KeyHost(u->Hostname());
  if (host == "localhost") host = "127.0.0.1";
  return host + ":" + PortText(*u);
}

std::string SanitizeKind(std::string_view text) {
  std::string out;
  bool dash = false;
  for (char raw : base::AsciiLower(text)) {
    bool keep = (raw >= 'a' && raw <= 'z') || (raw >= '0' && raw <= '9');
    if (keep) {
      if (dash && !out.empty()) out += '-';
      dash = false;
      out += raw;
    } else {
      dash = true;
    }
  }
  return out.empty() ? "chromium" : out;
}

std::string KindOf(const browser::Endpoint& ep) {
  if (!ep.Browser.empty()) return SanitizeKind(ep.Browser);
  if (ep.UserAgent.find(" Electron/") != std::string::npos) return "electron";
  static const RE2 first("^([^/(]+)");
  std::string word;
  if (RE2::PartialMatch(ep.Product, first, &word)) {
    static const std::map<std::string, std::string> aliases{
        {"chrome", "chrome"}, {"headlesschrome", "chrome"}, {"edg", "edge"}, {"opr", "opera"}, {"chromium", "chromium"},
    };
    std::string lower = base::AsciiLower(word);
    if (auto it = aliases.find(lower); it != aliases.end()) return it->second;
    return SanitizeKind(word);
  }
  return "chromium";
}

std::vector<std::string> EndpointHostPorts(const std::string& key, const browser::Endpoint& ep) {
  std::vector<std::string> out{key};
  for (const std::string& text : {ep.CDP, ep.WebSocketURL}) {
    auto u = url::Parse(text);
    if (!u.ok() || u->Hostname().empty()) continue;
    std::string port = PortText(*u);
    if (port.empty()) continue;
    std::string hp = KeyHost(u->Hostname()) + ":" + port;
    if (std::find(out.begin(), out.end(), hp) == out.end()) out.push_back(std::move(hp));
  }
  return out;
}

// ---- the registry ----

struct Registry::Entry {
  link::Browser info;
  std::string key;
  std::string raw;
  browser::Endpoint ep;
  std::set<std::shared_ptr<Relay>> relays;
  bool live = true;
};

// One slot of wake-ups: any number of pokes before the next push make one.
struct Registry::Pusher {
  base::Mutex mu;
  bool pending ZELK_GUARDED_BY(mu) = false;
  std::vector<std::shared_ptr<loop::Waker>> waiters ZELK_GUARDED_BY(mu);

  void poke() ZELK_EXCLUDES(mu) {
    base::MutexLock lock(mu);
    pending = true;
    loop::WakeAll(waiters);
  }
  // True for a wake; false once `stop` was stopped.
  loop::Task<bool> next(std::stop_token stop) ZELK_EXCLUDES(mu) {
    auto woke = co_await loop::WaitReady<bool>(mu, &waiters, stop, [&]() -> std::optional<bool> {
      mu.AssertHeld();  // WaitReady calls this with mu held
      if (pending) {
        pending = false;
        return true;
      }
      if (stop.stop_requested()) return false;
      return std::nullopt;
    });
    co_return woke.value_or(false);
  }
};

std::shared_ptr<Registry> Registry::New(LogFunc logf, ProbeFunc probe, CheckFunc check,
                                        std::shared_ptr<loop::Clock> clock) {
  if (!logf) logf = [](const std::string&) {};
  if (!probe) probe = RealProbe;
  if (!check) check = RealCheck;
  return std::shared_ptr<Registry>(new Registry(std::move(logf), std::move(probe), std::move(check), std::move(clock)));
}

Registry::Registry(LogFunc logf, ProbeFunc probe, CheckFunc check, std::shared_ptr<loop::Clock> clock)
    : logf_(std::move(logf)), probe_(std::move(probe)), check_(std::move(check)), clock_(std::move(clock)) {}

Registry::~Registry() = default;

base::Error Registry::Protect(const std::vector<std::string>& origins) {
  auto made = protect::New(origins);
  if (!made.ok()) return made.error();
  base::MutexLock lock(mu_);
  protected_ = std::move(*made);
  return {};
}

protect::Origins Registry::Origins() {
  base::MutexLock lock(mu_);
  if (!protected_) {
    auto made = protect::New({});
    protected_ = made.ok() ? std::move(*made) : protect::Origins();
  }
  return *protected_;
}

void Registry::OnAdd(BrowserHook hook) {
  base::MutexLock lock(mu_);
  onAdd_ = std::move(hook);
}

void Registry::OnCheck(BrowserHook hook) {
  base::MutexLock lock(mu_);
  onCheck_ = std::move(hook);
}

std::string Registry::newIDLocked(const std::string& kind) {
  std::string id = kind;
  for (int n = 2; taken_.count(id) > 0; ++n) id = kind + "-" + std::to_string(n);
  taken_.insert(id);
  return id;
}

loop::Task<base::Result<link::Browser>> Registry::Add(base::Context ctx, std::string url, bool wendle) {
  auto key = RegistryKey(url);
  if (!key.ok()) co_return key.error();
  // A listed endpoint is not probed again; only its wendle mark may change.
  auto listed = [&]() -> std::optional<std::pair<link::Browser, bool>> {
    base::MutexLock lock(mu_);
    for (const auto& e : entries_) {
      if (e->key != *key) continue;
      bool marked = wendle && !e->info.Wendle;
      if (marked) e->info.Wendle = true;
      return std::make_pair(e->info, marked);
    }
    return std::nullopt;
  };
  if (auto found = listed()) {
    if (found->second) changed();
    co_return found->first;
  }

  auto ep = co_await probe_(ctx, url);
  if (!ep.ok()) co_return ep.error();
  if (base::Error refused = co_await check_(ctx, *ep)) co_return refused;

  // Another add of the same endpoint may have finished while this one
  // probed: one entry per key, whatever the callers do.
  if (auto found = listed()) {
    if (found->second) changed();
    co_return found->first;
  }
  auto entry = std::make_shared<Entry>();
  BrowserHook hook;
  {
    base::MutexLock lock(mu_);
    std::string id;
    if (auto it = known_.find(*key); it != known_.end()) {
      id = it->second;
    } else {
      id = newIDLocked(KindOf(*ep));
      known_[*key] = id;
    }
    entry->info = link::Browser{.ID = id, .Name = ep->Name, .Version = ep->Version, .Wendle = wendle};
    entry->key = *key;
    entry->raw = url;
    entry->ep = *ep;
    gone_.erase(id);
    entries_.push_back(entry);
    hook = onAdd_;
  }
  if (hook) co_await hook(ctx, entry->info.ID, EndpointHostPorts(entry->key, entry->ep));
  logf_(fmt::format("cdp: browser {} is {} at {}", entry->info.ID, entry->ep.Name,
                    zelk::devtools::Redact(entry->ep.CDP)));
  changed();
  co_return entry->info;
}

std::optional<std::string> Registry::IDOf(std::string_view url) const {
  auto key = RegistryKey(url);
  if (!key.ok()) return std::nullopt;
  base::MutexLock lock(mu_);
  auto it = known_.find(*key);
  if (it == known_.end()) return std::nullopt;
  return it->second;
}

std::vector<link::Browser> Registry::listLocked() const {
  std::vector<link::Browser> out;
  out.reserve(entries_.size());
  for (const auto& e : entries_) out.push_back(e->info);
  return out;
}

std::vector<link::Browser> Registry::List() const {
  base::MutexLock lock(mu_);
  return listLocked();
}

std::size_t Registry::Len() const {
  base::MutexLock lock(mu_);
  return entries_.size();
}

std::shared_ptr<Registry::Entry> Registry::lookup(const std::string& id) const {
  base::MutexLock lock(mu_);
  for (const auto& e : entries_) {
    if (e->info.ID == id) return e;
  }
  return nullptr;
}

bool Registry::track(const std::shared_ptr<Entry>& entry, const std::shared_ptr<Relay>& relay) {
  base::MutexLock lock(mu_);
  if (!entry->live) return false;
  entry->relays.insert(relay);
  return true;
}

void Registry::untrack(const std::shared_ptr<Entry>& entry, const std::shared_ptr<Relay>& relay) {
  base::MutexLock lock(mu_);
  entry->relays.erase(relay);
}

std::shared_ptr<Registry::Entry> Registry::take(const std::string& id) {
  base::MutexLock lock(mu_);
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if ((*it)->info.ID != id) continue;
    std::shared_ptr<Entry> e = *it;
    entries_.erase(it);
    e->live = false;
    return e;
  }
  return nullptr;
}

void Registry::closeRelays(const std::shared_ptr<Entry>& entry, std::string_view reason) {
  std::vector<std::shared_ptr<Relay>> relays;
  {
    base::MutexLock lock(mu_);
    relays.assign(entry->relays.begin(), entry->relays.end());
  }
  for (const auto& r : relays) r->Kill(reason);
}

void Registry::changed() {
  std::vector<std::shared_ptr<Pusher>> pushers;
  {
    base::MutexLock lock(mu_);
    for (const auto& [l, p] : links_) pushers.push_back(p);
  }
  for (const auto& p : pushers) p->poke();
}

void Registry::Hello(link::Hello& hello) {
  base::MutexLock lock(mu_);
  hello.Browsers = listLocked();
}

// ---- cdp streams ----

loop::Task<void> ServeStream(std::weak_ptr<Registry> weak, base::Context ctx, std::shared_ptr<link::Stream> stream) {
  std::string id;
  auto doc = json::ParseValue(stream->OpenPayload(), {.maxBytes = 1 << 20, .allowDuplicateKeys = true});
  if (doc.ok() && doc->IsObject()) {
    json::Fields f({.foldCase = true});
    f.String(*doc, "browser", id);
    if (!f.ok()) id.clear();
  }
  if (id.empty()) {
    (void)stream->Reset("EPROTO: cdp OPEN needs a browser");
    co_return;
  }
  std::shared_ptr<Registry> self = weak.lock();
  std::shared_ptr<Registry::Entry> entry = self ? self->lookup(id) : nullptr;
  if (!entry) {
    (void)stream->Reset("ENOENT: no browser " + base::Quote(id));
    co_return;
  }
  RelaySetup setup;
  setup.id = id;
  setup.endpoint = entry->ep;
  setup.origins = self->Origins();
  setup.logf = self->logf_;
  // The relay may outlive the cycle's registry: it then fails to track and
  // refuses its stream.
  setup.track = [weak, entry](const std::shared_ptr<Relay>& r) {
    auto reg = weak.lock();
    return reg && reg->track(entry, r);
  };
  setup.untrack = [weak, entry](const std::shared_ptr<Relay>& r) {
    if (auto reg = weak.lock()) reg->untrack(entry, r);
  };
  self.reset();
  co_await ServeRelay(std::move(setup), std::move(ctx), std::move(stream));
}

link::Handler Registry::Handler() {
  std::weak_ptr<Registry> weak = weak_from_this();
  // The relay's connection to the browser comes from the link's share of
  // descriptors.
  return link::HoldingDescriptors([weak](base::Context ctx, std::shared_ptr<link::Stream> stream) {
    return ServeStream(weak, std::move(ctx), std::move(stream));
  });
}

// ---- the browser-list push ----

loop::Task<void> AttachLink(std::shared_ptr<Registry> self, std::shared_ptr<link::Link> link) {
  std::vector<std::stop_token> first{link->Ready().Token(), link->Done().Token()};
  if (co_await loop::WaitAny(std::move(first)) != 0) co_return;
  auto peer = link->PeerHello();
  if (!peer || !peer->HasCap("browsers")) co_return;

  auto p = std::make_shared<Registry::Pusher>();
  bool stale = false;
  {
    base::MutexLock lock(self->mu_);
    if (!self->links_.emplace(link.get(), p).second) co_return;
    // The page's copy is the list in the hello this link sent. It is
    // compared itself, not a count of hellos filled: the node fills hellos
    // for other readers too (the control socket's offers, the "linked"
    // lines), and one of those must not stand for this page's.
    stale = !SameList(link->options().Hello.Browsers, self->listLocked());
  }
  // A change may poke the pusher as soon as it is listed: the mark goes
  // through the pusher's own lock.
  if (stale) p->poke();
  // What the page holds: the hello's list, then each list pushed to it. A
  // wake-up whose list the page has already got pushes nothing: an add
  // tells the pushers after the browser is listed, and a link that joined
  // in between has had that list pushed already.
  std::vector<link::Browser> held = link->options().Hello.Browsers;
  while (co_await p->next(link->Done().Token())) {
    std::vector<link::Browser> list = self->List();
    if (SameList(held, list)) continue;
    auto pushed = self->push(link, list);
    if (co_await std::move(pushed)) held = std::move(list);
  }
  base::MutexLock lock(self->mu_);
  if (auto it = self->links_.find(link.get()); it != self->links_.end() && it->second == p) self->links_.erase(it);
}

void Registry::Attach(std::shared_ptr<link::Link> link) {
  if (!link) return;
  loop::Spawn(AttachLink(shared_from_this(), std::move(link)));
}

loop::Task<bool> Registry::push(std::shared_ptr<link::Link> link, std::vector<link::Browser> list) {
  auto [deadline, cancel] = loop::WithDeadline(base::Context::Background(), loop::Now(clock_) + kPushDeadline, clock_);
  json::ObjectWriter w;
  w.Field("kind", "browsers").FieldRaw("browsers", BrowsersJSON(list));
  std::string payload = w.Text();
  // Open waits for the page's answer on its thread: the pool keeps the loop
  // free. The context is copied by name: a lambda cannot
  // capture a structured binding under every compiler we build with.
  auto openOnPool = [link, ctx = deadline, payload] { return link->Open(ctx, payload, true); };
  auto opened = co_await loop::DefaultPool().Run(std::move(openOnPool));
  if (!opened.ok() || !opened->ok()) {
    cancel.Cancel();
    logf_(fmt::format("cdp: browsers update: {}", !opened.ok() ? opened.error() : opened->error()));
    co_return false;
  }
  std::shared_ptr<link::Stream> s = **opened;
  (void)s->CloseWrite();
  // The next push need not wait for this page's END.
  loop::Spawn(AwaitPushEnd(std::move(s), std::make_shared<base::Canceler>(std::move(cancel)), deadline));
  co_return true;
}

// ---- the liveness watch ----

loop::Task<void> Registry::watchOnce(base::Context ctx, std::shared_ptr<std::map<std::string, int>> misses) {
  std::vector<std::shared_ptr<Entry>> live, gone;
  BrowserHook onCheck;
  {
    base::MutexLock lock(mu_);
    live = entries_;
    onCheck = onCheck_;
    for (const auto& [id, e] : gone_) gone.push_back(e);
  }
  for (const auto& e : live) {
    if (ctx.Done()) co_return;
    const std::string& id = e->info.ID;
    if (co_await Answers(ctx, e->key)) {
      (*misses)[id] = 0;
      if (onCheck) co_await onCheck(ctx, id, EndpointHostPorts(e->key, e->ep));
      continue;
    }
    if (ctx.Done()) co_return;
    if (++(*misses)[id] < 2) continue;
    std::shared_ptr<Entry> removed = take(id);
    if (!removed) continue;
    {
      base::MutexLock lock(mu_);
      gone_[id] = removed;
    }
    logf_(fmt::format("cdp: browser {} stopped answering", id));
    closeRelays(removed, "ECONNRESET: browser quit");
    changed();
  }
  for (const auto& e : gone) {
    if (ctx.Done()) co_return;
    if (!co_await Answers(ctx, e->key)) continue;
    auto back = co_await Add(ctx, e->raw, e->info.Wendle);
    if (back.ok()) (*misses)[e->info.ID] = 0;
  }
}

loop::Task<void> Registry::Watch(base::Context ctx, std::chrono::milliseconds interval) {
  auto every = interval.count() > 0 ? std::chrono::duration_cast<loop::Clock::duration>(interval)
                                    : std::chrono::duration_cast<loop::Clock::duration>(kDefaultWatch);
  auto misses = std::make_shared<std::map<std::string, int>>();
  while (co_await loop::Sleep(every, ctx.StopToken(), clock_)) co_await watchOnce(ctx, misses);
}

// ---- the node ----

void Register(node::Node& node, const std::shared_ptr<Registry>& registry) {
  std::weak_ptr<Registry> weak = registry;
  node.Handle("cdp", "cdp", registry->Handler());
  node.OnHello([weak](link::Hello& hello) {
    if (auto r = weak.lock()) r->Hello(hello);
  });
  (void)node.Subscribe([weak](const node::Event& ev) {
    if (ev.Kind != "linked" || !ev.Link) return;
    if (auto r = weak.lock()) r->Attach(ev.Link);
  });
}

}  // namespace zelk::caps::cdp
