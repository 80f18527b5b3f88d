/*
 * Runs the attach command. It parses and checks the flags, then sets up the run in a fixed order:
 * kernel port, origins, signaling over stdio or a DevTools connection, a guard on the browsers'
 * debugging ports, the driven-browser registry, the node and its capabilities, the browser watch,
 * the control socket and link events. It then blocks while the node serves the signaling
 * connection. Cleanup is done by local structs whose destructors run in reverse order of
 * declaration, so the control socket is released before signaling closes, and the closing JSON
 * line comes last. Exit code 2 means a usage error, 1 a failed run, and 0 a normal end or help.
 */
#include "cmd/zelk/attach.h"
#include "cmd/zelk/usage.h"

#include <cstdlib>
#include <memory>
#include <ostream>
#include <tuple>

#include <fmt/format.h>

#include "base/text.h"
#include "browser/guard.h"
#include "browser/options.h"
#include "caps/cdp/registry.h"
#include "caps/fs/mount.h"
#include "caps/kernelin/kernelin.h"
#include "caps/morrik/morrik.h"
#include "devtools/client.h"
#include "devtools/redact.h"
#include "cmd/zelk/cdpflags.h"
#include "cmd/zelk/compute.h"
#include "cmd/zelk/serving.h"
#include "cmd/zelk/ctl.h"
#include "cmd/zelk/outputs.h"
#include "cmd/zelk/stop.h"
#include "cmd/zelk/tolvar.h"
#include "cmd/zelk/usage.h"
#include "cmd/zelk/version.h"
#include "flag/flag.h"
#include "loop/loop.h"
#include "node/node.h"
#include "policy/hosts.h"
#include "policy/policy.h"
#include "policy/rule.h"
#include "flow/event.h"
#include "flow/output.h"
#include "signal/devtools_tab.h"
#include "signal/devtools_client.h"
#include "signal/origins.h"
#include "signal/stdio.h"

