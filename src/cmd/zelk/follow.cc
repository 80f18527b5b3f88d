/*
 * Carries the command line after a join URL: JoinCommand checks the URL and hands "follow" to
 * Follow or the agent verbs to RunAgent. Follow parses flags with ParseFollow and sets up signal
 * handling. With --signal-only it runs SignalOnlyRun, which dials the hub, prints the first offer
 * and stops. Otherwise it builds the status, debug and JSON outputs, creates a FollowRun and
 * blocks on it until it ends. Closer objects emit the final "closed" event and end the proof lines
 * on every way out. Text from the hub or page is escaped, and the join URL is hidden before
 * anything is printed.
 */
#include "cmd/zelk/follow.h"

#include <cctype>
#include <cstdlib>
#include <memory>
#include <ostream>
#include <string_view>
#include <tuple>

#include <fmt/format.h>

#include "base/text.h"
#include "cmd/zelk/agent_flags.h"
#include "cmd/zelk/follow_run.h"
#include "cmd/zelk/outputs.h"
#include "cmd/zelk/stop.h"
#include "cmd/zelk/tolvar.h"
#include "cmd/zelk/usage.h"
#include "flag/flag.h"
#include "flow/event.h"
#include "flow/output.h"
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

// The head of the usage text only; FollowUsage appends the debug-port section, so it ends in a
// blank line.
constexpr char kFollowHead[] = R"(usage: zelk <join-url> follow [flags]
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

)";

// Shown when the word after a join URL is none of the verbs JoinCommand checks; it lists the same
// six words.
constexpr std::string_view kJoinCommands = "follow, prompt, watch, wait, abort or agents";

// One line of output; lines may carry text from the page or the hub, so
// nothing in them can end the line or drive the terminal.
std::string Line(std::string_view prefix, const std::string& text) {
  // Escaping happens before the newline is added, so an embedded "\n" or escape sequence in `text`
  // cannot split the line or reach the terminal.
  return std::string(prefix) + base::EscapeUnprintable(text) + "\n";
}

// A line of the command's own on standard error, queued as the run's status
// and debug lines are: those come from the loop's tasks, which must never
// wait for a reader.
void SayErr(const RunOutputs& io, std::string_view prefix, const std::string& line) {
  // Only the prefix is left unescaped; `line` goes through Line's escaping like every other line.
  io.err->Write(Line(prefix, line));
}

// `text` with the join URL shown as "<join-url>" and its token parts as
// "<redacted>".
std::string HideJoinURL(std::string text, const std::string& joinURL) {
  std::string_view trimmed = base::TrimSpace(joinURL);
  if (!trimmed.empty()) {
    constexpr std::string_view kShown = "<join-url>";
    // The next search starts after the placeholder just written, so the scan always moves forward
    // and a replaced spot is not searched again.
    for (size_t at = text.find(trimmed); at != std::string::npos; at = text.find(trimmed, at + kShown.size())) {
      text.replace(at, trimmed.size(), kShown);
    }
  }
  // The redactor is also given the URL, so token parts left in other forms after the literal
  // replacement are masked too.
  tray::Redactor red;
  red.Add(trimmed);
  return red.Redact(text);
}

// The hub's ICE servers, one line each, every URL without the follower's
// secrets and control characters.
std::string ICEServersText(const std::vector<signal::ICEServer>& servers, const tray::Follower& f) {
  // The count comes first, so a hub that sends no servers still gives one line, "ice servers: 0".
  std::string text = fmt::format("ice servers: {}\n", servers.size());
  for (const auto& s : servers) {
    std::vector<std::string> urls;
    // Each URL goes through the follower's redaction and then escaping; the follower holds the
    // secrets to be removed.
    for (const auto& u : s.urls) urls.push_back(base::EscapeUnprintable(f.Redact(u)));
    text += fmt::format("  {}{}\n", fmt::join(urls, " "),
                        s.username.empty() && s.credential.empty() ? "" : " (with credentials)");
  }
  return text;
}

