// The pairing session behind zelk open, zelk pair and the default run's
// fallback: set-up, serving, tear-down, and everything it reports.
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>

#include <fmt/format.h>

#include "base/mutex.h"
#include "base/signal.h"
#include "base/text.h"
#include "base/thread_annotations.h"
#include "browser/guard.h"
#include "browser/options.h"
#include "caps/fs/mount.h"
#include "caps/kernelin/kernelin.h"
#include "caps/morrik/morrik.h"
#include "cmd/zelk/ctl.h"
#include "cmd/zelk/open.h"
#include "cmd/zelk/opener.h"
#include "cmd/zelk/page_folder.h"
#include "cmd/zelk/pairing_cycle.h"
#include "cmd/zelk/pairing_page.h"
#include "cmd/zelk/serving.h"
#include "cmd/zelk/stop.h"
#include "cmd/zelk/version.h"
#include "ctl/ctl.h"
#include "flow/event.h"
#include "flow/output.h"
#include "flow/run.h"
#include "json/parse.h"
#include "json/value.h"
#include "json/writer.h"
#include "loop/loop.h"
#include "loop/wait.h"
#include "loop/pool.h"
#include "node/node.h"
#include "policy/policy.h"
#include "signal/loopback/fingerprint.h"
#include "signal/loopback/identity.h"
#include "signal/loopback/listener.h"
#include "signal/loopback/peers.h"
#include "signal/message.h"
#include "signal/origins.h"
#include "telemetry/telemetry.h"

namespace zelk::cmd {

namespace {

namespace lb = signal::loopback;

// How long a session that ends waits for its last events to reach a caller's
// sink that is slow to take them.
constexpr auto kLaneDrain = std::chrono::seconds(10);

// The session's events on their way to a caller's sink that asks them to
// wait for room: queued without waiting (some come from the node's tasks),
// handed on in order by one task.
struct Lane {
  base::Mutex mu;
  std::vector<std::shared_ptr<loop::Waker>> waiters ZELK_GUARDED_BY(mu);
  bool closed ZELK_GUARDED_BY(mu) = false;
  flow::EventQueue q;
  base::Signal done;  // the task has handed on everything

  Lane()
      : q([this] {
          base::MutexLock lock(mu);
          loop::WakeAll(waiters);
        }) {}
};

// The lane's next event, or its end once closed and empty.
std::function<std::optional<std::optional<flow::Event>>()> LaneNext(std::shared_ptr<Lane> lane) {
  return [lane]() -> std::optional<std::optional<flow::Event>> {
    lane->mu.AssertHeld();  // WaitReady holds it
    if (std::optional<flow::Event> e = lane->q.TryPop()) return std::optional<flow::Event>(std::move(*e));
    if (lane->closed) return std::optional<flow::Event>();
    return std::nullopt;
  };
}

loop::Task<void> DrainLane(std::shared_ptr<Lane> lane, std::function<void(const flow::Event&)> emit,
                           std::function<loop::Task<void>()> room) {
  for (;;) {
    auto ready = LaneNext(lane);
    auto wait =
        loop::WaitReady<std::optional<flow::Event>>(lane->mu, &lane->waiters, std::stop_token{}, std::move(ready));
    std::optional<std::optional<flow::Event>> next = co_await std::move(wait);
    if (!next || !*next) break;
    auto space = room();
    co_await std::move(space);
    emit(**next);
  }
  lane->done.Close();
}

// One JSON line: members by key, each already encoded; written in key order.
using Line = std::map<std::string, std::string>;

std::string Str(std::string_view s) { return json::Quote(s); }
std::string List(const std::vector<std::string>& items) {
  json::ArrayWriter a;
  for (const auto& i : items) a.Add(i);
  return a.Text();
}

class OpenRun : public std::enable_shared_from_this<OpenRun> {
 public:
  OpenRun(std::shared_ptr<flow::Output> out, std::shared_ptr<flow::Output> err, OpenFlags f, OpenOptions o)
      : opts_(std::move(o)), f_(std::move(f)), out_(std::move(out)), err_(std::move(err)) {
    const char* debug = std::getenv("ZELK_DEBUG");
    debugOn_ = debug && *debug && !opts_.emit;
  }

  int Serve(int inFd);

