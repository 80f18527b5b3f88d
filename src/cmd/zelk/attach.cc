#include "cmd/zelk/attach.h"

#include <cstdlib>
#include <memory>
#include <mutex>
#include <ostream>

#include <fmt/format.h>

#include "base/text.h"
#include "caps/kernelin/kernelin.h"
#include "caps/tcp/tcp.h"
#include "caps/ws/ws.h"
#include "cmd/zelk/stop.h"
#include "cmd/zelk/version.h"
#include "flag/flag.h"
#include "loop/loop.h"
#include "node/node.h"
#include "policy/hosts.h"
#include "policy/policy.h"
#include "policy/rule.h"
#include "signal/origins.h"
#include "signal/stdio.h"

namespace zelk::cmd {

namespace {

constexpr char kAttachUsage[] = R"(usage: zelk attach --cdp <url> [flags]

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
  --kernel-port <n>        the kernel ingress port (default 80)
  --no-kernel              no kernel ingress listener
  --json                   print run events as JSON lines on stdout

The link offers net (tcp) and ws under the local policy: every public address,
this machine and the local network, with --allow and --deny applied.

Kernel ingress listens on 127.0.0.1 at the kernel port (80, or the first free
port of 17180-17189); the run goes on without it when no port can be bound.

Debugging ports: wendle never reaches this machine's browser debugging ports
(9222-9229 and the ports of running or given browsers) on any address of this
machine; only --expose-debug-port opens one.
)";

struct AttachFlags {
  std::string cdp;
  std::vector<std::string> extra;
  std::vector<std::string> origins;
  std::string signal = "cdp";
  std::string name;
  policy::Rules allow;
  policy::Rules deny;
  policy::Ports expose;
  std::string hostsPath;
  std::shared_ptr<const policy::Hosts> hosts;
  std::int64_t kernelPort = 80;
  bool noKernel = false;
  bool json = false;
};

// -1: go on; any other value is the exit code (messages already written).
int ParseAttach(const std::vector<std::string>& args, AttachFlags& f, std::ostream& err) {
  flag::FlagSet fs("attach");  // its own messages are discarded
  bool cdpSeen = false;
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
  fs.Func("allow", "", [&](std::string_view v) { return f.allow.Set(v); });
  fs.Func("deny", "", [&](std::string_view v) { return f.deny.Set(v); });
  fs.Func("expose-debug-port", "", [&](std::string_view v) { return f.expose.Set(v); });
  fs.Func("hosts", "", [&](std::string_view v) -> base::Error {
    auto h = policy::LoadHosts(std::string(v));
    if (!h.ok()) return h.error();
    f.hostsPath = std::string(v);
    f.hosts = std::make_shared<const policy::Hosts>(std::move(*h));
    return {};
  });
  fs.IntVar(&f.kernelPort, "kernel-port", 80, "");
  fs.BoolVar(&f.noKernel, "no-kernel", false, "");
  fs.BoolVar(&f.json, "json", false, "");

  if (auto e = fs.Parse(args)) {
    if (base::Is(e, flag::ErrHelp)) {
      err << kAttachUsage;
      return 0;
    }
    err << fmt::format("zelk attach: {}\n\n{}", e, kAttachUsage);
    return 2;
  }
  if (!fs.Args().empty()) {
    err << fmt::format("zelk attach: unexpected argument {}\n\n{}", base::Quote(fs.Args()[0]), kAttachUsage);
    return 2;
  }
  if (f.signal != "cdp" && f.signal != "stdio") {
    err << "zelk attach: --signal must be cdp or stdio\n";
    return 2;
  }
  if (f.json && f.signal == "stdio") {
    err << "zelk attach: --json and --signal stdio don't go together: stdout carries the setup messages\n";
    return 2;
  }
  if (f.signal == "cdp" && f.cdp.empty()) {
    err << fmt::format("zelk attach: --cdp is required\n\n{}", kAttachUsage);
    return 2;
  }
  if (f.kernelPort < 1 || f.kernelPort > 65535) {
    err << "zelk attach: --kernel-port must be 1-65535\n";
    return 2;
  }
  return -1;
}

loop::Task<void> addKernelLink(std::shared_ptr<caps::kernelin::Service> kernel, std::shared_ptr<link::Link> link) {
  kernel->Add(std::move(link));
  co_return;
}

}  // namespace

