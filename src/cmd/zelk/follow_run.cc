#include "cmd/zelk/follow_run.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "base/mutex.h"
#include "base/text.h"
#include "browser/guard.h"
#include "browser/options.h"
#include "caps/cdp/registry.h"
#include "caps/fs/mount.h"
#include "caps/fs/server.h"
#include "caps/http/http.h"
#include "caps/morrik/morrik.h"
#include "caps/resolve/resolve.h"
#include "caps/tcp/tcp.h"
#include "caps/udp/udp.h"
#include "caps/ws/ws.h"
#include "cmd/zelk/cdpflags.h"
#include "cmd/zelk/ctl.h"
#include "cmd/zelk/stop.h"
#include "cmd/zelk/version.h"
#include "json/fields.h"
#include "json/parse.h"
#include "loop/loop.h"
#include "loop/pool.h"
#include "node/node.h"
#include "policy/policy.h"
#include "rtc/certificate.h"
#include "signal/tray/origin.h"

namespace zelk::cmd {

namespace tray = signal::tray;

namespace {

// The "url" of a join stream's OPEN payload; "" when it does not decode.
std::string JoinPayloadURL(std::string_view payload) {
  auto doc = json::Parse(std::string(payload));
  if (!doc.ok() || !doc->root().IsObject()) return {};
  json::Fields f;
  std::string url;
  f.String(doc->root(), "url", url);
  return f.ok() ? url : std::string();
}

}  // namespace

FollowRun::~FollowRun() { Close(); }

void FollowRun::Close() {
  for (auto* step : {&stopNative_, &unsubscribe_, &closeCtl_, &cancelGuard_, &stopFolders_, &stopCompute_}) {
    auto fn = std::move(*step);
    *step = nullptr;
    if (fn) fn();
  }
}

void FollowRun::log(const std::string& line) {
  if (out_.status) out_.status(f_ ? f_->Redact(line) : line);
}

void FollowRun::nodeStatus(const std::string& line) {
  // The loop says "linked to" itself, and reports an offer it could not
  // answer as the attempt's failure.
  if (line.starts_with("link up with") || line.starts_with("could not answer wendle")) return;
  std::string text = f_->Redact(line);
  if (text == "link closed by wendle: restart") text = "the tray hub restarted the setup";
  out_.status(text);
}

std::string FollowRun::redactErr(const base::Error& err) const {
  if (!err) return {};
  return f_->Redact(err.Text());
}

base::Error FollowRun::certificate() {
  auto loaded = certs_->Load(hub_);
  if (!loaded.ok()) return loaded.error();
  auto cert = rtc::Certificate::FromPEM(loaded->pem);
  if (!cert.ok()) return base::Wrap(cert.error(), "the device certificate");
  const rtc::Fingerprint& fp = cert->fingerprint();
  if (fp.value.empty()) return base::Error::New("the device certificate has no fingerprint");
  std::string hex;
  for (char c : fp.value) {
    if (c != ':') hex.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  device_ = hex;
  std::string upper;
  for (char c : fp.value) upper.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  out_.status(fmt::format("{}, fingerprint {} {}", loaded->created ? "new device" : "device", fp.algorithm, upper));
  certificate_ = *cert;
  return {};
}

base::Result<std::shared_ptr<FollowRun>> FollowRun::New(const base::Context& ctx, const std::string& joinURL,
                                                        Stopper& stopper, FollowOutput out, const FollowFlags& flags) {
  std::shared_ptr<FollowRun> r(new FollowRun());
  r->out_ = std::move(out);
  if (!r->out_.status) r->out_.status = [](const std::string&) {};
  if (!r->out_.debug) r->out_.debug = [](const std::string&) {};
  r->joinURL_ = joinURL;
  r->hub_ = tray::HubOrigin(joinURL);

  auto state = tray::JoinState::OpenDefault(r->clock_);
  auto certs = tray::Certs::OpenDefault(r->clock_);
  if (!state.ok() || !certs.ok()) return base::Error::New("no user config directory");
  r->state_ = *state;
  r->certs_ = *certs;

  auto f = tray::Follower::New(tray::Config{.JoinURL = joinURL, .State = r->state_, .Logf = r->out_.debug});
  if (!f.ok()) return f.error();
  r->f_ = *f;
  std::weak_ptr<FollowRun> weak = r;
  auto log = [weak](const std::string& line) {
    if (auto self = weak.lock()) self->log(line);
  };
  auto status = r->out_.status;
  // The node's and its links' own lines (the WebRTC layer's included) are
  // for debugging; what the user needs of them comes through its status.
  auto debugLog = [weak](const std::string& line) {
    if (auto self = weak.lock()) self->out_.debug(self->f_->Redact(line));
  };

  if (auto err = r->certificate()) return err;

  policy::Policy pol = policy::Remote({}).With(flags.allow, flags.deny);

  // The guard's scan and the browsers' watch run until the run is undone.
  auto guard = std::make_shared<std::pair<base::Context, base::Canceler>>(base::WithCancel(ctx));
  r->cancelGuard_ = [guard] { guard->second.Cancel(); };
  std::vector<uint16_t> driven;
  for (int port : CDPPorts(flags.cdp.values())) driven.push_back(static_cast<uint16_t>(port));
  browser::Options discovery;
  discovery.Status = [status](std::string_view line) { status(std::string(line)); };
  if (auto err = loop::BlockOn(browser::Guard(guard->first, pol, driven, flags.expose.list, discovery, log))) {
    return err;
  }

  std::shared_ptr<caps::cdp::Registry> registry;
  if (!flags.cdp.values().empty()) {
    auto made =
        loop::BlockOn(CDPBrowsers(guard->first, "", flags.cdp.values(), pol, flags.hosts.hosts(), {}, log, status));
    if (!made.ok()) return made.error();
    registry = *made;
  }

  r->node_ = std::make_unique<node::Node>(node::Config{
      .Name = flags.name,
      .Host = flags.name,
      .Version = Version(),
      .Mode = "remote",
      .Policy = pol,
      .Hosts = flags.hosts.hosts(),
      .Exit = flags.exit,
      .Logf = debugLog,
      .Status =
          [weak](const std::string& line) {
            if (auto self = weak.lock()) self->nodeStatus(line);
          },
      .Redact = r->f_->Redaction(),
      .Certificates = {*r->certificate_},
  });
  node::Node& n = *r->node_;
  r->unsubscribe_ = n.Subscribe([weak](const node::Event& ev) {
    auto self = weak.lock();
    if (!self) return;
    if (ev.Kind == "connecting" && ev.Link) self->onLinkWithin(ev.Link, self->clock_->Now() + kHelloDeadline);
    // An offer the node could not answer brings no link: without this the
    // attempt would wait for a link that never comes, polling the hub for
    // offers that are not sent again.
    if (ev.Kind == "link-down" && !ev.Link && ev.Err) {
      self->offer(Event{.kind = Kind::kUnanswered,
                        .conn = self->currentConn(),
                        .err = base::Wrap(ev.Err, "could not answer wendle")});
    }
  });

  if (flags.exit) {
    caps::tcp::Register(n);
    caps::resolve::Register(n);
    caps::http::Register(n);
    caps::ws::Register(n);
    caps::udp::Register(n);
    status(fmt::format("exit on (tcp, resolve, http, ws, udp), {}", pol.Summary()));
  } else {
    status("exit off");
  }

  auto sshStop = flags.compute.Serve(n, status);
  if (!sshStop.ok()) return sshStop.error();
  r->stopCompute_ = *sshStop;

  std::shared_ptr<caps::morrik::Server> broker;
  if (flags.morrik || flags.morrikSeal) {
    broker = loop::BlockOn(caps::morrik::ServeMorrik(n, flags.morrikSeal, /*verbose=*/true, status));
  }

  auto shared = caps::fs::LoadAll(flags.mounts.values(), status);
  for (const auto& m : shared.Mounts) r->res_.Mounts.push_back({m.Name, m.Root});
  for (const auto& m : shared.Refused) r->res_.Rejected.push_back({m.Path, m.Reason});
  r->res_.SFTP = flags.compute.SFTPOn();
  if (auto folders = caps::fs::Register(n, shared.Mounts)) r->stopFolders_ = [folders] { folders->Close(); };

  if (flags.nativeScreen) {
    auto native = StartNativeScreen(n, flags.proof);
    if (!native.ok()) return native.error();
    r->native_ = *native;
    r->stopNative_ = [native = *native] { native->Close(); };
  }

  if (registry && registry->Len() > 0) {
    ServeBrowsers(guard->first, n, registry);
    std::vector<std::string> ids;
    for (const auto& b : registry->List()) ids.push_back(b.ID);
    status(
        fmt::format("cdp on ({}): wendle gets full control of these browsers, except the tabs, cookies and "
                    "storage of wendle's own site and the browsers' privileged pages",
                    fmt::join(ids, ", ")));
  }

  n.Handle("join", "join", [weak](base::Context c, std::shared_ptr<link::Stream> s) -> loop::Task<void> {
    return handleJoin(weak.lock(), std::move(c), std::move(s));
  });
  n.HandleKind("unlink", [weak](base::Context c, std::shared_ptr<link::Stream> s) -> loop::Task<void> {
    return handleUnlink(weak.lock(), std::move(c), std::move(s));
  });

  CtlServing ctl = ServeCtl("follow", n, 0, &stopper, log, status);
  if (broker && flags.morrikSeal) caps::morrik::ServeLeases(ctl.holder.get(), broker);
  r->ctl_ = ctl.holder;
  std::string leader = r->certs_->Leader(r->hub_);
  r->ctl_->Update([&](ctl::Status& s) {
    s.wendle = leader;
    s.hub = r->hub_;
    s.device = r->device_;
  });
  r->closeCtl_ = ctl.close;
  if (r->native_) {
    std::weak_ptr<NativeScreen> native = r->native_;
    r->ctl_->Screen([native] {
      auto s = native.lock();
      return s ? s->Status() : ctl::ScreenStatus{};
    });
  }
  return r;
}

void FollowRun::offer(Event ev) {
  base::MutexLock lock(mu_);
  if (events_.size() >= kEventRoom) return;
  events_.push_back(std::move(ev));
  loop::WakeAll(waiters_);
}

std::shared_ptr<tray::Conn> FollowRun::currentConn() {
  base::MutexLock lock(mu_);
  return conn_;
}

loop::Task<void> FollowRun::handleJoin(std::shared_ptr<FollowRun> self, base::Context ctx,
                                       std::shared_ptr<link::Stream> stream) {
  (void)ctx;
  if (!self) {
    (void)stream->Reset("ECONNRESET: zelk is exiting");
    co_return;
  }
  std::string url = JoinPayloadURL(stream->OpenPayload());
  auto rejoin = self->f_->Rejoin(url);
  if (co_await std::move(rejoin)) {
    (void)stream->Reset("EACCES: not a join URL on the hub this device follows");
    co_return;
  }
  self->out_.status("wendle sent a new join URL, used from the next reconnect");
  if (!stream->Accept()) (void)stream->CloseWrite();
}

loop::Task<void> FollowRun::handleUnlink(std::shared_ptr<FollowRun> self, base::Context ctx,
                                         std::shared_ptr<link::Stream> stream) {
  (void)ctx;
  if (!self) {
    (void)stream->Reset("ECONNRESET: zelk is exiting");
    co_return;
  }
  std::string name;
  if (auto l = stream->Link()) {
    if (auto hello = l->PeerHello()) name = hello->Name;
  }
  if (name.empty()) name = "wendle";
  if (!stream->Accept()) (void)stream->CloseWrite();
  // The page's END, or a short wait, so that its side sees the stream done.
  auto ended = loop::WaitAny({stream->Done().Token()}, self->clock_->Now() + std::chrono::seconds(2), self->clock_);
  co_await std::move(ended);
  self->offer(Event{.kind = Kind::kUnlinked, .name = name, .conn = self->currentConn()});
}

}  // namespace zelk::cmd