namespace zelk::cmd {

namespace {

// The head of the usage text. AttachUsage appends DebugPortsUsage to it, so the blank line at the
// end separates the two parts.
constexpr char kAttachHead[] = R"(usage: zelk attach --cdp <url> [flags]

Links a wendle page that is already open in a running browser with a CDP
endpoint: zelk connects to the browser named by --cdp, wendle offers a link
through its tab and zelk answers, then serves the link until interrupted.
With --signal stdio the setup messages travel as JSON lines on stdin and
stdout instead, for a harness that relays them; --cdp is then optional.
Status lines go to stderr.

flags:
  --cdp <url>              the browser's CDP endpoint: http://host:port,
                           ws://..., host:port or a bare port (on 127.0.0.1)
  --cdp-extra <url>        a further browser to offer for cdp (repeatable)
  --origin <origin>        a page origin allowed to link, besides wendle's own
                           origins (except service hosts); repeatable
  --signal cdp|stdio       where the setup messages travel (default cdp)
  --name <name>            the name this machine shows to wendle
  --allow <rule>           allow an address, prefix or host:port (repeatable,
                           comma-separated)
  --deny <rule>            deny an address, prefix or host:port (repeatable,
                           comma-separated)
  --expose-debug-port <port>
                           let wendle reach a debugging port that is protected
                           (repeatable, comma-separated)
  --hosts <file>           a hosts file consulted before the system resolver
  --mount <path>[:<name>][:ro]
                           share a folder with wendle, named after its last
                           element unless a name is given; read-only with :ro
                           (repeatable)
  --kernel-port <n>        the kernel ingress port (default 80)
  --no-kernel              no kernel ingress listener
  --no-morrik              don't offer this machine's zelk-morrik broker
  --json                   print run events as JSON lines on stdout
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

The link offers net (tcp, resolve), http, ws and udp under the local policy:
every public address, this machine and the local network, with --allow and
--deny applied; ssh with --runner; cdp with --cdp or --cdp-extra, for those
browsers, except tabs, cookies and storage on wendle's own origins and the
browser's privileged pages; and fs with --mount, for the folders given. zelk
never shares its own folders, those of its credential broker or secrets tool,
or a browser's profile.

Kernel ingress listens on 127.0.0.1 at the kernel port (80, or the first free
port of 17180-17189); the run goes on without it when no port can be bound.

)";

// The parsed flag values. Defaults match the usage text, and ParseAttach checks them as a whole
// before the run uses any of them.
struct AttachFlags {
  // Empty unless --cdp was given. ParseAttach requires it only when signal is "cdp".
  std::string cdp;
  std::vector<std::string> extra;
  std::vector<std::string> origins;
  // After ParseAttach succeeds this is always "cdp" or "stdio".
  std::string signal = "cdp";
  std::string name;
  policy::Rules allow;
  policy::Rules deny;
  policy::Ports expose;
  std::string hostsPath;
  // Null unless --hosts loaded a file. The file is read while parsing, so an unreadable one fails
  // the parse with exit 2.
  std::shared_ptr<const policy::Hosts> hosts;
  std::vector<std::string> mounts;
  // Kept wide so that a value such as 70000 can be refused before it is narrowed to uint16_t for
  // kernelin::Pick.
  std::int64_t kernelPort = 80;
  bool noKernel = false;
  bool noMorrik = false;
  bool json = false;
  // Filled by ExtractCompute from the argv-taking flags before the flag set parses the rest.
  ComputeFlags compute;
};

// -1: go on; any other value is the exit code (messages already written).
int ParseAttach(const std::vector<std::string>& given, AttachFlags& f, std::ostream& err) {
  // The --runner, --shell and --eval words are taken out first, since they are program words and
  // not attach flags. Only the remaining words reach the flag set.
  auto split = ExtractCompute(given);
  if (!split.ok()) {
    err << fmt::format("zelk attach: {}\n\n{}", split.error(), AttachUsage());
    return 2;
  }
  const std::vector<std::string>& args = split->first;
  f.compute = std::move(split->second);
  flag::FlagSet fs("attach");  // its own messages are discarded
  // Compute adds its own flags to the same set, so one Parse call covers both groups.
  f.compute.Register(fs);
  bool cdpSeen = false;
  // A second --cdp fails the parse instead of replacing the first. cdpSeen catches even a repeated
  // empty value, which f.cdp alone could not show.
  fs.Func("cdp", "", [&](std::string_view v) -> base::Error {
    if (cdpSeen) return base::Error::New("--cdp names one browser; use --cdp-extra for more");
    cdpSeen = true;
    f.cdp = std::string(v);
    return {};
  });
  fs.StringListVar(&f.extra, "cdp-extra", "");
  fs.StringListVar(&f.origins, "origin", "");
  fs.StringVar(&f.signal, "signal", "cdp", "");
  fs.StringVar(&f.name, "name", "", "");
  // Each occurrence goes to Rules::Set, and an error it returns fails the parse.
  fs.Func("allow", "", [&](std::string_view v) { return f.allow.Set(v); });
  fs.Func("deny", "", [&](std::string_view v) { return f.deny.Set(v); });
  fs.Func("expose-debug-port", "", [&](std::string_view v) { return f.expose.Set(v); });
  // Path and table are stored only when loading succeeds, and a later successful --hosts replaces
  // an earlier one.
  fs.Func("hosts", "", [&](std::string_view v) -> base::Error {
    auto h = policy::LoadHosts(std::string(v));
    if (!h.ok()) return h.error();
    f.hostsPath = std::string(v);
    f.hosts = std::make_shared<const policy::Hosts>(std::move(*h));
    return {};
  });
  fs.StringListVar(&f.mounts, "mount", "");
  fs.IntVar(&f.kernelPort, "kernel-port", 80, "");
  fs.BoolVar(&f.noKernel, "no-kernel", false, "");
  fs.BoolVar(&f.noMorrik, "no-morrik", false, "");
  fs.BoolVar(&f.json, "json", false, "");

  // When the flag set reports a help request, usage goes to err with exit 0. Other parse errors
  // print the error and the usage with exit 2.
  if (auto e = fs.Parse(args)) {
    if (base::Is(e, flag::ErrHelp)) {
      err << AttachUsage();
      return 0;
    }
    err << fmt::format("zelk attach: {}\n\n{}", e, AttachUsage());
    return 2;
  }
  // Attach takes no positional words, so the first one left over is reported.
  if (!fs.Args().empty()) {
    err << fmt::format("zelk attach: unexpected argument {}\n\n{}", base::Quote(fs.Args()[0]), AttachUsage());
    return 2;
  }
  if (auto bad = f.compute.Validate()) {
    err << fmt::format("zelk attach: {}\n\n{}", bad, AttachUsage());
    return 2;
  }
  // CheckRunner and CheckMounts follow the same convention: -1 means go on, anything else is the
  // exit code with messages already written.
  if (int code = f.compute.CheckRunner(err); code != -1) return code;
  if (int code = CheckMounts(f.mounts, "zelk attach", err); code != -1) return code;
  if (f.signal != "cdp" && f.signal != "stdio") {
    err << "zelk attach: --signal must be cdp or stdio\n";
    return 2;
  }
  // In stdio mode stdout carries the setup messages, so JSON event lines would mix into them.
  if (f.json && f.signal == "stdio") {
    err << "zelk attach: --json and --signal stdio don't go together: stdout carries the setup messages\n";
    return 2;
  }
  // --cdp may be left out only with --signal stdio, where no browser is dialed for signaling.
  if (f.signal == "cdp" && f.cdp.empty()) {
    err << fmt::format("zelk attach: --cdp is required\n\n{}", AttachUsage());
    return 2;
  }
  // The range is checked here so that the cast to uint16_t in Attach cannot wrap.
  if (f.kernelPort < 1 || f.kernelPort > 65535) {
    err << "zelk attach: --kernel-port must be 1-65535\n";
    return 2;
  }
  return -1;
}

// The TCP port of a DevTools address the user gave: the one written, else
// the scheme's (80 for http and ws, 443 for https and wss); 0 when the
// address is refused.
uint16_t cdpPort(const std::string& text) {
  // An empty text, as with stdio signaling and no --cdp, yields 0, and drivenPorts drops it.
  if (text.empty()) return 0;
  auto addr = browser::NormalizeCDPURL(text);
  if (!addr.ok()) return 0;
  std::string_view base = addr->base;
  auto scheme = base.find("://");
  if (scheme == std::string_view::npos) return 0;
  bool tls = base.substr(0, scheme) == "https";
  std::string_view authority = base.substr(scheme + 3);
  authority = authority.substr(0, authority.find('/'));
  auto colon = authority.rfind(':');
  auto bracket = authority.rfind(']');
  // A colon that comes before the last ']' belongs to an IPv6 literal, so no port was written. For
  // example, the authority "[::1]" gives the scheme's default.
  if (colon == std::string_view::npos || (bracket != std::string_view::npos && colon < bracket)) {
    return tls ? 443 : 80;
  }
  unsigned port = 0;
  for (char c : authority.substr(colon + 1)) {
    // The bound is checked before each multiply so the value cannot overflow. For "655360" the
    // digits build up to 65536, and the last digit then returns 0. For "70000" the loop ends at
    // 70000, and the final check returns 0.
    if (c < '0' || c > '9' || port > 65535) return 0;
    port = port * 10 + static_cast<unsigned>(c - '0');
  }
  return port <= 65535 ? static_cast<uint16_t>(port) : 0;
}

// The debugging ports of the browsers the run drives: --cdp, then each
// --cdp-extra.
std::vector<uint16_t> drivenPorts(const AttachFlags& f) {
  // The --cdp value comes first, then each --cdp-extra. Texts that cdpPort refuses are skipped,
  // and duplicates are kept.
  std::vector<std::string> all{f.cdp};
  all.insert(all.end(), f.extra.begin(), f.extra.end());
  std::vector<uint16_t> out;
  for (const auto& text : all) {
    if (auto port = cdpPort(text)) out.push_back(port);
  }
  return out;
}

// The signaling connection of the run and how it ends.
struct OpenedSignal {
  // Set whenever OpenSignal succeeds.
  std::unique_ptr<signal::Conn> conn;
  std::shared_ptr<devtools::Client> client;  // with --signal cdp