int Attach(const std::vector<std::string>& args, int inFd, int outFd, std::ostream& out,
           std::ostream& err) {
  for (const auto& a : args) {
    if (a == "--help" || a == "-h") {
      out << kAttachUsage;
      return 0;
    }
  }
  AttachFlags f;
  if (int code = ParseAttach(args, f, err); code != -1) return code;

  // Status and debug lines come from the node's tasks too: one lock keeps
  // each line whole. They may carry text from the page, so nothing in them
  // can end the line or drive the terminal.
  auto errMu = std::make_shared<std::mutex>();
  auto status = [&err, errMu](const std::string& line) {
    std::lock_guard lock(*errMu);
    err << "zelk: " << base::EscapeUnprintable(line) << "\n" << std::flush;
  };
  const char* debugEnv = std::getenv("ZELK_DEBUG");
  bool debugOn = debugEnv && *debugEnv;
  auto debug = [&err, errMu, debugOn](const std::string& line) {
    if (!debugOn) return;
    std::lock_guard lock(*errMu);
    err << "zelk debug: " << base::EscapeUnprintable(line) << "\n" << std::flush;
  };
  auto fail = [&](const base::Error& e, int code) {
    status(e.Text());
    return code;
  };

  auto origins = signal::NewOrigins(f.origins);
  if (!origins.ok()) return fail(origins.error(), 2);

  if (f.signal != "stdio") {
    return fail(base::Error::New("signaling through the browser's DevTools is not available yet; use --signal stdio"), 1);
  }

  Stopper stopper;
  SignalContext run(base::Context::Background(), stopper, /*keep=*/false);
  if (run.Err()) return fail(run.Err(), 1);

  auto conn = signal::NewStdio(inFd, outFd);
  if (!conn.ok()) return fail(conn.error(), 1);
  status("setup messages on stdin and stdout");

  uint16_t kernelPort = 0;
  if (!f.noKernel) kernelPort = caps::kernelin::Pick(static_cast<uint16_t>(f.kernelPort), status);

  // The kernel port is this program's own listener: the page never reaches
  // it on this machine.
  policy::Policy pol = policy::Local({kernelPort}).With(f.allow, f.deny);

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
  // In the order tcp, resolve, http, ws, udp as the others arrive.
  caps::tcp::Register(n);
  caps::ws::Register(n);

  std::shared_ptr<caps::kernelin::Service> kernel;
  std::function<void()> unsubscribe;
  if (kernelPort != 0) {
    caps::kernelin::Announce(n, kernelPort);
    kernel = caps::kernelin::Service::New(caps::kernelin::Config{.Port = kernelPort, .Logf = debug, .Status = status});
    // Subscribers must not block: the link joins on a task of its own.
    unsubscribe = n.Subscribe([kernel](const node::Event& ev) {
      if (ev.Kind != "linked" || !ev.Link) return;
      loop::Spawn(addKernelLink(kernel, ev.Link));
    });
  }

  // The node runs on the loop; this thread only waits for it.
  base::Error served = loop::BlockOn(n.Serve(run.ctx(), **conn));
  if (kernel) {
    unsubscribe();
    if (auto err = kernel->Close()) debug(fmt::format("close kernel service: {}", err));
  }
  if (auto err = (*conn)->Close()) debug(fmt::format("close signaling: {}", err));
  if (served && !run.ctx().Done()) return fail(served, 1);
  return 0;
}

}  // namespace zelk::cmd
