/*
 * Runs one browser-linking session from start to finish. RunFlow fills in config defaults and
 * hands a shared Run to Start. Start checks the rows, builds the allowed origins, and sets up the
 * first row as the host browser and the rest as extras. It then repeats ServeLink cycles until one
 * does not ask for another, and Cleanup closes the devtools client and the launched browsers. Each
 * cycle owns a Cycle whose event queue is drained by Pump into Run::emit, which serialises
 * cfg.Emit. A request read from RelinkQueue cancels the current cycle and starts a new one with
 * the request's Kernel and Compute values.
 */
#include "flow/run.h"

#include <chrono>
#include <cstdlib>
#include <utility>

#include <fmt/format.h>

#include "base/mutex.h"
#include "base/text.h"
#include "browser/guard.h"
#include "browser/last.h"
#include "browser/launch.h"
#include "browser/tolvar_launch.h"
#include "caps/kernelin/kernelin.h"
#include "devtools/client.h"
#include "flow/select.h"
#include "json/writer.h"
#include "loop/loop.h"
#include "loop/pool.h"
#include "node/node.h"
#include "protect/urls.h"
#include "signal/devtools_tab.h"
#include "signal/devtools_client.h"
#include "signal/origins.h"
#include "telemetry/telemetry.h"
#include "url/url.h"
#include "catalog/origin.h"

#ifndef ZELK_WENDLE_PAGE
// Used by DefaultPage when cfg.Page is empty; a build may define the macro to replace it.
#define ZELK_WENDLE_PAGE "https://app.wendle.example/"
#endif
#ifndef ZELK_TOLVAR_HOME_PAGE
// Chosen by RunFlow instead of the default page when the first row is the older edition; that
// choice also sets Run::tolvarHome.
#define ZELK_TOLVAR_HOME_PAGE "https://www.wendle.example/7/"
#endif

namespace zelk::flow {

using namespace std::chrono_literals;

std::string_view DefaultPage() { return ZELK_WENDLE_PAGE; }
std::string_view TolvarHomePage() { return ZELK_TOLVAR_HOME_PAGE; }

// Bounded FIFO insert. It refuses, leaving the queue unchanged, when the queue is closed or
// already holds slots_ items, so zero slots always refuse. On success it wakes every waiter so a
// pending Next re-checks.
bool RelinkQueue::Push(Relink r) {
  base::MutexLock lock(mu_);
  if (closed_ || items_.size() >= slots_) return false;
  items_.push_back(std::move(r));
  loop::WakeAll(waiters_);
  return true;
}

// Drop-oldest insert: when full, the front item is erased first, so the newest request always gets
// in. For example, slots_ = 1 holding A, then Replace(B), leaves [B]. It refuses only when closed
// or when slots_ is zero.
bool RelinkQueue::Replace(Relink r) {
  base::MutexLock lock(mu_);
  if (closed_ || slots_ == 0) return false;
  if (items_.size() >= slots_) items_.erase(items_.begin());
  items_.push_back(std::move(r));
  loop::WakeAll(waiters_);
  return true;
}

// Items already queued still drain after Close, because Next looks at items_ before closed_.
void RelinkQueue::Close() {
  base::MutexLock lock(mu_);
  closed_ = true;
  loop::WakeAll(waiters_);
}

// Suspends until an item, a close or a stop shows up. Items come out oldest first. It yields
// nullopt once the queue is closed and empty, once stop is requested with nothing queued, or when
// WaitReady gives back no value.
loop::Task<std::optional<Relink>> RelinkQueue::Next(std::stop_token stop) {
  // The inner optional: a request, or the queue's end.
  auto got = co_await loop::WaitReady<std::optional<Relink>>(mu_, &waiters_, stop,
                                                             [this, &stop]() -> std::optional<std::optional<Relink>> {
                                                               mu_.AssertHeld();  // WaitReady holds it
                                                               if (!items_.empty()) {
                                                                 Relink r = std::move(items_.front());
                                                                 items_.erase(items_.begin());
                                                                 return std::optional<Relink>(std::move(r));
                                                               }
                                                               // A stop only ends the wait when nothing is queued;
                                                               // a ready item is still handed out.
                                                               if (closed_ || stop.stop_requested())
                                                                 return std::optional<Relink>();
                                                               // The outer nullopt means "not ready": WaitReady
                                                               // keeps waiting for the next wake.
                                                               return std::nullopt;
                                                             });
  if (!got) co_return std::nullopt;
  co_return *got;
}

// Rejects a page that is not http(s) or has no host name. Otherwise it appends the page's origin
// to the given list unless that origin is empty or already covered by IsWendleOrigin. The combined
// list must be accepted by signal::NewOrigins, whose error is passed back unchanged.
base::Result<std::vector<std::string>> PageOrigins(std::string_view page, const std::vector<std::string>& origins) {
  auto u = url::Parse(page);
  if (!u.ok() || (u->Scheme() != "http" && u->Scheme() != "https") || u->Hostname().empty()) {
    return base::Errorf("--page {} is not an http(s) URL", base::Quote(page));
  }
  std::vector<std::string> out = origins;
  std::string origin = catalog::OriginOf(page);
  if (!origin.empty() && !catalog::IsWendleOrigin(origin, origins)) out.push_back(origin);
  if (auto ok = signal::NewOrigins(out); !ok.ok()) return ok.error();
  return out;
}

// An endpoint naming a Browser is labelled "default". Otherwise the label is the last segment of
// UserDataDir with trailing slashes trimmed, so "/home/u/prof/" gives "prof". A bare "/" gives "",
// as does an endpoint with neither field.
std::string ProfileLabel(const browser::Endpoint& e) {
  if (!e.Browser.empty()) return "default";
  if (!e.UserDataDir.empty()) {
    std::string_view d = e.UserDataDir;
    while (d.size() > 1 && d.back() == '/') d.remove_suffix(1);
    auto slash = d.rfind('/');
    return std::string(slash == std::string_view::npos ? d : d.substr(slash + 1));
  }
  return "";
}

std::uint16_t portOf(std::string_view address) {
  auto u = url::Parse(address);
  if (!u.ok()) return 0;
  std::string port = u->Port();
  if (port.empty() || port.size() > 5) return 0;
  unsigned n = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return 0;
    n = n * 10 + static_cast<unsigned>(c - '0');
  }
  return n <= 65535 ? static_cast<std::uint16_t>(n) : 0;
}

