/*
 * Implements zelk launch: flags are parsed, then one of two paths runs under a context that a
 * signal cancels. The usual path picks an installed browser, launches it in a zelk profile,
 * reports it and waits until it exits or the run stops, closing it in the second case. The tolvar
 * path probes tolvar's Chrome profile. A Chrome already serving CDP there is attached to and left
 * running; otherwise a browser is launched in that profile. All reports go through one LaunchOut,
 * as JSON events or plain lines. The exit code is 0 on a normal end, 1 on failure and 2 on bad
 * usage.
 */
#include "cmd/zelk/launch.h"

#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <ostream>
#include <tuple>

#include <fmt/format.h>

#include "base/mutex.h"
#include "base/text.h"
#include "browser/launch.h"
#include "browser/options.h"
#include "browser/profile.h"
#include "browser/rank.h"
#include "browser/tolvar.h"
#include "browser/tolvar_launch.h"
#include "devtools/client.h"
#include "cmd/zelk/outputs.h"
#include "cmd/zelk/stop.h"
#include "flag/flag.h"
#include "flow/output.h"
#include "flow/run.h"
#include "flow/select.h"
#include "json/writer.h"
#include "loop/loop.h"
#include "loop/pool.h"
#include "loop/wait.h"

namespace zelk::cmd {

namespace {

using namespace std::chrono_literals;

// The text is printed whole for help and for usage errors, which is why the flags themselves are
// registered with empty help strings.
constexpr char kLaunchUsage[] =
    R"(usage: zelk launch [--browser <id>] [--profile <name>] [--url <url>] [--headless] [--no-wendle-flags] [--kill] [--json]

Launch a browser with CDP in a separate ZELK profile, print its CDP URL and
keep running until interrupted. On exit, close the browser it started.

  --browser <id>            an installed browser or Electron app id from "zelk
                            browsers" (default: the best installed browser)
  --profile <name>          profile directory name (default: the browser id)
  --profile tolvar[:<port>] ZELK tolvar's own Chrome profile, used in place:
                            attach to tolvar's Chrome when it runs with CDP,
                            else launch the browser tolvar used (or --browser)
                            in it
  --url <url>               page to open at start
  --headless                run without a window
  --no-wendle-flags         leave out the flags that keep a background wendle
                            tab running
  --kill                    an Electron app that is already running is quit
                            and started again with remote debugging
  --json                    JSON events instead of plain text
)";

// Parsed flags. tolvar is set only when --profile names tolvar's profile, and profile is then
// cleared.
struct LaunchFlags {
  std::string browserID;
  std::string profile;
  std::string url;
  bool headless = false;
  bool noWendle = false;
  bool kill = false;
  bool json = false;
  std::optional<int> tolvar;
};

// One report. JSON always writes schema 1 and the event, and leaves out every other field that is
// empty or zero, so a bare event comes out as {"schema":1,"event":"exited"}.
struct LaunchEvent {
  std::string Event, ID, Name, Version, Engine;
  std::int64_t PID = 0;
  std::string Profile, ProfileDir, CDP, WebSocketURL, Message;
  std::int64_t Elapsed = 0;

  std::string JSON() const {
    json::ObjectWriter o(json::Html::kKeep);
    o.Field("schema", 1).Field("event", Event);
    o.FieldOmitEmpty("id", ID)
        .FieldOmitEmpty("name", Name)
        .FieldOmitEmpty("version", Version)
        .FieldOmitEmpty("engine", Engine)
        .FieldOmitEmpty("pid", PID)
        .FieldOmitEmpty("profile", Profile)
        .FieldOmitEmpty("profileDir", ProfileDir)
        .FieldOmitEmpty("cdp", CDP)
        .FieldOmitEmpty("webSocketDebuggerUrl", WebSocketURL)
        .FieldOmitEmpty("message", Message)
        .FieldOmitEmpty("elapsed", Elapsed);
    return o.Text();
  }
};

// The command's output. The slow-start notice comes from the launching
// task, which must never wait for a reader: every line is queued and written
// off the loop (RunOutputs), and whatever is left is written at the end.
class LaunchOut {
 public:
  // The JSON choice is fixed for the whole run; while it is on, every plain text passed in is
  // dropped.
  LaunchOut(bool json, std::ostream& out, std::ostream& err) : json_(json), io_(out, err) {}
  LaunchOut(const LaunchOut&) = delete;
  LaunchOut& operator=(const LaunchOut&) = delete;