// --signal-only: attach, wait for wendle's offer, say what came and stop
// without answering. What the hub sent is shown without its control
// characters: it is the hub's text.
int SignalOnlyRun(const base::Context& ctx, const std::string& joinURL, const RunOutputs& io) {
  // A null state is allowed: the follower runs without remembering the join URL, and only a
  // warning is written.
  std::shared_ptr<tray::JoinState> state;
  if (auto opened = tray::JoinState::OpenDefault(); opened.ok()) {
    state = *opened;
  } else {
    SayErr(io, "zelk follow: ", "no config directory, the join URL is not remembered");
  }
  auto errOut = io.err;
  // Logf captures a copy of io.err, not io, so log lines still reach the queued writer from inside
  // the follower.
  auto f = tray::Follower::New(tray::Config{
      .JoinURL = joinURL, .State = state, .Logf = [errOut](const std::string& l) { errOut->Write(Line("", l)); }});
  if (!f.ok()) {
    SayErr(io, "zelk follow: ", HideJoinURL(f.error().Text(), joinURL));
    // A follower that cannot be built is a set-up failure: exit 2, with the join URL hidden from
    // the error text.
    return 2;
  }
  auto fail = [&](const base::Error& e) {
    // A deadline error is reported as a timeout only when the context itself is done (the
    // --timeout limit); any other error is shown through the follower's redaction.
    std::string text = base::Is(e, base::ErrDeadlineExceeded) && ctx.Done() ? "timed out waiting for an offer"
                                                                            : (*f)->Redact(e.Text());
    SayErr(io, "zelk follow: ", text);
    return 1;
  };
  auto session = loop::BlockOn((*f)->Dial(ctx));
  if (!session.ok()) return fail(session.error());
  // The session is closed on every return below, including each fail() path and the success after
  // the offer.
  struct Closer {
    std::shared_ptr<tray::Session> s;
    ~Closer() { s->Close(); }
  } closer{*session};
  if ((*f)->Redirected()) io.out->Write("join url: superseded, the replacement is remembered\n");
  io.out->Write(fmt::format("attached: bootstrap attempt {}\n", (*session)->Attempt()));
  // The loop ends only on an offer (0) or a receive error (1); restarts are printed and any other
  // event kind is skipped.
  for (;;) {
    auto ev = loop::BlockOn((*session)->Recv(ctx));
    if (!ev.ok()) return fail(ev.error());
    if (ev->kind == tray::EventKind::kRestart) {
      io.out->Write(fmt::format("restart: bootstrap attempt {}\n", ev->attempt));
    } else if (ev->kind == tray::EventKind::kOffer) {
      // The SDP summary is redacted and escaped as a whole, then followed by the session's ICE
      // server list.
      io.out->Write(base::EscapeUnprintable((*f)->Redact(fmt::format("offer: {}", tray::SummarizeSDP(ev->sdp)))) +
                    "\n" + ICEServersText((*session)->ICEServers(), **f));
      return 0;
    }
  }
}

}  // namespace

const char* FollowUsage() {
  // Built once on first call; the static string keeps the returned pointer valid for the rest of
  // the process.
  static const std::string text = std::string(kFollowHead) + DebugPortsUsage();
  return text.c_str();
}

int ParseFollow(const std::vector<std::string>& words, std::ostream& out, std::ostream& err, FollowFlags& f) {
  // The compute words (--runner, --shell, --eval, whose argv run to -- or the end) are split out
  // first; `first` holds the words left for the flag set, `second` the compute flags.
  auto split = ExtractCompute(words);
  if (!split.ok()) {
    err << fmt::format("zelk follow: {}\n\n{}", split.error(), FollowUsage());
    return 2;
  }
  f.compute = std::move(split->second);
  // The flag set's own output is discarded, so every parse error is reported here with the usage
  // text after it.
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
  // The same 120-second default as FollowFlags; it only limits --signal-only.
  fs.DurationVar(&f.timeout, "timeout", std::chrono::seconds(120), "");
  fs.Var(&f.hosts, "hosts", "");
  fs.Var(&f.cdp, "cdp", "");
  fs.Var(&f.mounts, "mount", "");
  fs.BoolVar(&f.morrik, "morrik", false, "");
  fs.BoolVar(&f.morrikSeal, "morrik-seal", false, "");
  fs.BoolVar(&f.json, "json", false, "");
  // -h/--help is not an error: the usage goes to `out` and the exit code is 0.
  if (auto e = fs.Parse(split->first)) {
    if (base::Is(e, flag::ErrHelp)) {
      out << FollowUsage();
      return 0;
    }
    err << fmt::format("zelk follow: {}\n\n{}", e, FollowUsage());
    return 2;
  }
  // follow takes no positional words; any left after the flags is a usage error.
  if (!fs.Args().empty()) {
    err << fmt::format("zelk follow: unexpected arguments\n\n{}", FollowUsage());
    return 2;
  }
  // These combination checks run in order after parsing; the first one that fails decides the exit
  // code.
  if (f.nativeScreenProof && !(f.nativeScreen && f.json)) {
    err << "zelk follow: --native-screen-proof requires --native-screen and --json\n";
    return 2;
  }
  if (f.json && f.signalOnly) {
    err << "zelk follow: --json and --signal-only don't go together\n";
    return 2;
  }
  if (auto bad = f.compute.Validate()) {
    err << fmt::format("zelk follow: {}\n\n{}", bad, FollowUsage());
    return 2;
  }
  // CheckRunner and CheckMounts write their own messages and return -1 when everything passes.
  if (int code = f.compute.CheckRunner(err); code != -1) return code;
  if (int code = CheckMounts(f.mounts.values(), "zelk follow", err); code != -1) return code;
  // -1 tells the caller to go on and run the command.
  return -1;
}