 private:
  // Output.
  void status(const std::string& line);
  void logf(const std::string& line);
  // What the session's parts hold of it: they must not keep it alive, as
  // it holds them.
  std::function<void(const std::string&)> statusFunc() {
    return [weak = weak_from_this()](const std::string& line) {
      if (auto self = weak.lock()) self->status(line);
    };
  }
  std::function<void(const std::string&)> logFunc() {
    return [weak = weak_from_this()](const std::string& line) {
      if (auto self = weak.lock()) self->logf(line);
    };
  }
  void event(Line line);
  void emitEvent(flow::Event e) {
    if (lane_) {
      lane_->q.Push(std::move(e));
    } else if (opts_.emit) {
      opts_.emit(e);
    }
  }
  // Hands the caller's sink what the lane still holds, then leaves it.
  void finishLane();
  void closedEvent();
  void printURL(const std::string& url);
  void linkEvent(const node::Event& ev);
  void dashEvent(const node::Event& ev);
  int fail(const base::Error& err);

  // The pairing URL in the default browser, by way of a page file.
  base::Error openPage(const std::string& url, const std::string& token);
  // `token` is spent or over: the page that carried it is of no more use.
  void pageDone(const std::string& token);
  void removePage();

  // Steps.
  base::Error listen();
  base::Result<std::function<void()>> serveCaps(const base::Context& ctx);
  json::Value revoke(const ctl::Request& req);
  std::vector<uint16_t> ownPorts() const {
    std::vector<uint16_t> ports{static_cast<uint16_t>(ln_->Port())};
    if (!f_.noKernel) ports.push_back(static_cast<uint16_t>(f_.kernelPort));
    return ports;
  }

  OpenOptions opts_;
  OpenFlags f_;
  // Written off the loop: the node's tasks report here and must never wait
  // for a reader.
  const std::shared_ptr<flow::Output> out_;
  const std::shared_ptr<flow::Output> err_;
  bool debugOn_ = false;

  base::Mutex outMu_;  // also keeps the JSON lines in order
  bool closed_ ZELK_GUARDED_BY(outMu_) = false;

  std::shared_ptr<lb::Listener> ln_;
  std::shared_ptr<lb::Identity> id_;
  std::unique_ptr<node::Node> node_;
  policy::Policy pol_;
  std::string host_;
  flow::ResourceSource res_;
  Stopper* st_ = nullptr;
  std::shared_ptr<PairingCycle> cycle_;
  std::shared_ptr<Lane> lane_;  // set before the first event, with opts_.room

