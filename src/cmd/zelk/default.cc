#include "cmd/zelk/default.h"

#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <ostream>

#include <fmt/format.h>

#include "base/text.h"
#include "browser/discover.h"
#include "browser/profile.h"
#include "browser/rank.h"
#include "browser/tolvar.h"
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
#include "cmd/zelk/compute.h"
#include "cmd/zelk/ctl.h"
#include "cmd/zelk/flags.h"
#include "cmd/zelk/livecaps.h"
#include "cmd/zelk/open.h"
#include "cmd/zelk/outputs.h"
#include "cmd/zelk/startup.h"
#include "cmd/zelk/tui_run.h"
#include "cmd/zelk/stop.h"
#include "cmd/zelk/tolvar.h"
#include "cmd/zelk/usage.h"
#include "cmd/zelk/version.h"
#include "flag/flag.h"
#include "flow/event.h"
#include "flow/output.h"
#include "flow/run.h"
#include "flow/select.h"
#include "loop/loop.h"
#include "node/node.h"
#include "policy/rule.h"

namespace zelk::cmd {

namespace {

struct DefaultFlags {
  Multi browsers;
  Multi cdp;
  std::string page;
  bool pageSet = false;
  Multi origins;
  std::string profile;
  std::optional<int> tolvarPort;
  bool headless = false;
  std::int64_t kernel = 80;
  bool noKernel = false;
  std::string name;
  policy::Rules allow, deny;
  policy::Ports expose;
  bool yes = false, plain = false, json = false;
  StringList mounts;
  bool noMorrik = false, open = false, noFallback = false, keep = false;
  ComputeFlags compute;