namespace {

// Waits until `t` is stopped.
loop::Task<void> WaitFor(std::stop_token t) {
  std::vector<std::stop_token> tokens{std::move(t)};
  (void)co_await loop::WaitAny(std::move(tokens));
}

// Records a browser this run launched, by row ID, so Cleanup can close it or report it as kept.
struct Launched {
  std::string id;
  std::shared_ptr<browser::Browser> b;
};

// One RunFlow call. Shared with the tasks it starts, so none of them
// outlives what it touches.
struct Run : std::enable_shared_from_this<Run> {
  // RunFlow fills in the callback defaults before Start. A relink overwrites Kernel and Compute
  // between cycles.
  Config cfg;
  // The result of PageOrigins, passed to every launch.
  std::vector<std::string> origins;
  // Built from origins; it filters which page targets count as the wendle tab.
  signal::Origins allowed;
  // Set only when RunFlow picked the older edition's home page; it narrows tab().
  bool tolvarHome = false;
  // The kernel port chosen for the current cycle, or 0 when none; ServeLink resets it at the start
  // of each cycle.
  std::int64_t kernel = 0;

  base::Mutex emitMu;  // one event at a time through cfg.Emit
  // Guards only launched. Launch appends to it from set-up, and Cleanup swaps it out.
  base::Mutex mu;
  std::vector<Launched> launched ZELK_GUARDED_BY(mu);

  // Written during set-up only.
  std::vector<Browser> browsers;
  // The devtools connection to the host browser, dialed in SetupHost. Serving cycles use it
  // without a null check, so they rely on SetupHost having succeeded. A relink keeps it open for
  // the next cycle.
  std::shared_ptr<devtools::Client> client;
  // Used in the "<name> closed" status when the host's devtools connection ends.
  std::string hostName;

  // Stamps schema 1 and fills a zero Time from cfg.Clock, then calls cfg.Emit under emitMu. Events
  // from set-up, Pump, the watchers and Cleanup therefore never interleave.
  void emit(Event e) {
    base::MutexLock lock(emitMu);
    e.Schema = 1;
    if (e.Time == std::chrono::system_clock::time_point{}) e.Time = loop::Wall(cfg.Clock);
    cfg.Emit(e);
  }
  void status(const std::string& line) { emit(Event{.Kind = "status", .Message = line}); }
  // The returned function holds a strong reference, so it keeps the Run alive while held.
  // SlowNotice and TabFilter hold only weak references.
  std::function<void(const std::string&)> statusFn() {
    auto self = shared_from_this();
    return [self](const std::string& line) { self->status(line); };
  }

  // Outside tolvarHome mode every URL passes. In that mode a URL must parse, share cfg.Page's
  // origin and have a path starting "/7/" or "/os/". So ".../7/x" passes and ".../settings" does
  // not.
  bool tab(std::string_view u) const {
    if (!tolvarHome) return true;
    auto parsed = url::Parse(u);
    if (!parsed.ok()) return false;
    if (catalog::OriginOf(u) != catalog::OriginOf(cfg.Page)) return false;
    std::string_view path = parsed->Pathname();
    return path.starts_with("/7/") || path.starts_with("/os/");
  }