  // Ends signaling with "signal: closed", waits for its task, then closes
  // the DevTools connection.
  void Close(const std::function<void(const std::string&)>& debug) {
    // Off the loop, closing waits for the transport's task.
    if (conn) {
      // A close error is only logged through debug and never changes the exit code.
      if (auto err = conn->Close()) debug(fmt::format("close signaling: {}", err));
    }
    // The DevTools client closes after signaling, because the CDP signaling talks through it. Its
    // close result is discarded.
    if (client) (void)loop::BlockOn(client->Close());
  }
};

// The address devtools::Dial takes for a --cdp value.
base::Result<std::string> DialAddress(const std::string& text) {
  auto addr = browser::NormalizeCDPURL(text);
  if (!addr.ok()) return addr.error();
  if (addr->wsPath.empty()) return addr->base;
  std::string base = addr->base;
  if (base.starts_with("https://")) return "wss://" + base.substr(8) + addr->wsPath;
  if (base.starts_with("http://")) return "ws://" + base.substr(7) + addr->wsPath;
  return base + addr->wsPath;
}

// With stdio the setup messages go through inFd and outFd and f.cdp is not read. With cdp the
// browser is dialed and signaling runs through its DevTools connection. A failure is returned, not
// reported, so the caller's fail adds the JSON error line.
base::Result<OpenedSignal> OpenSignal(const base::Context& ctx, const signal::Origins& origins, int inFd, int outFd,
                                      const std::function<void(const std::string&)>& status,
                                      const std::function<void(const std::string&)>& debug, const AttachFlags& f) {
  OpenedSignal out;
  if (f.signal == "stdio") {
    auto conn = signal::NewStdio(inFd, outFd);
    if (!conn.ok()) return conn.error();
    status("setup messages on stdin and stdout");
    out.conn = std::move(*conn);
    return out;
  }
  auto address = DialAddress(f.cdp);
  if (!address.ok()) return address.error();
  // The dial is bounded to 10 seconds by a derived context. That context is meant for the dial
  // alone, not for the signaling connection that follows.
  auto [dctx, cancel] = base::WithTimeout(ctx, std::chrono::seconds(10));
  auto client = loop::BlockOn(devtools::Dial(dctx, *address));
  if (!client.ok()) return client.error();
  // The address passes through devtools::Redact before it is printed to stderr.
  status(fmt::format("connected to {}", devtools::Redact(*address)));
  signal::CDPOptions o;
  o.Client = signal::DevToolsOf(*client);
  o.Origins = origins;
  o.Logf = debug;
  o.Status = status;
  // The client is kept beside the connection so that OpenedSignal::Close can shut it down after
  // signaling ends.
  out.client = *client;
  out.conn = signal::CDP::New(std::move(o));
  return out;
}

}  // namespace

