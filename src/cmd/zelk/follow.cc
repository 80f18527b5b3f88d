#include "cmd/zelk/follow.h"

#include <cctype>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <ostream>

#include <fmt/format.h>

#include "base/text.h"
#include "cmd/zelk/follow_run.h"
#include "cmd/zelk/stop.h"
#include "cmd/zelk/tolvar.h"
#include "flag/flag.h"
#include "flow/event.h"
#include "loop/loop.h"
#include "node/node.h"
#include "signal/tray/error.h"
#include "signal/tray/follower.h"
#include "signal/tray/joinstate.h"
#include "signal/tray/origin.h"
#include "signal/tray/redact.h"

namespace zelk::cmd {

namespace tray = signal::tray;

namespace {

constexpr char kFollowUsage[] = R"(usage: zelk <join-url> follow [flags]
       zelk - follow [flags]
       zelk @<file> follow [flags]

Follows a wendle's tray from this machine: zelk attaches to the tray hub with
the join URL, answers wendle's offer with a WebRTC link and serves it until
interrupted, reconnecting whenever the link drops. Status lines go to stderr.
The join URL is never printed; keep it off the command line (and out of the
process list) with - (the first line of stdin) or @<file> (the first line of
a file).

flags:
  --native-screen          share this machine's screen through the native
                           screen provider
  --native-screen-proof    with --native-screen and --json: add the
                           provider's content-free verification reports to
                           the JSON lines
  --exit                   let wendle reach the network from this machine:
                           net (tcp, resolve), http, ws and udp, public
                           addresses only
  --allow <rule>           allow an address, prefix or host:port (repeatable,
                           comma-separated)
  --deny <rule>            deny an address, prefix or host:port (repeatable,
                           comma-separated)
  --expose-debug-port <port>
                           let wendle reach a debugging port that is protected
                           (repeatable, comma-separated)
  --name <name>            the name this machine shows to wendle
  --json                   print run events as JSON lines on stdout
  --cdp <url>              a running browser's CDP endpoint for wendle to
                           drive (repeatable)
  --morrik                 offer this machine's zelk-morrik broker
  --morrik-seal            offer it with sealing
  --mount <path>[:<name>][:ro]
                           share a folder with wendle, named after its last
                           element unless a name is given; read-only with :ro
                           (repeatable)
  --runner <argv…> [--]    offer compute over SSH, running this program for
                           each session (the words up to -- or the end)
  --shell <argv…> [--]     the interactive shell of a compute session (needs
                           --runner)
  --eval <argv…> [--]      the program that evaluates code sent by wendle
                           (needs --runner)
  --eval-quiet <dur>       how long --eval's output must be quiet before its
                           answer is complete (default 500ms; needs --eval)
  --sftp, --no-sftp        serve or don't serve sftp with compute (default:
                           on for a plain local shell runner)

The link always offers join (wendle can hand over a new join URL or unlink
this machine). --runner adds ssh: commands, shells, file transfer and TCP
forwarding under the network policy; --mount adds fs for the folders given.
zelk never shares its own folders, those of its credential broker or secrets
tool, or a browser's profile.

Debugging ports: wendle never reaches this machine's browser debugging ports on
127.0.0.0/8, [::1] or any other address of this machine over net, http, ws or
ssh forwarding. They are ports 9222-9229, the port in each DevToolsActivePort
file that browser discovery reads, the port of each running process started
with --remote-debugging-port (with port 0, the one in the DevToolsActivePort
of its --user-data-dir) and the port of each browser zelk was given or
launched. The files are read again on each connection to this machine and
every 5s; the process list about every second while such connections keep
coming and every 30s while idle. A connection that finds the list more than
about a second old waits for a fresh scan (up to its 5s time-out) and is
refused if that scan fails; on Linux /proc is read when ps fails; with no list
at all zelk says so at start and refuses every connection to this machine's
own addresses. No --allow changes this, not even "--allow 127.0.0.1:9222";
connections to other hosts never wait. Only --expose-debug-port <port> opens
one: a port that is a debugging port when zelk starts, while the browsers zelk
was given or launched stay closed.
)";

constexpr std::string_view kJoinCommands = "follow, prompt, watch, wait, abort or agents";

// Status and debug lines come from the loop's tasks too: one lock keeps each
// line whole. They may carry text from the page, so nothing in them can end
// the line or drive the terminal.
struct Lines {
  Lines(std::ostream& e, bool debug) : err(e), debugOn(debug) {}
  std::ostream& err;
  const bool debugOn;
  std::mutex mu;