  // The fallback to pairing in the everyday browser is allowed.
  bool fallbackAllowed() const {
    return !noFallback && browsers.values().empty() && cdp.values().empty() && profile.empty() && !tolvarPort;
  }
};

// -1: go on; else the exit code (messages written).
int ParseDefault(const std::vector<std::string>& given, std::ostream& out, std::ostream& err, DefaultFlags& f) {
  auto split = ExtractCompute(given);
  if (!split.ok()) {
    err << fmt::format("zelk: {}\n\n{}", split.error(), DefaultUsage());
    return 2;
  }
  const std::vector<std::string>& args = split->first;
  f.compute = std::move(split->second);
  flag::FlagSet fs("zelk");
  f.compute.Register(fs);
  fs.Var(&f.browsers, "browser", "");
  fs.Var(&f.cdp, "cdp", "");
  fs.Func("page", "", [&](std::string_view v) {
    f.page = std::string(v);
    f.pageSet = true;
    return base::Error();
  });
  fs.Var(&f.origins, "origin", "");
  fs.StringVar(&f.profile, "profile", "", "");
  fs.BoolVar(&f.headless, "headless", false, "");
  fs.IntVar(&f.kernel, "kernel-port", 80, "");
  fs.BoolVar(&f.noKernel, "no-kernel", false, "");
  fs.StringVar(&f.name, "name", "", "");
  fs.Func("allow", "", [&](std::string_view v) { return f.allow.Set(v); });
  fs.Func("deny", "", [&](std::string_view v) { return f.deny.Set(v); });
  fs.Func("expose-debug-port", "", [&](std::string_view v) { return f.expose.Set(v); });
  fs.BoolVar(&f.yes, "yes", false, "");
  fs.BoolVar(&f.plain, "plain", false, "");
  fs.BoolVar(&f.json, "json", false, "");
  fs.Var(&f.mounts, "mount", "");
  fs.BoolVar(&f.noMorrik, "no-morrik", false, "");
  fs.BoolVar(&f.open, "open", false, "");
  fs.BoolVar(&f.noFallback, "no-fallback", false, "");
  fs.BoolVar(&f.keep, "keep-browsers", false, "");
  // Taken out before the parse when it asks for pairing; here it is either
  // off or a value this parser reports.
  bool defaultBrowser = false;
  fs.BoolVar(&defaultBrowser, "default-browser", false, "");
  auto tolvarSeen = std::make_shared<std::string>();
  RegisterTolvar(fs, tolvarSeen);

  base::Error perr = fs.Parse(args);
  if (!tolvarSeen->empty()) return TolvarPointer(err, *tolvarSeen, args);
  if (perr) {
    if (base::Is(perr, flag::ErrHelp)) {
      out << DefaultUsage();
      return 0;
    }
    err << fmt::format("zelk: {}\n\n{}", perr, DefaultUsage());
    return 2;
  }
  if (!fs.Args().empty()) {
    err << fmt::format("zelk: unexpected argument {}\n\n{}", base::Quote(fs.Args()[0]), DefaultUsage());
    return 2;
  }
  if (auto bad = f.compute.Validate()) {
    err << fmt::format("zelk: {}\n\n{}", bad, DefaultUsage());
    return 2;
  }
  if (int code = f.compute.CheckRunner(err); code != -1) return code;
  if (int code = CheckMounts(f.mounts.values(), "zelk", err); code != -1) return code;
  if (f.kernel < 1 || f.kernel > 65535) {
    err << "zelk: --kernel-port must be 1-65535\n";
    return 2;
  }
  if (f.noKernel) f.kernel = 0;
  auto tolvar = browser::ParseTolvarProfile(f.profile);
  if (!tolvar.ok()) {
    err << fmt::format("zelk: {}\n", tolvar.error());
    return 2;
  }
  if (tolvar->tolvar) {
    f.tolvarPort = tolvar->port;
    f.profile.clear();
  } else if (!f.profile.empty() && !browser::ValidProfileName(f.profile)) {
    err << fmt::format("zelk: invalid profile name {}\n", base::Quote(f.profile));
    return 2;
  }
  std::string page = f.pageSet ? f.page : std::string(flow::DefaultPage());
  if (auto o = flow::PageOrigins(page, f.origins.values()); !o.ok()) {
    err << fmt::format("zelk: {}\n", o.error());
    return 2;
  }
  return -1;
}

// What one serving cycle's node offers: the network capabilities, the
// companion broker, the folders, the browsers (`cdp`, watched every 2 s),
// compute over SSH, and the control socket with "stop" and "detach" on the
// run's stop switch. `mounts` were loaded once, before the first cycle;
// `stopper` outlives the run; `kernel` is the configured kernel port (the
// hello's own record, when the cycle announces one, wins); `origins` are
// the accepted page origins, protected in every browser.
struct CycleSettings {
  std::vector<caps::fs::Mount> mounts;
  Stopper* stopper = nullptr;
  std::int64_t kernel = 0;
  std::vector<std::string> origins;
  ComputeFlags compute;
  bool morrik = true;
  std::function<void(const std::string&)> logf;
  // The run's status line, for what the user must hear of.
  std::function<void(const std::string&)> status;
  // The dashboard's live settings: when set, each cycle reads its folders,
  // compute, broker and kernel port from them, once, and reports its folder
  // server there.
  std::shared_ptr<LiveCaps> live;
};

flow::RegisterFunc RegisterCaps(CycleSettings s) {
  return [given = std::move(s)](const base::Context& ctx, node::Node& n, const policy::Policy& pol,
                                const std::vector<flow::Browser>& browsers) -> base::Result<flow::Caps> {
    CycleSettings s = given;
    if (s.live) {
      LiveCaps::Snap snap = s.live->Snapshot();
      s.mounts = std::move(snap.mounts);
      s.compute = std::move(snap.compute);
      s.morrik = snap.morrik;
      s.kernel = snap.kernel;
    }
    caps::tcp::Register(n);
    caps::resolve::Register(n);
    caps::http::Register(n);
    caps::ws::Register(n);
    caps::udp::Register(n);
    std::shared_ptr<caps::morrik::Server> broker;
    if (s.morrik) broker = loop::BlockOn(caps::morrik::ServeMorrik(n, /*seal=*/true, /*verbose=*/false, s.logf));
    std::shared_ptr<caps::fs::Server> folders = caps::fs::Register(n, s.mounts);
    if (s.live && folders) s.live->SetFS(nullptr, folders);
    auto releaseFolders = [folders, live = s.live] {
      if (!folders) return;
      if (live) live->SetFS(folders, nullptr);
      folders->Close();
    };

    std::string host;
    std::vector<std::string> extras;
    for (const auto& b : browsers) {
      if (b.Wendle && host.empty()) {
        host = RegistryAddress(b);
      } else {
        extras.push_back(RegistryAddress(b));
      }
    }
    auto registry = loop::BlockOn(CDPBrowsers(ctx, host, extras, pol, nullptr, s.origins, s.logf, s.logf));
    if (!registry.ok()) {
      releaseFolders();
      return registry.error();
    }
    auto sshStop = s.compute.Serve(n, s.logf);
    if (!sshStop.ok()) {
      releaseFolders();
      return sshStop.error();
    }

    // A browser the registry refused (no browser session) is reported gone
    // with that reason.
    BrowserIDs ids = MapBrowsers(**registry, browsers);
    auto watch = base::WithCancel(ctx);
    auto stopWatch = std::make_shared<base::Canceler>(std::move(watch.second));
    ServeBrowsers(watch.first, n, *registry);

    CtlServing ctl = ServeCtl("default", n, s.kernel, s.stopper, s.logf, s.status);
    if (broker) caps::morrik::ServeLeases(ctl.holder.get(), broker);
    std::function<void()> unwatch = WatchLocal(ctl.holder, n, s.kernel);
    flow::Caps out;
    out.Release = [unwatch = std::move(unwatch), close = std::move(ctl.close), stopWatch, sshStop = *sshStop,
                   releaseFolders, registry = *registry] {
      unwatch();
      close();
      stopWatch->Cancel();
      sshStop();
      releaseFolders();
    };
    out.Unlisted = ids.unlisted;
    out.Live = [registry = *registry, ids = std::move(ids)] { return ids.Live(*registry); };
    return out;
  };
}

// The flags of a pairing session from the default run's own.
OpenFlags PairingFlags(const DefaultFlags& f, const std::vector<caps::fs::Mount>& loaded) {
  OpenFlags of;
  of.page = f.pageSet ? f.page : "";
  of.origins = f.origins.values();
  of.name = f.name;
  of.allow = f.allow;
  of.deny = f.deny;
  of.expose = f.expose;
  of.kernelPort = f.noKernel || f.kernel == 0 ? 80 : f.kernel;
  of.noKernel = f.noKernel;
  of.mounts = f.mounts.values();
  of.noMorrik = f.noMorrik;
  of.compute = f.compute;
  of.loaded = loaded;
  return of;
}

constexpr char kFallbackNotice[] =
    "No ZELK browser or debugging endpoint found, so wendle opens in your default browser for pairing. Use "
    "--profile or --cdp to choose.";

// The pairing session the plain run falls back to when nothing can host
// wendle: the run's own flags, folders, outputs and stop switch.
int RunFallback(const std::vector<caps::fs::Mount>& loaded, Stopper& stopper, int inFd, int outFd, RunOutputs& outputs,
                const DefaultFlags& f) {
  bool interactive = IsTerminal(inFd) && IsTerminal(outFd);
  return ServeOpen(inFd, outputs.out, outputs.err, PairingFlags(f, loaded),
                   OpenOptions{.mode = "default",
                               .open = interactive || f.open,
                               .json = f.json,
                               .keep = f.keep,
                               .st = &stopper,
                               .notice = kFallbackNotice});
}

// The pairing session the dashboard's "Default browser" row runs: no
// standard input, its own output discarded; everything it reports reaches
// the dashboard as run events. Its outputs are never written (a session
// with a sink writes nothing there) and never finished: the session's end
// is not the command's, and finishing them would tell the dashboard's
// signal watch that the run is over while the dashboard still stands.
int ServePairIn(const base::Context& ctx, const std::vector<caps::fs::Mount>& loaded, Stopper& stopper,
                std::function<void(const flow::Event&)> emit, RoomFunc room, RenewFunc renew, const DefaultFlags& f) {
  std::ostream none(nullptr);
  auto [out, err] = flow::Output::Pair(none, none);
  return ServeOpen(-1, std::move(out), std::move(err), PairingFlags(f, loaded),
                   OpenOptions{.mode = "default",
                               .open = true,
                               .json = false,
                               .lifecycle = false,
                               .keep = false,
                               .st = &stopper,
                               .ctx = ctx,
                               .emit = std::move(emit),
                               .renew = std::move(renew),
                               .room = std::move(room)});
}

int RunPlain(const DefaultFlags& f, Stopper& stopper, int inFd, int outFd, const std::vector<caps::fs::Mount>& loaded,
             RunOutputs& outputs, std::shared_ptr<flow::PlainOut> sink, flow::Config cfg) {
  outputs.err->Write(TakeNotice());
  cfg.Emit = [sink](const flow::Event& e) { sink->Emit(e); };
  auto emit = [sink](flow::Event e) {
    e.Schema = 1;
    sink->Emit(e);
  };
  auto note = [&outputs](const std::string& line) { outputs.err->Write("zelk: " + line + "\n"); };

  std::optional<SignalContext> signals;
  signals.emplace(base::Context::Background(), stopper, f.keep);
  const SignalContext& run = *signals;
  if (run.Err()) {
    note(run.Err().Text());
    return 1;
  }
  browser::Result found = loop::BlockOn(browser::Discover(run.ctx(), cfg.Browser));
  for (const auto& e : found.Errors) note(base::EscapeUnprintable(e.Text()));
  if (found.Unread > 0) note(browser::UnreadNotice(found.Unread));
  emit(flow::Event{.Kind = "discovered", .Entries = found.Entries});

  if (f.fallbackAllowed() && flow::Fallback(found.Entries, cfg.Browser)) {
    // The session watches the signals itself; an interrupt that came
    // during discovery has already stopped the run.
    bool stopped = run.ctx().Done();
    signals.reset();
    if (stopped) return 0;
    return RunFallback(loaded, stopper, inFd, outFd, outputs, f);
  }
  flow::Resolved rows = f.tolvarPort
                            ? flow::ResolveTolvar(*f.tolvarPort, found.Entries, f.browsers.values(), cfg.Browser)
                            : flow::Resolve(found.Entries, f.browsers.values());
  if (rows.err) {
    emit(flow::Event{.Kind = "error", .Message = rows.err.Text()});
    return 1;
  }
  base::Error ended = loop::BlockOn(flow::RunFlow(run.ctx(), rows.rows, cfg));
  return ended ? 1 : 0;
}

}  // namespace

DefaultBrowserSplit DefaultBrowserArgs(const std::vector<std::string>& args) {
  DefaultBrowserSplit out;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (auto name = ArgvFlagName(a); name && !name->ends_with("=")) {
      // The runner's words are its own, up to and with the "--" that ends them.
      size_t end = i + 1;
      while (end < args.size() && args[end] != "--") ++end;
      if (end < args.size()) ++end;
      out.rest.insert(out.rest.end(), args.begin() + static_cast<std::ptrdiff_t>(i),
                      args.begin() + static_cast<std::ptrdiff_t>(end));
      i = end - 1;
      continue;
    }
    if (a == "--") {
      out.rest.insert(out.rest.end(), args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
      break;
    }
    std::string_view v = a;
    if (!v.starts_with('-')) {
      out.rest.push_back(a);
      continue;
    }
    v.remove_prefix(v.starts_with("--") ? 2 : 1);
    auto eq = v.find('=');
    if (v.substr(0, eq) != "default-browser") {
      out.rest.push_back(a);
      continue;
    }
    if (eq == std::string_view::npos) {
      out.on = true;
    } else if (!flag::ParseBool(v.substr(eq + 1), out.on)) {
      return {};
    }
  }
  return out;
}

bool IsTerminal(int fd) { return fd >= 0 && ::isatty(fd) == 1; }

int RunDefault(const std::vector<std::string>& given, int inFd, int outFd, std::ostream& out, std::ostream& err) {
  if (auto split = DefaultBrowserArgs(given); split.on) return RunOpen("open", split.rest, inFd, out, err);
  DefaultFlags f;
  if (int code = ParseDefault(given, out, err, f); code != -1) return code;

  bool dashboard = !f.json && !f.plain && !f.yes && f.browsers.values().empty() && !f.tolvarPort && IsTerminal(inFd) &&
                   IsTerminal(outFd);
  if (dashboard && f.keep) {
    err << "zelk: --keep-browsers needs --plain, --yes or --json: the dashboard closes the browsers it launched "
           "when it quits\n";
    return 2;
  }
  const char* debugEnv = std::getenv("ZELK_DEBUG");
  bool debugOn = debugEnv && *debugEnv && !dashboard;
  // From here on the run writes only through these: many of its lines come
  // from loop tasks, which must never wait for a reader.
  RunOutputs outputs(out, err);
  auto logf = [errOut = outputs.err, debugOn](const std::string& line) {
    if (!debugOn) return;
    errOut->Write("zelk debug: " + base::EscapeUnprintable(line) + "\n");
  };
  // Each refused folder is reported; none ends the run.
  auto shared = caps::fs::LoadAll(f.mounts.values(), [errOut = outputs.err](const std::string& line) {
    errOut->Write("zelk: " + base::EscapeUnprintable(line) + "\n");
  });

  Stopper stopper;
  auto sink = std::make_shared<flow::PlainOut>(outputs.out, outputs.err, f.json);
  std::string page = f.pageSet ? f.page : std::string(flow::DefaultPage());
  auto origins = flow::PageOrigins(page, f.origins.values());

  flow::Config cfg;
  cfg.Page = f.pageSet ? f.page : "";
  cfg.Origins = f.origins.values();
  cfg.Profile = f.profile;
  cfg.Headless = f.headless;
  cfg.Kernel = f.kernel;
  cfg.Name = f.name;
  cfg.Version = Version();
  cfg.Allow = f.allow;
  cfg.Deny = f.deny;
  cfg.Expose = f.expose.list;
  cfg.Browser.CDPURLs = f.cdp.values();
  cfg.Browser.Origins = origins.ok() ? *origins : f.origins.values();
  cfg.Chosen = !f.browsers.values().empty() || f.tolvarPort.has_value();
  // The dashboard's live settings, and where its cycles' status lines go
  // (the current run's event queue, once the picker has started one).
  std::shared_ptr<LiveCaps> live;
  auto uiStatus = std::make_shared<std::function<void(const flow::Event&)>>();
  if (dashboard) {
    live = std::make_shared<LiveCaps>(
        LiveCaps::Start{.given = f.compute, .mounts = shared.Mounts, .morrik = !f.noMorrik, .kernel = f.kernel});
  }
  auto status = [sink, dashboard, uiStatus](const std::string& line) {
    flow::Event e{.Kind = "status", .Message = line};
    if (!dashboard) {
      sink->Emit(e);
    } else if (*uiStatus) {
      (*uiStatus)(e);
    }
  };
  cfg.Register = RegisterCaps(CycleSettings{
      .mounts = shared.Mounts,
      .stopper = &stopper,
      .kernel = f.kernel,
      .origins = cfg.Browser.Origins,
      .compute = f.compute,
      .morrik = !f.noMorrik,
      .logf = logf,
      .status = status,
      .live = live,
  });
  if (!f.compute.runner.empty()) {
    cfg.Compute = "ssh via";
    for (const auto& w : f.compute.runner) cfg.Compute += " " + w;
  }
  cfg.Logf = logf;
  cfg.Keep = [&stopper] { return stopper.Kept(); };
  if (dashboard) {
    TUIRun run{.live = live,
               .stopper = &stopper,
               .outputs = &outputs,
               .cfg = std::move(cfg),
               .noMorrik = f.noMorrik,
               .status = uiStatus};
    if (f.fallbackAllowed()) {
      run.pair = [&f, &stopper, mounts = shared.Mounts](const base::Context& ctx,
                                                        std::function<void(const flow::Event&)> emit, RoomFunc room,
                                                        RenewFunc renew) {
        return ServePairIn(ctx, mounts, stopper, std::move(emit), std::move(room), std::move(renew), f);
      };
    }
    return RunTUI(std::move(run));
  }
  return RunPlain(f, stopper, inFd, outFd, shared.Mounts, outputs, std::move(sink), std::move(cfg));
}

}  // namespace zelk::cmd