// Built once, on the first call, in a function-local static. The returned pointer stays valid for
// the rest of the program.
const char* AttachUsage() {
  static const std::string text = std::string(kAttachHead) + DebugPortsUsage();
  return text.c_str();
}

// The scan runs before parsing, so --help or -h anywhere, even among --runner words or beside
// invalid flags, prints usage to out and exits 0.
int Attach(const std::vector<std::string>& args, int inFd, int outFd, std::ostream& out, std::ostream& err) {
  for (const auto& a : args) {
    if (a == "--help" || a == "-h") {
      out << AttachUsage();
      return 0;
    }
  }
  AttachFlags f;
  // A parse failure returns before closer exists, so usage errors from the flags produce no JSON
  // lines.
  if (int code = ParseAttach(args, f, err); code != -1) return code;

  // Status and debug lines come from the node's tasks too, which must never
  // wait for a reader: they are queued whole and written off the loop, as
  // are the JSON lines. They may carry text from the page, so nothing in
  // them can end the line or drive the terminal. What is still queued at the
  // end is written before the command returns.
  RunOutputs outputs(out, err);
  // Line breaks and control characters in the text are escaped, so one call always gives one
  // "zelk: " line on stderr.
  auto status = [errOut = outputs.err](const std::string& line) {
    errOut->Write("zelk: " + base::EscapeUnprintable(line) + "\n");
  };
  // Any non-empty value turns debug lines on; even "0" does.
  const char* debugEnv = std::getenv("ZELK_DEBUG");
  bool debugOn = debugEnv && *debugEnv;
  auto debug = [errOut = outputs.err, debugOn](const std::string& line) {
    if (!debugOn) return;
    errOut->Write("zelk debug: " + base::EscapeUnprintable(line) + "\n");
  };
  // Built whether or not --json was given; f.json is passed in with the output stream.
  flow::JsonLines lines(outputs.out, f.json);
  Stopper stopper;
  // The last line of every way out, once set-up has begun.
  struct Closer {
    flow::JsonLines& lines;
    Stopper& stopper;
    ~Closer() {
      flow::Event closed{.Kind = "closed"};
      // The kept list, empty here, is included only when the stopper reports Kept. A detach on the
      // control socket ends with "kept":[], while an interrupt ends without it.
      if (stopper.Kept()) closed.Kept = std::vector<std::string>{};
      lines.Emit(closed);
    }
  } closer{lines, stopper};
  // Writes the error as a status line and as a non-retryable error event, then returns the given
  // code. Closer appends the "closed" line as the function exits.
  auto fail = [&](const base::Error& e, int code) {
    status(e.Text());
    lines.Emit(flow::Event{.Kind = "error", .Message = e.Text(), .Retryable = false});
    return code;
  };

  uint16_t kernelPort = 0;
  // Stays 0 with --no-kernel. The port returned by Pick, not the flag, is used from here on in the
  // policy, the offered capabilities and the control socket.
  if (!f.noKernel) kernelPort = caps::kernelin::Pick(static_cast<uint16_t>(f.kernelPort), status);

  // Origins are checked here, after closer exists. A bad --origin therefore exits 2 with an error
  // line and a closed line, before any browser is dialed or "connecting" is written.
  auto origins = signal::NewOrigins(f.origins);
  if (!origins.ok()) return fail(origins.error(), 2);

  SignalContext run(base::Context::Background(), stopper, /*keep=*/false);
  if (run.Err()) return fail(run.Err(), 1);

  // The "connecting" event is written only for cdp signaling; stdio mode has no connection step to
  // announce.
  if (f.signal == "cdp") lines.Emit(flow::Event{.Kind = "connecting", .Mode = "cdp"});
  auto conn = OpenSignal(run.ctx(), *origins, inFd, outFd, status, debug, f);
  if (!conn.ok()) return fail(conn.error(), 1);
  // Declared after closer, so signaling is closed on every return from here on before the closed
  // line is written.
  struct SignalCloser {
    OpenedSignal& s;
    std::function<void(const std::string&)> debug;
    ~SignalCloser() { s.Close(debug); }
  } signalCloser{*conn, debug};

  // The kernel port is this program's own listener: the page never reaches
  // it on this machine.
  policy::Policy pol = policy::Local({kernelPort}).With(f.allow, f.deny);

  // The browsers' debugging ports are protected before any capability can
  // reach them.
  browser::Options discovery;
  // Adapts the string_view callback that browser::Options takes to the status lambda.
  discovery.Status = [status](std::string_view line) { status(std::string(line)); };
  // Guard receives the driven browsers' ports and the --expose-debug-port list. An error from it
  // ends the run with exit 1.
  if (auto err = loop::BlockOn(browser::Guard(run.ctx(), pol, drivenPorts(f), f.expose.list, discovery, debug))) {
    return fail(err, 1);
  }

  // The browsers wendle may drive, each fenced off from the page's network
  // streams before the node exists.
  auto registry = loop::BlockOn(CDPBrowsers(run.ctx(), f.cdp, f.extra, pol, f.hosts, f.origins, debug, status));
  // A registry failure ends the run before any node exists.
  if (!registry.ok()) return fail(registry.error(), 1);

  // Name and Host both come from --name and are empty when it is not given.
  node::Node n(node::Config{
      .Name = f.name,
      .Host = f.name,
      .Version = Version(),
      .Mode = "local",
      .Policy = pol,
      .Hosts = f.hosts,
      .Exit = true,
      .Logf = debug,
      .Status = status,
  });
  // Each refused folder is reported; none ends the run.
  auto shared = caps::fs::LoadAll(f.mounts, status);
  // Morrik is offered unless --no-morrik is set. Only the folders that LoadAll accepted are
  // offered, and a failure here ends the run with exit 1.
  auto offered = OfferCaps(n, OfferSettings{.morrik = !f.noMorrik,
                                            .compute = f.compute,
                                            .mounts = shared.Mounts,
                                            .kernelPort = kernelPort,
                                            .status = status,
                                            .logf = debug});
  if (!offered.ok()) return fail(offered.error(), 1);

  // The watch ends with the run, before the folders are released.
  auto browsersWatch = base::WithCancel(run.ctx());
  // Runs under a child of the run context. browsersWatch is declared after shared, so it is
  // destroyed first.
  ServeBrowsers(browsersWatch.first, n, *registry);

  // This thread may wait: the socket is served and closed here, off the
  // loop. Undone before the folders are released.
  struct CtlRelease {
    CtlServing ctl;
    std::function<void()> unwatch;
    ~CtlRelease() {
      if (unwatch) unwatch();
      ctl.close();
    }
  } ctl{ServeCtl("attach", n, kernelPort, &stopper, debug, status), {}};
  // Leases are served on the control socket only when OfferCaps returned a broker.
  if (offered->Broker()) caps::morrik::ServeLeases(ctl.ctl.holder.get(), offered->Broker());
  // WatchLocal is started only after the control socket exists, since it takes the socket's
  // holder.
  ctl.unwatch = WatchLocal(ctl.ctl.holder, n, kernelPort);

  // Link events are reported with the "cdp" label and the SFTP and kernel-port settings that the
  // JSON lines describe.
  auto unwatchLinks =
      lines.WatchLinks(n, "cdp", flow::ResourceSource{.SFTP = f.compute.SFTPOn(), .KernelPort = kernelPort});

  // The node runs on the loop; this thread only waits for it.
  base::Error served = loop::BlockOn(n.Serve(run.ctx(), *conn->conn));
  // The kernel listener and the link watch are stopped before the scoped cleanups run on return.
  offered->CloseKernel();
  unwatchLinks();
  // An error is a failure only if the run context is still live. When an interrupt or a detach
  // ended the run, the served error is expected and the exit code is 0.
  if (served && !run.ctx().Done()) return fail(served, 1);
  return 0;
}

}  // namespace zelk::cmd