  // True only when the user did not choose the browser, the row is an endpoint without a Profile,
  // and its CDP key matches none of cfg.Browser.CDPURLs. An empty key never matches, so such a row
  // counts as foreign.
  bool foreign(const browser::Entry& row) const {
    if (cfg.Chosen || !row.endpoint || !row.endpoint->Profile.empty()) return false;
    std::string key = browser::EndpointKey(row.endpoint->CDP);
    for (const auto& u : cfg.Browser.CDPURLs) {
      if (!key.empty() && browser::EndpointKey(u) == key) return false;
    }
    return true;
  }
};

// Holds the Run weakly, so a slow-launch report that fires after the run has ended is dropped.
// Elapsed is truncated to whole seconds, so 2.7s reports 2.
std::function<void(std::chrono::nanoseconds)> SlowNotice(const std::shared_ptr<Run>& r, std::string id,
                                                         std::string name, std::string role) {
  std::weak_ptr<Run> weak = r;
  return [weak, id = std::move(id), name = std::move(name), role = std::move(role)](std::chrono::nanoseconds d) {
    if (auto run = weak.lock()) {
      run->emit(Event{.Kind = "browser-slow",
                      .Browser = id,
                      .Name = name,
                      .Role = role,
                      .Elapsed = std::chrono::duration_cast<std::chrono::seconds>(d).count()});
    }
  };
}

// Meant for the worker pool. It returns SaveLast's error text, which is empty on success.
std::function<std::string()> SaveLastCall(std::string id, std::string profile, browser::Options opts) {
  return [id = std::move(id), profile = std::move(profile), opts = std::move(opts)] {
    return browser::SaveLast(id, profile, opts).Text();
  };
}

std::function<void(std::string_view)> ViewStatus(const std::shared_ptr<Run>& r) {
  return [status = r->statusFn()](std::string_view line) { status(std::string(line)); };
}

std::function<bool(std::string_view)> TabFilter(const std::shared_ptr<Run>& r) {
  std::weak_ptr<Run> weak = r;
  return [weak](std::string_view u) {
    auto run = weak.lock();
    return run && run->tab(u);
  };
}

// Returns the redacted URL of the first page target that the allowed origins accept and that
// passes tab(). It returns "" when there is no client, when listing fails or when nothing matches;
// callers read "" as "no tab".
loop::Task<std::string> WendleTab(std::shared_ptr<Run> r, base::Context ctx) {
  if (!r->client) co_return "";
  auto targets = co_await r->client->Targets(ctx);
  if (!targets.ok()) co_return "";
  for (const auto& t : *targets) {
    if (t.Type == "page" && r->allowed.AllowedURL(t.URL) && r->tab(t.URL)) co_return protect::Redact(t.URL);
  }
  co_return "";
}

// Whether a new tab was opened.
loop::Task<base::Result<bool>> EnsureTab(std::shared_ptr<Run> r, base::Context parent) {
  // A single 10s limit covers both listing the targets and creating the new one.
  auto [ctx, cancel] = base::WithTimeout(parent, 10s);
  // An existing matching tab means nothing needs to be opened, so the result is false.
  if (!(co_await WendleTab(r, ctx)).empty()) co_return false;
  std::string params = json::ObjectWriter(json::Html::kKeep).Field("url", r->cfg.Page).Text();
  auto res = co_await r->client->Call(ctx, "", "Target.createTarget", params);
  std::string shown = protect::Redact(r->cfg.Page);
  if (!res.ok()) {
    // A devtools protocol error means the browser answered but refused. The message suggests
    // linking from wendle's own page instead.
    if (base::As<devtools::Error>(res.error())) {
      co_return base::WrapText(res.error(),
                               fmt::format("open {}: {}. A browser can keep wendle's pages from debugging clients: "
                                           "open wendle there yourself and link it through wendle's Link a device "
                                           "with zelk <join-url> follow",
                                           shown, res.error().Text()));
    }
    co_return base::Wrapf(res.error(), "open {}", shown);
  }
  r->status("opened " + shown + " in a new tab");
  co_return true;
}

// Turns a row of the older edition's profile into the row to use.
loop::Task<base::Result<browser::Entry>> ResolveTolvarRow(std::shared_ptr<Run> r, base::Context ctx,
                                                          browser::Entry row) {
  if (row.Kind != "tolvar" || !row.tolvar) co_return row;
  // Looks for a browser already running on the older edition's profile directory.
  auto ep = co_await browser::ProbeTolvar(ctx, row.tolvar->Dir, r->cfg.Browser);
  if (!ep.ok()) co_return ep.error();
  // A running browser was found: its endpoint row is used, keeping the tolvar details so later
  // checks still see the older edition.
  if (*ep) {
    browser::Entry out = browser::TolvarEntry(**ep);
    out.tolvar = row.tolvar;
    co_return out;
  }
  // With nothing running, an installed browser is needed to launch one; without it the row fails
  // with ErrTolvarNoChrome.
  if (!row.installed) co_return ErrTolvarNoChrome;
  row.Kind = "installed";
  co_return row;
}

loop::Task<base::Result<std::shared_ptr<browser::Browser>>> Launch(std::shared_ptr<Run> r, base::Context ctx,
                                                                   std::string role, std::string page,
                                                                   browser::Entry row) {
  browser::LaunchOptions o;
  // Callers reach this line only with row.installed set: SetupHost and SetupExtra both check it
  // first.
  o.Installed = *row.installed;
  o.Options = r->cfg.Browser;
  o.Options.Origins = r->origins;
  o.URL = page;
  o.Headless = r->cfg.Headless;
  o.Slow = SlowNotice(r, row.ID, row.Name, role);
  base::Result<std::shared_ptr<browser::Browser>> b = base::Error::New("not launched");
  if (row.tolvar) {
    b = co_await browser::LaunchTolvar(ctx, *row.tolvar, std::move(o));
  } else {
    // Profile precedence: a per-row entry in cfg.Profiles wins. Otherwise only the host ("wendle")
    // role gets cfg.Profile, and extras get none.
    if (auto it = r->cfg.Profiles.find(row.ID); it != r->cfg.Profiles.end()) {
      o.Profile = it->second;
    } else if (role == "wendle") {
      o.Profile = r->cfg.Profile;
    }
    b = co_await browser::Launch(ctx, std::move(o));
  }
  if (!b.ok()) co_return base::Wrapf(b.error(), "launch {}", row.Name);
  {
    // Recorded before saving and emitting, so Cleanup still closes this browser if a later step
    // fails.
    base::MutexLock lock(r->mu);
    r->launched.push_back({row.ID, *b});
  }
  // Only the host launch is remembered, on the worker pool. A failure is only logged and does not
  // fail the launch.
  if (role == "wendle") {
    auto opts = r->cfg.Browser;
    auto saved = co_await loop::DefaultPool().Run(SaveLastCall(row.ID, (*b)->Profile, opts));
    std::string failed = saved.ok() ? *saved : saved.error().Text();
    if (!failed.empty()) r->cfg.Logf(fmt::format("remember last launch: {}", failed));
  }
  r->emit(Event{.Kind = "launched",
                .Browser = row.ID,
                .Name = row.Name,
                .Version = row.Version,
                .Role = role,
                .PID = (*b)->PID,
                .Profile = (*b)->Profile,
                .ProfileDir = (*b)->ProfileDir,
                .CDP = (*b)->CDP,
                .WebSocketURL = (*b)->WebSocketURL});
  co_return *b;
}

// Launches an installed row or uses an endpoint row's addresses, then dials devtools and records
// the host. It then emits "attached". For a browser it did not launch, it makes sure a wendle tab
// exists and may emit "foreign-browser".
loop::Task<base::Error> SetupHost(std::shared_ptr<Run> r, base::Context ctx, browser::Entry given) {
  auto resolved = co_await ResolveTolvarRow(r, ctx, std::move(given));
  if (!resolved.ok()) co_return resolved.error();
  browser::Entry row = std::move(*resolved);
  Browser b{.ID = row.ID, .Name = row.Name, .Version = row.Version, .Wendle = true};
  if (row.Kind == "installed") {
    if (!row.installed) co_return base::Errorf("{} is not a browser", row.ID);
    auto l = co_await Launch(r, ctx, "wendle", r->cfg.Page, row);
    if (!l.ok()) co_return l.error();
    b.CDP = (*l)->CDP;
    b.WebSocketURL = (*l)->WebSocketURL;
    b.Launched = true;
  } else if (row.endpoint) {
    b.CDP = row.endpoint->CDP;
    b.WebSocketURL = row.endpoint->WebSocketURL;
  } else {
    co_return base::Errorf("{} is not a browser", row.ID);
  }
  {
    auto [dctx, cancel] = base::WithTimeout(ctx, 10s);
    // The WebSocket URL is preferred when known; otherwise the CDP address is dialed.
    auto c = co_await devtools::Dial(dctx, b.WebSocketURL.empty() ? b.CDP : b.WebSocketURL);
    if (!c.ok()) co_return base::Wrapf(c.error(), "attach to {}", row.Name);
    r->client = std::move(*c);
  }
  r->browsers.push_back(b);
  r->hostName = row.Name;
  r->emit(Event{.Kind = "attached",
                .Browser = row.ID,
                .Name = row.Name,
                .Version = row.Version,
                .Role = "wendle",
                .Launched = b.Launched,
                .CDP = b.CDP,
                .WebSocketURL = b.WebSocketURL});
  // A launched host was started with cfg.Page as its URL, so it needs no tab check and no foreign
  // warning.
  if (b.Launched) co_return base::Error();
  auto opened = co_await EnsureTab(r, ctx);
  if (!opened.ok()) co_return opened.error();
  // Older-edition rows are always reported as foreign; other rows only when foreign() says so.
  if (IsTolvar(row)) {
    r->emit(Event{.Kind = "foreign-browser",
                  .Browser = row.ID,
                  .Name = row.Name,
                  .Profile = row.tolvar ? row.tolvar->Label : "tolvar",
                  .CDP = b.CDP,
                  .OpenedTab = *opened});
  } else if (r->foreign(row)) {
    r->emit(Event{.Kind = "foreign-browser",
                  .Browser = row.ID,
                  .Name = row.Name,
                  .Profile = ProfileLabel(*row.endpoint),
                  .CDP = b.CDP,
                  .OpenedTab = *opened});
  }
  co_return base::Error();
}

// Like SetupHost, but a launched extra opens no page, gets no devtools client and no tab check,
// and leaves hostName untouched.
loop::Task<base::Error> SetupExtra(std::shared_ptr<Run> r, base::Context ctx, browser::Entry given) {
  auto resolved = co_await ResolveTolvarRow(r, ctx, std::move(given));
  if (!resolved.ok()) co_return resolved.error();
  browser::Entry row = std::move(*resolved);
  Browser b{.ID = row.ID, .Name = row.Name, .Version = row.Version};
  if (row.Kind == "installed" && row.installed) {
    auto l = co_await Launch(r, ctx, "extra", "", row);
    if (!l.ok()) co_return l.error();
    b.CDP = (*l)->CDP;
    b.WebSocketURL = (*l)->WebSocketURL;
    b.Launched = true;
  } else if (row.endpoint) {
    b.CDP = row.endpoint->CDP;
    b.WebSocketURL = row.endpoint->WebSocketURL;
  }
  r->browsers.push_back(b);
  r->emit(Event{.Kind = "attached",
                .Browser = row.ID,
                .Name = row.Name,
                .Version = row.Version,
                .Role = "extra",
                .Launched = b.Launched,
                .CDP = b.CDP,
                .WebSocketURL = b.WebSocketURL});
  co_return base::Error();
}

// A serving cycle's event pump and the waits of its tasks.
struct Cycle {
  base::Mutex mu;
  // Woken on every queue push and on close, so Pump re-checks the queue.
  std::vector<std::shared_ptr<loop::Waker>> waiters ZELK_GUARDED_BY(mu);
  bool closed ZELK_GUARDED_BY(mu) = false;
  EventQueue queue;
  std::optional<Relink> relink;  // the slot, written by the relink waiter
  // Each signal closes when its task ends: Pump, RelinkWaiter and WatchBrowsers. ServeLink waits
  // on them during teardown.
  base::Signal pumpDone, relinkDone, liveDone;
  Cycle()
      : queue([this] {
          base::MutexLock lock(mu);
          loop::WakeAll(waiters);
        }) {}
  // Pump still drains whatever is queued before exiting, because its check tries TryPop before
  // closed.
  void close() {
    base::MutexLock lock(mu);
    closed = true;
    loop::WakeAll(waiters);
  }
};

// The run event of a node event, when it has one. Runs on the node's task:
// it only builds a value.
std::optional<Event> RunEventOf(const node::Event& ev) {
  if (ev.Kind == "connecting") return Event{.Kind = "connecting"};
  // The peer name is empty when the event carries no peer.
  if (ev.Kind == "linked") return Event{.Kind = "linked", .Peer = ev.Peer ? ev.Peer->Name : std::string()};
  if (ev.Kind == "link-down") {
    return Event{.Kind = "link-lost", .Reason = ev.Reason, .Message = ev.Err ? ev.Err.Text() : std::string()};
  }
  if (ev.Kind == "dropped") return Event{.Kind = "dropped", .Stream = ev.Stream, .Count = ev.Count};
  if (ev.Kind == "stream-open" || ev.Kind == "stream-close") return Event{.Kind = ev.Kind, .Stream = ev.Stream};
  // A credential event without credential details yields no run event.
  if (ev.Kind == "credential" && ev.Cred) {
    return Event{.Kind = "credential",
                 .Op = ev.Cred->Op,
                 .Provider = ev.Cred->Provider,
                 .LeaseID = ev.Cred->LeaseID,
                 .ExpiresAt = ev.Cred->ExpiresAt,
                 .By = ev.Cred->By,
                 .Upstream = ev.Cred->Upstream};
  }
  return std::nullopt;
}

// The pusher holds the Cycle strongly, so the queue outlives any node callback still running.
std::function<void(const node::Event&)> QueuePusher(std::shared_ptr<Cycle> c) {
  return [c = std::move(c)](const node::Event& ev) {
    // Hands a beacon over without waiting: fit for the node's task.
    if (ev.Kind == "link-down" && ev.Err) telemetry::ReportError("link", ev.Err);
    if (auto e = RunEventOf(ev)) c->queue.Push(std::move(*e));
  };
}

// A link joins the kernel service; once the service listens, the page
// learns its address.
loop::Task<void> JoinKernel(std::shared_ptr<Run> r, std::shared_ptr<caps::kernelin::Service> kernel,
                            std::shared_ptr<link::Link> l, base::Context ctx) {
  kernel->Add(std::move(l));
  // A page whose hello comes late joins on the service's own task.
  for (int i = 0; i < 100 && !kernel->Addr(); ++i) {
    // Polls for the service's address up to 100 times at 100ms, about 10s in all. It returns early
    // once ctx is stopped. With no address by then, no "kernel" event is sent.
    if (!co_await loop::Sleep(100ms, ctx.StopToken())) co_return;
  }
  if (auto addr = kernel->Addr()) {
    r->emit(Event{.Kind = "kernel", .Kernel = caps::kernelin::URL("<port>", addr->port())});
  }
}

// Each "linked" event that carries a Link spawns its own JoinKernel, which holds the Run, the
// service and ctx.
std::function<void(const node::Event&)> KernelJoiner(const std::shared_ptr<Run>& r,
                                                     std::shared_ptr<caps::kernelin::Service> kernel,
                                                     base::Context ctx) {
  return [r, kernel = std::move(kernel), ctx](const node::Event& ev) {
    if (ev.Kind == "linked" && ev.Link) loop::Spawn(JoinKernel(r, kernel, ev.Link, ctx));
  };
}

// Runs on the worker pool and returns the close error text, empty on success.
std::function<std::string()> KernelCloser(std::shared_ptr<caps::kernelin::Service> kernel) {
  return [kernel = std::move(kernel)] { return kernel->Close().Text(); };
}

// The cycle's single consumer: events reach cfg.Emit in queue order. A "linked" event is enriched
// with the current tab, the node's caps and the policy summary. When cfg.EmitRoom is set, its
// awaitable is awaited before each emit.
loop::Task<void> Pump(std::shared_ptr<Run> r, std::shared_ptr<Cycle> c, node::Node* n, std::string policy) {
  for (;;) {
    auto next = co_await loop::WaitReady<std::optional<Event>>(c->mu, &c->waiters, std::stop_token{},
                                                               [&c]() -> std::optional<std::optional<Event>> {
                                                                 c->mu.AssertHeld();  // WaitReady holds it
                                                                 if (auto e = c->queue.TryPop())
                                                                   return std::optional<Event>(std::move(*e));
                                                                 if (c->closed) return std::optional<Event>();
                                                                 return std::nullopt;
                                                               });
    // Ends when WaitReady gives no value or when the queue is closed and drained.
    if (!next || !*next) break;
    Event e = std::move(**next);
    if (e.Kind == "linked") {
      // The tab lookup uses a background context with its own 2s limit, so it does not depend on
      // the cycle's cancellation.
      auto [tctx, cancel] = base::WithTimeout(base::Context::Background(), 2s);
      e.Tab = co_await WendleTab(r, tctx);
      e.Caps = n->Caps();
      e.Policy = policy;
    }
    if (r->cfg.EmitRoom) {
      auto room = r->cfg.EmitRoom();
      co_await std::move(room);
    }
    r->emit(std::move(e));
  }
  c->pumpDone.Close();
}

// Waits for at most one relink request. If one arrives before ctx ends, it is stored in the
// cycle's slot and the cycle is cancelled with a bye reason, which ends n->Serve. relinkDone
// closes in every case, including when no Relink queue is configured.
loop::Task<void> RelinkWaiter(std::shared_ptr<Run> r, std::shared_ptr<Cycle> c, base::Context ctx,
                              std::shared_ptr<base::Canceler> cancel) {
  if (r->cfg.Relink) {
    auto req = co_await r->cfg.Relink->Next(ctx.StopToken());
    if (req && !ctx.Done()) {
      c->relink = std::move(*req);
      cancel->Cancel(node::MakeBye("zelk is relinking"));
    }
  }
  c->relinkDone.Close();
}

// Edge-triggered: a browser is reported once when it leaves the live set and once when it returns,
// with gone carrying that state between ticks. For example, live={a} then {a,b} emits browser-gone
// for b, then browser-back for b. The reason "no-browser-session" is used for IDs in unlisted.
void CheckBrowsers(Run& r, const std::set<std::string>& live, std::set<std::string>& gone,
                   const std::set<std::string>& unlisted) {
  for (const auto& b : r.browsers) {
    std::string role = b.Wendle ? "wendle" : "extra";
    bool isLive = live.count(b.ID) > 0, isGone = gone.count(b.ID) > 0;
    if (!isLive && !isGone) {
      gone.insert(b.ID);
      r.emit(Event{.Kind = "browser-gone",
                   .Browser = b.ID,
                   .Name = b.Name,
                   .Role = role,
                   .Reason = unlisted.count(b.ID) ? "no-browser-session" : ""});
    } else if (isLive && isGone) {
      gone.erase(b.ID);
      r.emit(Event{.Kind = "browser-back", .Browser = b.ID, .Name = b.Name, .Role = role});
    }
  }
}

// Checks once a second until ctx is stopped, then signals liveDone.
loop::Task<void> WatchBrowsers(std::shared_ptr<Run> r, std::shared_ptr<Cycle> c, base::Context ctx,
                               std::function<std::set<std::string>()> live, std::set<std::string> unlisted) {
  std::set<std::string> gone;
  while (co_await loop::Sleep(1s, ctx.StopToken())) CheckBrowsers(*r, live(), gone, unlisted);
  c->liveDone.Close();
}

// Builds the cycle's local policy. The browsers' CDP ports are collected as driven ports, with
// unparsable ones skipped as 0. The kernel port counts as the run's own port. Allow and deny rules
// are layered on top. browser::Guard must then accept it, and any error it returns fails the
// cycle.
loop::Task<base::Result<policy::Policy>> CyclePolicy(std::shared_ptr<Run> r, base::Context ctx) {
  std::vector<std::uint16_t> driven;
  for (const auto& b : r->browsers) {
    if (auto p = portOf(b.CDP)) driven.push_back(p);
  }
  std::vector<std::uint16_t> own;
  if (r->kernel > 0) own.push_back(static_cast<std::uint16_t>(r->kernel));
  policy::Policy pol = policy::Local(own).With(r->cfg.Allow, r->cfg.Deny);
  browser::Options opts = r->cfg.Browser;
  opts.Status = ViewStatus(r);
  if (auto err = co_await browser::Guard(ctx, pol, driven, r->cfg.Expose, opts, r->cfg.Logf)) co_return err;
  co_return pol;
}

// Captures the node by raw pointer. ServeLink awaits this call while it still owns the node.
std::function<base::Result<Caps>()> RegisterCall(const std::shared_ptr<Run>& r, base::Context ctx, node::Node* n,
                                                 policy::Policy pol) {
  return [r, ctx = std::move(ctx), n, pol = std::move(pol)] { return r->cfg.Register(ctx, *n, pol, r->browsers); };
}

// Wraps the release as a bool-returning job for RunWhenRoom.
std::function<bool()> ReleaseCall(std::function<void()> release) {
  return [release = std::move(release)] {
    release();
    return true;
  };
}

// One serving cycle; true asks for another.
loop::Task<base::Result<bool>> ServeLink(std::shared_ptr<Run> r, base::Context runCtx) {
  // A child of runCtx, so a relink cancels only this cycle and not the run.
  auto cycle = base::WithCancel(runCtx);
  base::Context ctx = cycle.first;
  // Shared so that RelinkWaiter can cancel the cycle from its own task.
  auto cancel = std::make_shared<base::Canceler>(std::move(cycle.second));
  // Reset every cycle, because a relink may have changed cfg.Kernel.
  r->kernel = 0;
  if (r->cfg.Kernel > 0) {
    r->kernel =
        caps::kernelin::Pick(static_cast<std::uint16_t>(std::min<std::int64_t>(r->cfg.Kernel, 65535)), r->statusFn());
  }

  auto pol = co_await CyclePolicy(r, ctx);
  if (!pol.ok()) co_return pol.error();
  auto n = std::make_unique<node::Node>(node::Config{
      .Name = r->cfg.Name,
      .Host = r->cfg.Name,
      .Version = r->cfg.Version,
      .Mode = "local",
      .Policy = *pol,
      .Exit = true,
      .Logf = r->cfg.Logf,
      .Status = r->cfg.Logf,
  });
  if (r->kernel > 0) caps::kernelin::Announce(*n, static_cast<std::uint16_t>(r->kernel));
  // The hook may block (the control socket takes its lock file and waits
  // for a previous owner): never on a loop thread.
  auto hooked = co_await loop::DefaultPool().Run(RegisterCall(r, ctx, n.get(), *pol));
  if (!hooked.ok()) co_return hooked.error();
  base::Result<Caps> caps = std::move(*hooked);
  // Two layers of failure: hooked fails if the pool call fails, caps fails if the hook itself
  // does.
  if (!caps.ok()) co_return caps.error();

  auto c = std::make_shared<Cycle>();
  // Subscribed before Pump is spawned; events that arrive first wait in the queue.
  auto unsubscribe = n->Subscribe(QueuePusher(c));
  std::shared_ptr<caps::kernelin::Service> kernel;
  std::function<void()> kernelUnsubscribe;
  if (r->kernel > 0) {
    kernel = caps::kernelin::Service::New(caps::kernelin::Config{
        .Port = static_cast<std::uint16_t>(r->kernel), .Logf = r->cfg.Logf, .Status = r->statusFn()});
    kernelUnsubscribe = n->Subscribe(KernelJoiner(r, kernel, ctx));
  }
  std::string summary = pol->Summary();
  loop::Spawn(Pump(r, c, n.get(), summary));
  loop::Spawn(RelinkWaiter(r, c, ctx, cancel));

  signal::CDPOptions so;
  so.Client = signal::DevToolsOf(r->client);
  so.Origins = r->allowed;
  so.Tab = TabFilter(r);
  so.Logf = r->cfg.Logf;
  so.Status = r->statusFn();
  auto sig = signal::CDP::New(std::move(so));

  r->emit(Event{.Kind = "serving", .Caps = n->Caps(), .Policy = summary, .Compute = r->cfg.Compute});

  // The watcher gets its own child context. It keeps running through teardown until liveCancel,
  // after the outcome is decided.
  auto liveWatch = base::WithCancel(ctx);
  base::Context liveCtx = liveWatch.first;
  base::Canceler liveCancel = std::move(liveWatch.second);
  bool watching = static_cast<bool>(caps->Live);
  if (watching) loop::Spawn(WatchBrowsers(r, c, liveCtx, caps->Live, caps->Unlisted));

  base::Error served = co_await n->Serve(ctx, *sig);

  // Teardown order matters. Cancelling ends the relink wait. Unsubscribing before close stops new
  // pushes. Waiting on pumpDone makes sure every event of this cycle is emitted before the signal
  // source is closed and before the next cycle or Cleanup.
  cancel->Cancel();
  co_await WaitFor(c->relinkDone.Token());
  unsubscribe();
  c->close();
  co_await WaitFor(c->pumpDone.Token());
  (void)sig->Close();
  co_await WaitFor(sig->Done());

  base::Result<bool> outcome = false;
  // Three outcomes. If the host's devtools connection closed, a status line is sent and the result
  // is false. If a relink is pending, its Kernel and Compute are adopted and the client is kept
  // for the next cycle. Otherwise the client is closed and Serve's error is returned.
  if (r->client->Done().Closed() && !runCtx.Done()) {
    r->status(r->hostName + " closed");
  } else if (c->relink && !runCtx.Done()) {
    r->cfg.Kernel = c->relink->Kernel;
    r->cfg.Compute = c->relink->Compute;
    outcome = true;
  } else {
    (void)co_await r->client->Close();
    // A Serve error is returned only if the cycle was not cancelled; errors caused by cancellation
    // are dropped.
    if (served && !ctx.Done()) outcome = served;
  }
  liveCancel.Cancel();
  if (watching) co_await WaitFor(c->liveDone.Token());
  if (kernel) {
    kernelUnsubscribe();
    // Closing waits for the service's tasks: not on a loop thread.
    auto closed = co_await loop::DefaultPool().Run(KernelCloser(kernel));
    std::string failed = closed.ok() ? *closed : closed.error().Text();
    if (!failed.empty()) r->cfg.Logf("close kernel service: " + failed);
  }
  if (caps->Release) {
    // Closing the control socket waits for its answers in hand.
    // Only a full pool refuses, and the release must happen all the same:
    // it waits for a free place.
    (void)co_await loop::DefaultPool().RunWhenRoom(ReleaseCall(caps->Release), std::stop_token{});
  }
  cancel->Cancel();
  co_return outcome;
}

// Rows are validated by Check, rows[0] is set up as the host and the rest as extras, in order. The
// first set-up failure is reported and returned.
loop::Task<base::Error> Start(std::shared_ptr<Run> r, base::Context ctx, std::vector<browser::Entry> rows) {
  if (auto err = Check(rows)) co_return err;
  auto origins = PageOrigins(r->cfg.Page, r->cfg.Origins);
  if (!origins.ok()) co_return origins.error();
  r->origins = *origins;
  auto allowed = signal::NewOrigins(r->origins);
  if (!allowed.ok()) co_return allowed.error();
  r->allowed = *allowed;
  // A failed set-up is reported in the form reportable() gives it, which
  // never names the older edition's folders or addresses.
  if (auto err = co_await SetupHost(r, ctx, rows[0])) {
    telemetry::ReportError("browser", reportable(rows[0], err));
    co_return err;
  }
  for (std::size_t i = 1; i < rows.size(); ++i) {
    if (auto err = co_await SetupExtra(r, ctx, rows[i])) {
      telemetry::ReportError("browser", reportable(rows[i], err));
      co_return err;
    }
  }
  // Each true result starts another cycle with the same client and browsers. false ends the run
  // without error.
  for (;;) {
    auto relink = co_await ServeLink(r, ctx);
    if (!relink.ok()) co_return relink.error();
    if (!*relink) co_return base::Error();
  }
}

loop::Task<void> CloseOne(std::shared_ptr<browser::Browser> b, std::shared_ptr<base::Error> out,
                          std::shared_ptr<base::Signal> done) {
  // Each browser gets its own 15s limit to close. The result goes into out, and done signals
  // completion.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 15s);
  *out = co_await b->Close(ctx);
  done->Close();
}

// Closes the devtools client first, then takes the launched list under the lock. If cfg.Keep says
// so, the browsers are left running and reported as kept. Otherwise they are all closed
// concurrently. Cleanup then emits an "error" event for each failure and a "closed" event listing
// the successes, in launch order.
loop::Task<void> Cleanup(std::shared_ptr<Run> r) {
  if (r->client) {
    (void)co_await r->client->Close();
  }
  std::vector<Launched> all;
  {
    base::MutexLock lock(r->mu);
    all.swap(r->launched);
  }
  if (r->cfg.Keep && r->cfg.Keep()) {
    std::vector<std::string> kept;
    for (const auto& l : all) kept.push_back(l.id);
    r->emit(Event{.Kind = "closed", .Kept = std::move(kept)});
    co_return;
  }
  std::vector<std::shared_ptr<base::Error>> errs(all.size());
  std::vector<std::shared_ptr<base::Signal>> dones(all.size());
  for (std::size_t i = all.size(); i-- > 0;) {
    errs[i] = std::make_shared<base::Error>();
    dones[i] = std::make_shared<base::Signal>();
    loop::Spawn(CloseOne(all[i].b, errs[i], dones[i]));
  }
  // Waits for every close to finish before reading any result, so errs is complete.
  for (auto& d : dones) co_await WaitFor(d->Token());
  std::vector<std::string> closed;
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (*errs[i]) {
      r->emit(Event{.Kind = "error", .Browser = all[i].id, .Message = errs[i]->Text()});
    } else {
      closed.push_back(all[i].id);
    }
  }
  r->emit(Event{.Kind = "closed", .Browsers = std::move(closed)});
}

}  // namespace