  void Write(std::string_view prefix, const std::string& line) {
    std::lock_guard lock(mu);
    err << prefix << base::EscapeUnprintable(line) << "\n" << std::flush;
  }
};

// `text` with the join URL shown as "<join-url>" and its token parts as
// "<redacted>".
std::string HideJoinURL(std::string text, const std::string& joinURL) {
  std::string_view trimmed = base::TrimSpace(joinURL);
  if (!trimmed.empty()) {
    constexpr std::string_view kShown = "<join-url>";
    for (size_t at = text.find(trimmed); at != std::string::npos; at = text.find(trimmed, at + kShown.size())) {
      text.replace(at, trimmed.size(), kShown);
    }
  }
  tray::Redactor red;
  red.Add(trimmed);
  return red.Redact(text);
}

void PrintICEServers(std::ostream& out, const std::vector<signal::ICEServer>& servers) {
  out << fmt::format("ice servers: {}\n", servers.size());
  for (const auto& s : servers) {
    out << fmt::format("  {}{}\n", fmt::join(s.urls, " "),
                       s.username.empty() && s.credential.empty() ? "" : " (with credentials)");
  }
}

// --signal-only: attach, wait for wendle's offer, say what came and stop
// without answering.
int SignalOnlyRun(const base::Context& ctx, const std::string& joinURL, std::ostream& out, std::ostream& err) {
  std::shared_ptr<tray::JoinState> state;
  if (auto opened = tray::JoinState::OpenDefault(); opened.ok()) {
    state = *opened;
  } else {
    err << "zelk follow: no config directory, the join URL is not remembered\n";
  }
  auto errMu = std::make_shared<std::mutex>();
  auto f = tray::Follower::New(tray::Config{.JoinURL = joinURL, .State = state, .Logf = [&err, errMu](const std::string& l) {
                                              std::lock_guard lock(*errMu);
                                              err << base::EscapeUnprintable(l) << "\n" << std::flush;
                                            }});
  if (!f.ok()) {
    err << fmt::format("zelk follow: {}\n", f.error());
    return 2;
  }
  auto fail = [&](const base::Error& e) {
    std::string text = base::Is(e, base::ErrDeadlineExceeded) && ctx.Done() ? "timed out waiting for an offer"
                                                                              : (*f)->Redact(e.Text());
    std::lock_guard lock(*errMu);
    err << fmt::format("zelk follow: {}\n", text);
    return 1;
  };
  auto session = loop::BlockOn((*f)->Dial(ctx));
  if (!session.ok()) return fail(session.error());
  struct Closer {
    std::shared_ptr<tray::Session> s;
    ~Closer() { s->Close(); }
  } closer{*session};
  if ((*f)->Redirected()) out << "join url: superseded, the replacement is remembered\n";
  out << fmt::format("attached: bootstrap attempt {}\n", (*session)->Attempt()) << std::flush;
  for (;;) {
    auto ev = loop::BlockOn((*session)->Recv(ctx));
    if (!ev.ok()) return fail(ev.error());
    if (ev->kind == tray::EventKind::kRestart) {
      out << fmt::format("restart: bootstrap attempt {}\n", ev->attempt) << std::flush;
    } else if (ev->kind == tray::EventKind::kOffer) {
      out << fmt::format("offer: {}\n", tray::SummarizeSDP(ev->sdp));
      PrintICEServers(out, (*session)->ICEServers());
      out << std::flush;
      return 0;
    }
  }
}

}  // namespace

const char* FollowUsage() { return kFollowUsage; }