  base::Mutex pageMu_;
  std::shared_ptr<PairingPage> page_ ZELK_GUARDED_BY(pageMu_);
  std::string pageToken_ ZELK_GUARDED_BY(pageMu_);
};

void OpenRun::finishLane() {
  if (!lane_) return;
  {
    base::MutexLock lock(lane_->mu);
    lane_->closed = true;
    loop::WakeAll(lane_->waiters);
  }
  (void)loop::BlockUntil(lane_->done.Token(), loop::Now(opts_.clock) + kLaneDrain, opts_.clock);
}

base::Error OpenRun::openPage(const std::string& url, const std::string& token) {
  // The opener, and the browser it starts, are handed the page file, never
  // the URL: a command line is every local user's to read. The file is
  // where the default browser can read it.
  auto folder = PairingPageFolder();
  if (!folder.ok()) return folder.error();
  auto page = PairingPage::Write(*folder, url, opts_.clock);
  if (!page.ok()) return page.error();
  {
    base::MutexLock lock(pageMu_);
    page_ = *page;
    pageToken_ = token;
  }
  return OpenBrowser((*page)->FileURL(), kOpenWait, opts_.clock);
}

void OpenRun::pageDone(const std::string& token) {
  std::shared_ptr<PairingPage> page;
  {
    base::MutexLock lock(pageMu_);
    if (!page_ || pageToken_ != token) return;
    page = std::move(page_);
  }
  // Called on the loop: the file system is the pool's. Without room there,
  // the page goes when its last holder lets it go.
  (void)loop::DefaultPool().TryPost([page] { page->Remove(); });
}

void OpenRun::removePage() {
  std::shared_ptr<PairingPage> page;
  {
    base::MutexLock lock(pageMu_);
    page = std::move(page_);
  }
  if (page) page->Remove();
}

void OpenRun::status(const std::string& line) {
  if (opts_.emit) {
    emitEvent(flow::Event{.Kind = "status", .Message = line});
    return;
  }
  // The text may carry what a page sent: nothing in it ends the line or
  // drives the terminal.
  err_->Write("zelk: " + base::EscapeUnprintable(line) + "\n");
}

void OpenRun::logf(const std::string& line) {
  if (!debugOn_) return;
  err_->Write("zelk debug: " + base::EscapeUnprintable(line) + "\n");
}

void OpenRun::event(Line line) {
  if (!opts_.json) return;
  line["schema"] = "1";
  json::ObjectWriter w;
  for (const auto& [key, value] : line) w.FieldRaw(key, value);
  bool closing = line.count("event") && line["event"] == Str("closed");
  base::MutexLock lock(outMu_);
  if (closed_) return;
  // The last line is one a reader must never miss, however full the queue.
  out_->Write(w.Text() + "\n", closing);
  closed_ = closing;
}

void OpenRun::closedEvent() {
  Line line{{"event", Str("closed")}, {"browsers", "[]"}};
  if (st_ && st_->Kept()) line["kept"] = "[]";
  event(std::move(line));
}

void OpenRun::printURL(const std::string& url) {
  if (opts_.emit) {
    emitEvent(flow::Event{.Kind = "pairing", .URL = url});
  } else if (opts_.json) {
    event({{"event", Str("pairing")}, {"url", Str(url)}});
  } else {
    out_->Write(url + "\n");
  }
}

void OpenRun::linkEvent(const node::Event& ev) {
  if (!opts_.json) return;
  if (ev.Kind == "credential" && ev.Cred) {
    // The run event's form, its keys in order.
    auto parsed = json::ParseValue(flow::CredentialEvent(*ev.Cred).MarshalJSON());
    if (!parsed.ok()) return;
    Line line;
    for (const json::Member& m : parsed->Members()) line[m.key] = json::Encode(m.value);
    event(std::move(line));
    return;
  }
  if (ev.Link) {
    Line line{{"mode", Str("loopback")}, {"device", Str(lb::PeerFingerprint(*ev.Link))}};
    if (ev.Kind == "linked") {
      line["event"] = Str("linked");
      std::string peer = ev.Peer ? ev.Peer->Name : std::string();
      if (!peer.empty()) line["peer"] = Str(peer);
      line["caps"] = List(node_->Caps());
      line["policy"] = Str(pol_.Summary());
      line["resources"] = res_.Of(node_->Hello()).JSON();
      event(std::move(line));
    } else if (ev.Kind == "link-down") {
      line["event"] = Str("link-lost");
      if (!ev.Reason.empty()) {
        line["reason"] = Str(ev.Reason);
      } else if (ev.Err) {
        line["message"] = Str(ev.Err.Text());
      }
      event(std::move(line));
    } else if (ev.Kind == "connecting" && opts_.lifecycle) {
      event({{"event", Str("connecting")}, {"mode", Str("loopback")}});
    }
    return;
  }
  if (opts_.lifecycle && ev.Kind == "link-down" && ev.Err) {
    event({{"event", Str("error")}, {"mode", Str("loopback")}, {"message", Str(ev.Err.Text())}, {"retryable", "true"}});
  }
}

void OpenRun::dashEvent(const node::Event& ev) {
  if (!opts_.emit) return;
  flow::Event e;
  if (ev.Kind == "linked") {
    e = flow::Event{.Kind = "linked",
                    .Peer = ev.Peer ? ev.Peer->Name : std::string(),
                    .Caps = node_->Caps(),
                    .Policy = pol_.Summary()};
  } else if (ev.Kind == "dropped") {
    e = flow::Event{.Kind = "dropped", .Stream = ev.Stream, .Count = ev.Count};
  } else if (ev.Kind == "link-down") {
    e = flow::Event{.Kind = "link-lost", .Reason = ev.Reason, .Message = ev.Err ? ev.Err.Text() : std::string()};
  } else if (ev.Kind == "connecting") {
    e = flow::Event{.Kind = "connecting"};
  } else if (ev.Kind == "credential" && ev.Cred) {
    e = flow::CredentialEvent(*ev.Cred);
  } else if (ev.Kind == "stream-open" || ev.Kind == "stream-close") {
    e = flow::Event{.Kind = ev.Kind, .Stream = ev.Stream};
  } else {
    return;
  }
  emitEvent(std::move(e));
}

base::Error OpenRun::listen() {
  std::string page = f_.page.empty() ? std::string(flow::DefaultPage()) : f_.page;
  auto accepted = flow::PageOrigins(page, f_.origins);
  if (!accepted.ok()) return accepted.error();
  auto origins = signal::NewOrigins(*accepted);
  if (!origins.ok()) return origins.error();
  auto folder = lb::DefaultDir();
  if (!folder.ok()) return base::Error::New("no user config directory");
  auto id = lb::LoadIdentity(*folder);
  if (!id.ok()) return id.error();
  id_ = *id;
  host_ = f_.name.empty() ? node::DefaultHost() : f_.name;
  auto [first, last] = LoopbackPorts();
  lb::Config cfg{
      .Identity = id_,
      .Peers = std::make_shared<lb::Peers>((std::filesystem::path(*folder) / lb::kPeersFile).string()),
      .Origins = *origins,
      .FirstPort = first,
      .LastPort = last,
      .Name = host_,
      .NodeID = signal::ProcessNodeID(),
      .AnswerDelay = AnswerDelay(),
      .Logf = logFunc(),
      .Status = statusFunc(),
      .Spent =
          [weak = weak_from_this()](const std::string& token) {
            if (auto self = weak.lock()) self->pageDone(token);
          },
  };
  if (!f_.noKernel) cfg.Avoid.push_back(static_cast<int>(f_.kernelPort));
  auto ln = lb::Listener::Listen(std::move(cfg));
  if (!ln.ok()) return ln.error();
  ln_ = *ln;
  status(fmt::format("{}: {} ({}), fingerprint sha-256 {}",
                     id_->Created() ? "new loopback identity for this computer" : "this computer", host_,
                     lb::ShortFingerprint(id_->Fingerprint()), lb::Colons(id_->Fingerprint())));
  std::string addrs;
  for (const auto& a : ln_->Addrs()) addrs += (addrs.empty() ? "" : " and ") + a;
  status(fmt::format("listening on {}", addrs));
  return {};
}

base::Result<std::function<void()>> OpenRun::serveCaps(const base::Context& ctx) {
  // The session's own listeners are never the page's to reach.
  pol_ = policy::Local(ownPorts()).With(f_.allow, f_.deny);
  browser::Options discovery;
  discovery.Status = [status = statusFunc()](std::string_view line) { status(std::string(line)); };
  auto guardLog = [logf = logFunc()](const std::string& line) { logf("loopback: " + line); };
  if (auto err = loop::BlockOn(browser::Guard(ctx, pol_, {}, f_.expose.list, discovery, guardLog))) return err;

  node_ = std::make_unique<node::Node>(node::Config{
      .Name = f_.name,
      .Host = f_.name,
      .Version = Version(),
      .Mode = "local",
      .Policy = pol_,
      .Hosts = f_.hosts.hosts(),
      .Exit = true,
      .Logf = logFunc(),
      .Status = statusFunc(),
      // Every link of the session presents this computer's identity, the
      // fingerprint the pairing URL carried.
      .Certificates = {id_->Certificate()},
  });

  std::vector<caps::fs::Mount> mounts;
  std::vector<caps::fs::Rejected> refused;
  if (f_.loaded) {
    mounts = *f_.loaded;
    // Reported once already, by the caller; the JSON lines still list them.
    if (opts_.json) refused = caps::fs::LoadAll(f_.mounts, nullptr).Refused;
  } else {
    auto loaded = caps::fs::LoadAll(f_.mounts, statusFunc());
    mounts = std::move(loaded.Mounts);
    refused = std::move(loaded.Refused);
  }
  std::uint16_t kernelPort = f_.noKernel ? 0 : static_cast<std::uint16_t>(f_.kernelPort);
  res_.SFTP = f_.compute.SFTPOn();
  res_.KernelPort = kernelPort;
  for (const auto& m : mounts) res_.Mounts.push_back({m.Name, m.Root});
  for (const auto& r : refused) res_.Rejected.push_back({r.Path, r.Reason});

  std::function<void(const std::string&)> kernelUp;
  if (opts_.emit) {
    kernelUp = [weak = weak_from_this()](const std::string& url) {
      if (auto self = weak.lock()) self->emitEvent(flow::Event{.Kind = "kernel", .Kernel = url});
    };
  }
  auto offered = OfferCaps(*node_, OfferSettings{.morrik = !f_.noMorrik,
                                                 .compute = f_.compute,
                                                 .mounts = mounts,
                                                 .kernelPort = kernelPort,
                                                 .status = statusFunc(),
                                                 .logf = logFunc(),
                                                 .kernelUp = kernelUp});
  if (!offered.ok()) return offered.error();
  auto held = std::make_shared<Offered>(std::move(*offered));

  node_->Handle("unlink-loopback", "unlink", ln_->Unlink());
  auto unsubscribe = node_->Subscribe([weak = weak_from_this()](const node::Event& ev) {
    auto self = weak.lock();
    if (!self) return;
    self->linkEvent(ev);
    self->dashEvent(ev);
    if (!ev.Link) return;
    if (ev.Kind == "connecting") self->ln_->LinkUp(ev.Link);
    if (ev.Kind == "link-down") self->ln_->LinkDown(ev.Link);
  });
  // Made now rather than at the first offer, so that the first page does
  // not wait for it.
  (void)node_->API();

  std::string caps;
  for (const auto& c : node_->Caps()) caps += (caps.empty() ? "" : ", ") + c;
  status(fmt::format("offering {}; policy: {}", caps, pol_.Summary()));
  if (opts_.emit) {
    flow::Event serving{.Kind = "serving", .Caps = node_->Caps(), .Policy = pol_.Summary()};
    if (!f_.compute.runner.empty()) {
      serving.Compute = "ssh via";
      for (const auto& w : f_.compute.runner) serving.Compute += " " + w;
    }
    emitEvent(std::move(serving));
  }

  CtlServing ctl = ServeCtl(opts_.mode, *node_, kernelPort, st_, logFunc(), statusFunc());
  ctl.holder->Update([&](ctl::Status& s) { s.device = id_->Fingerprint(); });
  ctl.holder->Peers([ln = ln_] { return ln->Live(); });
  ctl.holder->Answer("revoke", [weak = weak_from_this()](const ctl::Request& req) {
    if (auto self = weak.lock()) return self->revoke(req);
    json::Value gone = json::Value::Object();
    gone.Set("error", json::Value::String("EINVAL"));
    return gone;
  });
  if (held->Broker()) caps::morrik::ServeLeases(ctl.holder.get(), held->Broker());
  auto unwatch = WatchLocal(ctl.holder, *node_, kernelPort);
  return std::function<void()>([unwatch, close = ctl.close, held, unsubscribe]() mutable {
    unwatch();
    close();
    unsubscribe();
    held.reset();  // kernel ingress, folders, SSH server
  });
}

json::Value OpenRun::revoke(const ctl::Request& req) {
  json::Value reply = json::Value::Object();
  std::string fp = lb::NormalizeFingerprint(req.fingerprint);
  if (fp.empty()) {
    reply.Set("error", json::Value::String("EINVAL"));
    return reply;
  }
  bool closed = ln_->Revoke(fp);
  if (closed) status(fmt::format("unpaired {}; closed its link", lb::ShortFingerprint(fp)));
  reply.Set("closed", json::Value::Bool(closed));
  reply.Set("ok", json::Value::Bool(true));
  return reply;
}

int OpenRun::fail(const base::Error& err) {
  if (opts_.emit) {
    // A caller's sink (the dashboard) shows the error once and then that
    // the session closed, as a run that fails does.
    emitEvent(flow::Event{.Kind = "error", .Message = err.Text()});
  } else {
    status(err.Text());
  }
  if (opts_.json) {
    event({{"event", Str("error")}, {"message", Str(err.Text())}, {"retryable", "false"}});
    closedEvent();
  }
  if (opts_.emit) {
    emitEvent(flow::Event{.Kind = "closed"});
    finishLane();
  }
  return 1;
}

int OpenRun::Serve(int inFd) {
  Stopper own;
  st_ = opts_.st ? opts_.st : &own;

  // The session's context: the caller's (a dashboard's) or one that
  // interrupt and terminate end.
  base::Context ctx;
  std::shared_ptr<base::Canceler> ownCancel;
  std::optional<SignalContext> signals;
  if (opts_.emit) {
    auto [child, cancel] = base::WithCancel(opts_.ctx);
    ctx = child;
    ownCancel = std::make_shared<base::Canceler>(std::move(cancel));
    st_->Set([ownCancel] { ownCancel->Cancel(); });
    if (opts_.room) {
      lane_ = std::make_shared<Lane>();
      loop::Spawn(DrainLane(lane_, opts_.emit, opts_.room));
    }
  } else {
    signals.emplace(base::Context::Background(), *st_, opts_.keep);
    if (signals->Err()) return fail(signals->Err());
    ctx = signals->ctx();
  }
  // Cancelled on every way out: the timers and the renewal reader end with it.
  struct CancelAtEnd {
    std::shared_ptr<base::Canceler> c;
    ~CancelAtEnd() {
      if (c) c->Cancel();
    }
  } cancelAtEnd{ownCancel};

  if (!opts_.notice.empty()) {
    status(opts_.notice);
    event({{"event", Str("mode")}, {"mode", Str("loopback")}, {"reason", Str("no-browser")}});
  }
  if (!f_.noKernel) {
    f_.kernelPort = caps::kernelin::Pick(static_cast<std::uint16_t>(f_.kernelPort), statusFunc());
  }
  if (auto err = listen()) {
    telemetry::ReportError("signal", err);
    return fail(err);
  }
  struct CloseListener {
    std::shared_ptr<lb::Listener> ln;
    ~CloseListener() { (void)ln->Close(); }
  } closeListener{ln_};

  auto release = serveCaps(ctx);
  if (!release.ok()) return fail(release.error());
  struct Release {
    std::function<void()> fn;
    ~Release() {
      if (fn) fn();
    }
  } releaseCaps{*release};

  cycle_ = PairingCycle::New(PairingCycle::Config{
      .mint = [ln = ln_] { return ln->Mint(); },
      .url = [ln = ln_, page = f_.page.empty() ? std::string(flow::DefaultPage()) : f_.page](
                 const std::string& token) { return ln->PairingURL(page, token); },
      .expire =
          [ln = ln_, weak = weak_from_this()](const std::string& token) {
            if (auto self = weak.lock()) self->pageDone(token);
            return ln->Expire(token);
          },
      .heard = [ln = ln_] { return ln->Heard(); },
      .status = statusFunc(),
      .show =
          [weak = weak_from_this()](const std::string& url) {
            if (auto self = weak.lock()) self->printURL(url);
          },
      .sink = static_cast<bool>(opts_.emit),
      .host = host_,
      .shortFingerprint = lb::ShortFingerprint(id_->Fingerprint()),
      .ctx = ctx,
      .clock = opts_.clock,
  });
  // The page file goes with the session, whatever happened to its token.
  struct RemovePage {
    OpenRun* run;
    ~RemovePage() { run->removePage(); }
  } removePage{this};
  PairingCycle::Opener open;
  if (opts_.open) {
    open = [weak = weak_from_this()](const std::string& url, const std::string& token) -> base::Error {
      auto self = weak.lock();
      if (!self) return base::Error::New("the session has ended");
      return self->openPage(url, token);
    };
  }
  if (auto err = cycle_->First(open, PairingQuietFor())) return fail(err);

  if (opts_.renew) {
    auto renewals = [](std::shared_ptr<PairingCycle> cycle, std::function<loop::Task<bool>(base::Context)> next,
                       base::Context ctx) -> loop::Task<void> {
      for (;;) {
        auto asked = next(ctx);
        if (!co_await std::move(asked)) co_return;
        (void)cycle->Renewed();
      }
    };
    loop::Spawn(renewals(cycle_, opts_.renew, ctx));
  } else {
    loop::Spawn(PairingCycle::ReadLines(cycle_, inFd));
  }

  node::Node* n = node_.get();
  base::Error served =
      loop::BlockOn(ln_->Serve(ctx, [n](base::Context c, signal::Conn& conn) { return n->Serve(std::move(c), conn); }));
  (void)served;
  closedEvent();
  emitEvent(flow::Event{.Kind = "closed"});
  finishLane();
  return 0;
}

}  // namespace

int ServeOpen(int inFd, std::shared_ptr<flow::Output> out, std::shared_ptr<flow::Output> err, OpenFlags f,
              OpenOptions opts) {
  auto run = std::make_shared<OpenRun>(std::move(out), std::move(err), std::move(f), std::move(opts));
  return run->Serve(inFd);
}

}  // namespace zelk::cmd