int Follow(const std::string& joinURL, const std::vector<std::string>& words, std::ostream& out, std::ostream& err) {
  FollowFlags f;
  if (int code = ParseFollow(words, out, err, f); code != -1) return code;

  Stopper stopper;
  // The stopper is shared with the run, and the closer later reads stopper.Kept().
  SignalContext sig(base::Context::Background(), stopper, /*keep=*/false);
  if (sig.Err()) {
    err << fmt::format("zelk follow: {}\n", sig.Err());
    return 1;
  }
  RunOutputs io(out, err);
  if (f.signalOnly) {
    // The timeout applies only to the signal-only path; `cancel` lives until SignalOnlyRun
    // returns.
    auto [limited, cancel] = base::WithTimeout(sig.ctx(), f.timeout);
    return SignalOnlyRun(limited, joinURL, io);
  }

  const char* debugEnv = std::getenv("ZELK_DEBUG");
  // Debug lines are on only when ZELK_DEBUG is set and non-empty; an empty value counts as off.
  const bool debugOn = debugEnv && *debugEnv;
  // Built whether or not --json was given and passed the flag, because the closer and the set-up
  // error path always emit through it.
  flow::JsonLines json(io.out, f.json);
  // The last line of every way out, once set-up has begun.
  struct Closer {
    flow::JsonLines& json;
    Stopper& stopper;
    ~Closer() {
      flow::Event closed{.Kind = "closed"};
      // When the stopper kept something, "closed" carries an empty Kept list instead of leaving
      // the field out.
      if (stopper.Kept()) closed.Kept = std::vector<std::string>{};
      json.Emit(closed);
    }
  } closer{json, stopper};
  // Proof lines go out between run events; their last one (the completion
  // report) before "closed": this is destroyed before the closer.
  struct ProofLines {
    std::function<void()> stop;
    ~ProofLines() {
      if (stop) stop();
    }
  } proofLines;
  if (f.nativeScreenProof) {
    f.proof = std::make_shared<caps::screen::ProofObserver>();
    proofLines.stop = StartScreenProofOutput(json, f.proof);
  }

  // Status and debug writers capture a copy of io.err, never this frame's locals, so run tasks
  // that outlive Follow can still write.
  FollowOutput output{
      // Tasks of the run may outlive this frame: they hold the output itself.
      .status = [errOut = io.err](const std::string& l) { errOut->Write(Line("zelk: ", l)); },
      .debug =
          [errOut = io.err, debugOn](const std::string& l) {
            // The check is made on each line, so with debug off these lines are dropped here.
            if (debugOn) errOut->Write(Line("zelk debug: ", l));
          },
      .json = &json,
  };
  auto run = FollowRun::New(sig.ctx(), joinURL, stopper, output, f);
  if (!run.ok()) {
    // A failed set-up is reported twice: on stderr and as a non-retryable "error" event, which
    // comes before the closer's "closed".
    std::string text = HideJoinURL(run.error().Text(), joinURL);
    SayErr(io, "zelk follow: ", text);
    json.Emit(flow::Event{.Kind = "error", .Message = text, .Retryable = false});
    return 1;
  }
  // Credential watching covers exactly the run's lifetime; it is undone before Close.
  auto unwatch = json.WatchCredentials((*run)->Node());
  // The run's result is the process exit code.
  int code = loop::BlockOn((*run)->Run(sig.ctx()));
  unwatch();
  (*run)->Close();
  return code;
}

int JoinCommand(const std::vector<std::string>& words, int inFd, std::ostream& out, std::ostream& err) {
  // No words gives exit 2 with no message.
  if (words.empty()) return 2;
  // The URL is checked before the verb, so a bad URL is reported even if the verb is also wrong.
  if (auto u = tray::ParseJoinURL(words[0]); !u.ok()) {
    err << fmt::format("zelk: {}\n", u.error());
    return 2;
  }
  // A missing verb becomes "", which matches nothing and falls through to the error below.
  std::string verb = words.size() > 1 ? words[1] : "";
  // The min keeps begin()+2 within range when only the URL is given; `rest` is then empty.
  std::vector<std::string> rest(words.begin() + std::min<size_t>(words.size(), 2), words.end());
  if (verb == "follow") return Follow(words[0], rest, out, err);
  // Every agent verb goes to RunAgent with the same arguments, including the stdin descriptor.
  for (const char* agent : {"prompt", "watch", "wait", "abort", "agents"}) {
    if (verb == agent) return RunAgent(verb, words[0], rest, inFd, out, err);
  }
  err << fmt::format("zelk: a join URL must be followed by a command: {}\n", kJoinCommands);
  return 2;
}

}  // namespace zelk::cmd