  // `plainOut` goes to standard output, `plainErr` to standard error, when
  // JSON is off.
  void Event(const LaunchEvent& e, const std::string& plainOut, const std::string& plainErr) {
    // Under JSON only the event is written. In plain mode the stdout line is written as is and the
    // stderr line is escaped and prefixed; an empty line is skipped.
    base::MutexLock lock(mu_);
    if (json_) {
      io_.out->Write(e.JSON() + "\n");
      return;
    }
    if (!plainOut.empty()) io_.out->Write(plainOut + "\n");
    if (!plainErr.empty()) io_.err->Write("zelk: " + base::EscapeUnprintable(plainErr) + "\n");
  }
  // In JSON mode the error goes out twice: as an error event on stdout and as the plain message on
  // stderr. The result is always exit code 1.
  int Fail(const base::Error& e) {
    base::MutexLock lock(mu_);
    if (json_) io_.out->Write(LaunchEvent{.Event = "error", .Message = e.Text()}.JSON() + "\n");
    io_.err->Write("zelk launch: " + base::EscapeUnprintable(e.Text()) + "\n");
    return 1;
  }
  // The callback holds this, so the LaunchOut must outlive the launch; id and name are captured as
  // copies. Elapsed time is truncated to whole seconds, so 12.9 s reports 12.
  std::function<void(std::chrono::nanoseconds)> Slow(const browser::Installed& in) {
    return [this, id = in.ID, name = in.Name](std::chrono::nanoseconds d) {
      auto secs = std::chrono::duration_cast<std::chrono::seconds>(d).count();
      Event(LaunchEvent{.Event = "browser-slow", .ID = id, .Name = name, .Elapsed = secs}, "",
            flow::SlowLine(name, secs));
    };
  }