// Fills defaults for the callbacks the flow calls without checks, runs Start, and always runs
// Cleanup. Start's error is emitted only when ctx is still live. A cancelled run returns no error.
loop::Task<base::Error> RunFlow(base::Context ctx, std::vector<browser::Entry> rows, Config cfg) {
  auto r = std::make_shared<Run>();
  r->cfg = std::move(cfg);
  if (r->cfg.Page.empty()) {
    // With no page given, the older edition's home page is used when the first row is the older
    // edition, and the wendle page otherwise.
    if (!rows.empty() && IsTolvar(rows[0])) {
      r->cfg.Page = std::string(TolvarHomePage());
      r->tolvarHome = true;
    } else {
      r->cfg.Page = std::string(DefaultPage());
    }
  }
  if (!r->cfg.Logf) r->cfg.Logf = [](const std::string&) {};
  if (!r->cfg.Register) {
    r->cfg.Register = [](const base::Context&, node::Node&, const policy::Policy&,
                         const std::vector<Browser>&) -> base::Result<Caps> { return Caps{}; };
  }
  if (!r->cfg.Emit) r->cfg.Emit = [](const Event&) {};

  base::Error err = co_await Start(r, ctx, std::move(rows));
  if (err && !ctx.Done()) r->emit(Event{.Kind = "error", .Message = err.Text()});
  co_await Cleanup(r);
  if (ctx.Done()) co_return base::Error();
  co_return err;
}

}  // namespace zelk::flow