int ParseFollow(const std::vector<std::string>& words, std::ostream& out, std::ostream& err, FollowFlags& f) {
  auto split = ExtractCompute(words);
  if (!split.ok()) {
    err << fmt::format("zelk follow: {}\n\n{}", split.error(), kFollowUsage);
    return 2;
  }
  f.compute = std::move(split->second);
  flag::FlagSet fs("follow");  // its own messages are discarded
  f.compute.Register(fs);
  fs.BoolVar(&f.exit, "exit", false, "");
  fs.BoolVar(&f.nativeScreen, "native-screen", false, "");
  fs.BoolVar(&f.nativeScreenProof, "native-screen-proof", false, "");
  fs.StringVar(&f.name, "name", "", "");
  fs.Func("allow", "", [&](std::string_view v) { return f.allow.Set(v); });
  fs.Func("deny", "", [&](std::string_view v) { return f.deny.Set(v); });
  fs.Func("expose-debug-port", "", [&](std::string_view v) { return f.expose.Set(v); });
  fs.BoolVar(&f.signalOnly, "signal-only", false, "");
  fs.DurationVar(&f.timeout, "timeout", std::chrono::seconds(120), "");
  fs.Var(&f.hosts, "hosts", "");
  fs.Var(&f.cdp, "cdp", "");
  fs.Var(&f.mounts, "mount", "");
  fs.BoolVar(&f.morrik, "morrik", false, "");
  fs.BoolVar(&f.morrikSeal, "morrik-seal", false, "");
  fs.BoolVar(&f.json, "json", false, "");
  if (auto e = fs.Parse(split->first)) {
    if (base::Is(e, flag::ErrHelp)) {
      out << kFollowUsage;
      return 0;
    }
    err << fmt::format("zelk follow: {}\n\n{}", e, kFollowUsage);
    return 2;
  }
  if (!fs.Args().empty()) {
    err << fmt::format("zelk follow: unexpected arguments\n\n{}", kFollowUsage);
    return 2;
  }
  if (f.nativeScreenProof && !(f.nativeScreen && f.json)) {
    err << "zelk follow: --native-screen-proof requires --native-screen and --json\n";
    return 2;
  }
  if (f.json && f.signalOnly) {
    err << "zelk follow: --json and --signal-only don't go together\n";
    return 2;
  }
  if (auto bad = f.compute.Validate()) {
    err << fmt::format("zelk follow: {}\n\n{}", bad, kFollowUsage);
    return 2;
  }
  if (int code = f.compute.CheckRunner(err); code != -1) return code;
  if (int code = CheckMounts(f.mounts.values(), "zelk follow", err); code != -1) return code;
  return -1;
}

int Follow(const std::string& joinURL, const std::vector<std::string>& words, std::ostream& out, std::ostream& err) {
  FollowFlags f;
  if (int code = ParseFollow(words, out, err, f); code != -1) return code;

  Stopper stopper;
  SignalContext sig(base::Context::Background(), stopper, /*keep=*/false);
  if (sig.Err()) {
    err << fmt::format("zelk follow: {}\n", sig.Err());
    return 1;
  }
  if (f.signalOnly) {
    auto [limited, cancel] = base::WithTimeout(sig.ctx(), f.timeout);
    return SignalOnlyRun(limited, joinURL, out, err);
  }

  const char* debugEnv = std::getenv("ZELK_DEBUG");
  auto lines = std::make_shared<Lines>(err, debugEnv && *debugEnv);
  flow::JsonLines json(&out, f.json);
  // The last line of every way out, once set-up has begun.
  struct Closer {
    flow::JsonLines& json;
    Stopper& stopper;
    ~Closer() {
      flow::Event closed{.Kind = "closed"};
      if (stopper.Kept()) closed.Kept = std::vector<std::string>{};
      json.Emit(closed);
    }
  } closer{json, stopper};

  FollowOutput output{
      .status = [lines](const std::string& l) { lines->Write("zelk: ", l); },
      .debug =
          [lines](const std::string& l) {
            if (lines->debugOn) lines->Write("zelk debug: ", l);
          },
      .json = &json,
  };
  auto run = FollowRun::New(sig.ctx(), joinURL, stopper, output, f);
  if (!run.ok()) {
    std::string text = HideJoinURL(run.error().Text(), joinURL);
    lines->Write("zelk follow: ", text);
    json.Emit(flow::Event{.Kind = "error", .Message = text, .Retryable = false});
    return 1;
  }
  auto unwatch = json.WatchCredentials((*run)->Node());
  int code = loop::BlockOn((*run)->Run(sig.ctx()));
  unwatch();
  (*run)->Close();
  return code;
}

int JoinCommand(const std::vector<std::string>& words, int inFd, std::ostream& out, std::ostream& err) {
  (void)inFd;
  if (words.empty()) return 2;
  if (auto u = tray::ParseJoinURL(words[0]); !u.ok()) {
    err << fmt::format("zelk: {}\n", u.error());
    return 2;
  }
  std::string verb = words.size() > 1 ? words[1] : "";
  std::vector<std::string> rest(words.begin() + std::min<size_t>(words.size(), 2), words.end());
  if (verb == "follow") return Follow(words[0], rest, out, err);
  for (const char* agent : {"prompt", "watch", "wait", "abort", "agents"}) {
    if (verb == agent) {
      err << fmt::format("zelk: zelk <join-url> {} is not available in this build\n", verb);
      return 1;
    }
  }
  err << fmt::format("zelk: a join URL must be followed by a command: {}\n", kJoinCommands);
  return 2;
}

}  // namespace zelk::cmd