 private:
  base::Mutex mu_;  // keeps one event's lines together across both outputs
  bool json_;
  RunOutputs io_;
};

// -1: go on; else the exit code.
int ParseLaunch(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, LaunchFlags& f) {
  flag::FlagSet fs("launch", flag::Settings{
                                 .output = [&err](std::string_view text) { err << text; },
                                 .usage = [&err] { err << kLaunchUsage; },
                             });
  fs.StringVar(&f.browserID, "browser", "", "");
  fs.StringVar(&f.profile, "profile", "", "");
  fs.StringVar(&f.url, "url", "", "");
  fs.BoolVar(&f.headless, "headless", false, "");
  fs.BoolVar(&f.noWendle, "no-wendle-flags", false, "");
  fs.BoolVar(&f.kill, "kill", false, "");
  fs.BoolVar(&f.json, "json", false, "");
  // On ErrHelp the usage goes to out and the exit is 0; any other parse error exits 2.
  if (auto e = fs.Parse(args)) {
    if (base::Is(e, flag::ErrHelp)) {
      out << kLaunchUsage;
      return 0;
    }
    return 2;
  }
  // Any positional word is refused with exit 2.
  if (!fs.Args().empty()) {
    err << fmt::format("zelk launch: unexpected argument {}\n\n{}", base::Quote(fs.Args()[0]), kLaunchUsage);
    return 2;
  }
  // A tolvar profile takes the tolvar path: its port is kept, the profile name is cleared and the
  // name check below is skipped.
  auto tolvar = browser::ParseTolvarProfile(f.profile);
  if (!tolvar.ok()) {
    err << fmt::format("zelk launch: {}\n", tolvar.error());
    return 2;
  }
  if (tolvar->tolvar) {
    f.tolvar = tolvar->port;
    f.profile.clear();
    return -1;
  }
  // An empty profile passes the check and is handed to the launch as it is.
  if (!f.profile.empty() && !browser::ValidProfileName(f.profile)) {
    err << fmt::format("zelk launch: invalid profile name {}\n", base::Quote(f.profile));
    return 2;
  }
  return -1;
}

// Discovery runs to completion on the calling thread. A named id may match an installed entry of
// any engine. With no id, the first ranked row that is an installed Chromium-engine browser wins.
base::Result<browser::Installed> PickInstalled(const std::string& browserID, const browser::Options& opts) {
  auto installed = loop::BlockOn(browser::DiscoverInstalled(opts));
  if (!browserID.empty()) {
    auto in = browser::FindInstalled(installed, browserID);
    if (!in) return base::Errorf("no installed browser {}; see zelk browsers", base::Quote(browserID));
    return *in;
  }
  for (const auto& row : browser::Rank({}, installed)) {
    if (row.Kind == "installed" && row.installed && row.installed->Engine == "chromium") return *row.installed;
  }
  return base::Error::New("no Chromium browser found");
}

// Same lookup for tolvar's profile, but a named browser must use the Chromium engine. With no id,
// TolvarBrowser chooses for the profile directory, and finding none gives ErrTolvarNoChrome.
base::Result<browser::Installed> PickTolvarBrowser(const std::string& browserID, const std::string& dir,
                                                   const browser::Options& opts) {
  auto installed = loop::BlockOn(browser::DiscoverInstalled(opts));
  if (!browserID.empty()) {
    auto in = browser::FindInstalled(installed, browserID);
    if (!in) return base::Errorf("no installed browser {}; see zelk browsers", base::Quote(browserID));
    if (in->Engine != "chromium") return base::Errorf("{} can't open ZELK tolvar's Chrome profile", in->Name);
    return *in;
  }
  auto in = browser::TolvarBrowser(dir, installed);
  if (!in) return flow::ErrTolvarNoChrome;
  return *in;
}

// Only the name is used when the version is empty.
std::string NameVersion(const browser::Installed& in) {
  return in.Version.empty() ? in.Name : in.Name + " " + in.Version;
}

// Waits for the first of the browser's exit and the run's end; true for
// the exit.
bool WaitExitOrStop(const std::shared_ptr<browser::Browser>& b, const base::Context& ctx) {
  // The browser's token comes first, so index 0 means the browser exited and index 1 means the run
  // was stopped.
  std::vector<std::stop_token> tokens{b->Done(), ctx.StopToken()};
  return loop::BlockOn(loop::WaitAny(std::move(tokens))) == 0;
}

int ServeLaunched(LaunchOut& out, const base::Context& ctx, const std::shared_ptr<browser::Browser>& b,
                  const browser::Installed& in) {
  // In plain mode the CDP URL goes alone to stdout, and this description with the Ctrl-C hint goes
  // to stderr.
  std::string plain = "launched " + NameVersion(in);
  if (!b->ProfileDir.empty()) plain += " (profile " + b->ProfileDir + ")";
  out.Event(LaunchEvent{.Event = "launched",
                        .ID = in.ID,
                        .Name = in.Name,
                        .Version = in.Version,
                        .Engine = in.Engine,
                        .PID = b->PID,
                        .Profile = b->Profile,
                        .ProfileDir = b->ProfileDir,
                        .CDP = b->CDP,
                        .WebSocketURL = b->WebSocketURL},
            b->CDP, plain + "; Ctrl-C closes it");
  // A browser that quit by itself ends the command with 0 and is not closed.
  if (WaitExitOrStop(b, ctx)) {
    out.Event(LaunchEvent{.Event = "exited"}, "", in.Name + " exited");
    return 0;
  }
  // The run's context is already stopped here, so the close gets a fresh 15 s budget from the
  // background context. A close error exits 1.
  auto [cctx, cancel] = base::WithTimeout(base::Context::Background(), 15s);
  if (auto err = loop::BlockOn(b->Close(cctx))) return out.Fail(err);
  out.Event(LaunchEvent{.Event = "closed"}, "", "closed " + in.Name);
  return 0;
}

int LaunchFailed(LaunchOut& out, const base::Context& ctx, const base::Error& err, const browser::Installed& in) {
  // A cancelled run whose launch was cleaned up counts as a normal close with exit 0.
  // errLeftRunning, or any error without cancellation, is a failure.
  if (ctx.Done() && !base::Is(err, browser::errLeftRunning)) {
    out.Event(LaunchEvent{.Event = "closed"}, "", "interrupted while " + in.Name + " was starting; closed it");
    return 0;
  }
  return out.Fail(err);
}

// One default browser::Options value serves both picking and launching. The profile flag is passed
// on even when it is empty.
int LaunchInstalled(LaunchOut& out, const base::Context& ctx, const LaunchFlags& f) {
  browser::Options opts;
  auto in = PickInstalled(f.browserID, opts);
  if (!in.ok()) return out.Fail(in.error());
  browser::LaunchOptions o;
  o.Installed = *in;
  o.Options = opts;
  o.Profile = f.profile;
  o.URL = f.url;
  o.Headless = f.headless;
  o.NoWendleFlags = f.noWendle;
  o.Kill = f.kill;
  o.Slow = out.Slow(*in);
  // BlockOn waits for the launch task. The run's context is passed in, so a signal can cut a start
  // that is still in progress.
  auto b = loop::BlockOn(browser::Launch(ctx, std::move(o)));
  if (!b.ok()) return LaunchFailed(out, ctx, b.error(), *in);
  return ServeLaunched(out, ctx, *b, *in);
}

// Dial and createTarget share one 10 s limit taken from parent. The connection is closed before
// the call's result is checked, so it is closed on failure too, and a close error is ignored. An
// empty Error means success.
loop::Task<base::Error> OpenTab(base::Context parent, std::string url, std::string endpoint) {
  auto [ctx, cancel] = base::WithTimeout(parent, 10s);
  auto c = co_await devtools::Dial(ctx, endpoint);
  if (!c.ok()) co_return base::Wrap(c.error(), "attach to ZELK tolvar's Chrome");
  std::string params = json::ObjectWriter(json::Html::kKeep).Field("url", url).Text();
  auto r = co_await (*c)->Call(ctx, "", "Target.createTarget", params);
  (void)co_await (*c)->Close();
  if (!r.ok()) co_return base::Wrapf(r.error(), "open {}", url);
  co_return base::Error();
}

int AttachTolvar(LaunchOut& out, const base::Context& ctx, const LaunchFlags& f, const browser::Tolvar& t,
                 const browser::Endpoint& ep) {
  // A --url first opens a new tab. The WebSocket URL is used, or the CDP URL when that is empty. A
  // failure exits 1 before anything is reported.
  if (!f.url.empty()) {
    if (auto err = loop::BlockOn(OpenTab(ctx, f.url, ep.WebSocketURL.empty() ? ep.CDP : ep.WebSocketURL))) {
      return out.Fail(err);
    }
  }
  out.Event(LaunchEvent{.Event = "attached",
                        .ID = "cdp:" + browser::EndpointKey(ep.CDP),
                        .Name = ep.Name,
                        .Version = ep.Version,
                        .Engine = "chromium",
                        .Profile = t.Label,
                        .ProfileDir = t.Dir,
                        .CDP = ep.CDP,
                        .WebSocketURL = ep.WebSocketURL},
            ep.CDP,
            fmt::format("attached to ZELK tolvar's Chrome at {}, which zelk didn't launch and leaves running; "
                        "Ctrl-C detaches",
                        ep.CDP));
  // Polls once a second. A lock read as not held means Chrome exited; a failed read is ignored and
  // polling goes on. A stop during the sleep detaches and leaves Chrome running. Both ends exit 0.
  for (;;) {
    // The lock file is read on the worker pool, never on the loop.
    auto held = loop::BlockOn(loop::DefaultPool().Run([dir = t.Dir] { return browser::lockHeld(dir); }));
    if (held.ok() && !*held) {
      out.Event(LaunchEvent{.Event = "exited"}, "", "tolvar's Chrome exited");
      return 0;
    }
    if (!ctx.SleepFor(1s)) {
      out.Event(LaunchEvent{.Event = "detached"}, "", "detached; tolvar's Chrome keeps running");
      return 0;
    }
  }
}

int RunLaunchTolvar(LaunchOut& out, const base::Context& ctx, const LaunchFlags& f) {
  browser::Options opts;
  browser::Tolvar t = browser::TolvarProfileFor(*f.tolvar, opts);
  std::error_code ec;
  // A missing profile directory, or one that isn't a directory, fails before any probe.
  if (t.Dir.empty() || !std::filesystem::is_directory(t.Dir, ec)) return out.Fail(browser::errTolvarMissing);
  {
    // The 10 s limit covers only the probe. Attaching uses the run's own context, and the block
    // ends the limit before the fallback launch.
    auto [pctx, cancel] = base::WithTimeout(ctx, 10s);
    auto ep = loop::BlockOn(browser::ProbeTolvar(pctx, t.Dir, opts));
    if (!ep.ok()) return out.Fail(ep.error());
    // A probe error fails. A found endpoint is attached to. No endpoint falls through to launching
    // in the profile.
    if (*ep) return AttachTolvar(out, ctx, f, t, **ep);
  }
  auto in = PickTolvarBrowser(f.browserID, t.Dir, opts);
  if (!in.ok()) return out.Fail(in.error());
  // Unlike the usual path, no profile name or kill flag is set; the profile comes from t.
  browser::LaunchOptions o;
  o.Installed = *in;
  o.Options = opts;
  o.URL = f.url;
  o.Headless = f.headless;
  o.NoWendleFlags = f.noWendle;
  o.Slow = out.Slow(*in);
  auto b = loop::BlockOn(browser::LaunchTolvar(ctx, t, std::move(o)));
  if (!b.ok()) return LaunchFailed(out, ctx, b.error(), *in);
  return ServeLaunched(out, ctx, *b, *in);
}

}  // namespace

// Usage is checked before any signal handling or output object exists, because the JSON flag
// decides LaunchOut's format.
int RunLaunch(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  LaunchFlags f;
  if (int code = ParseLaunch(args, out, err, f); code != -1) return code;
  LaunchOut o(f.json, out, err);
  // Interrupt and terminate (and a closed terminal) end the run: a launch
  // still starting is cancelled and cleaned up, a running browser closed.
  Stopper stopper;
  SignalContext run(base::Context::Background(), stopper, /*keep=*/false);
  if (run.Err()) return o.Fail(run.Err());
  // Both paths share the signal context, so one interrupt ends either path.
  return f.tolvar ? RunLaunchTolvar(o, run.ctx(), f) : LaunchInstalled(o, run.ctx(), f);
}

}  // namespace zelk::cmd
