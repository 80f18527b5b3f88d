/*
 * Parses the flags of zelk open, zelk pair and --default-browser into OpenFlags, then hands them
 * to ServeOpen. It also reads the environment settings for the loopback port range, the answer
 * delay and the pairing quiet period. ParseOpen first splits off the compute words with
 * ExtractCompute, then parses the rest with a FlagSet, then validates the result. RunOpen serves
 * only when ParseOpen returns -1.
 */
#include "cmd/zelk/open.h"

#include <charconv>
#include <cstdlib>
#include <memory>
#include <ostream>

#include <fmt/format.h>

#include "base/text.h"
#include "cmd/zelk/outputs.h"
#include "cmd/zelk/tolvar.h"
#include "cmd/zelk/usage.h"
#include "flag/flag.h"
#include "flow/run.h"
#include "signal/loopback/listener.h"

namespace zelk::cmd {

namespace {

// The braces in the literal are fmt placeholders, filled with the default page and the debug-port
// text, so any literal brace added to the text must be doubled.
std::string Usage() {
  return fmt::format(R"(usage: zelk open [flags]
       zelk pair [flags]
       zelk --default-browser [flags]

Links wendle open in your everyday browser, any browser, without CDP or
remote debugging. zelk listens on 127.0.0.1 and [::1], port 17117 or the next
free one up to 17126, and prints a pairing URL on stdout: wendle's page with
#zelk-pair=<port>.<token>.<fingerprint>. zelk open (and zelk
--default-browser) also opens it in the default browser; zelk pair only
prints it. wendle confirms, pairs once, and links again by itself after a
reload or a restart of zelk. The token is good once, for 10 minutes; Enter
gives a new pairing URL. Ctrl-C or SIGTERM stops zelk; zelk unpair forgets
paired wendles.

flags:
  --page <url>         the wendle page to pair (default {}); its
                       origin is accepted too
  --origin <origin>    also accept wendle on this origin (repeatable)
  --name <name>        the name and host this link shows in wendle
  --json               NDJSON events on stdout, the pairing URL among them
                       (see README.md)
  --allow <rule>       allow CIDR or CIDR:port (repeatable, comma-separated)
  --deny <rule>        deny CIDR or CIDR:port (repeatable, comma-separated)
  --expose-debug-port <port>
                       let wendle reach this debugging port after all
                       (repeatable; see below)
  --kernel-port <n>    serve http://<port>.kernel.localhost on this local
                       port instead of 80
  --no-kernel          don't serve <port>.kernel.localhost at all
  --no-morrik          don't offer this machine's zelk-morrik to wendle (the
                       morrik and morrik-seal capabilities)
  --mount <path>[:<name>][:ro]
                       share the folder with wendle's kernel (the fs
                       capability, repeatable); the name defaults to the
                       folder's own and :ro makes it read-only; zelk's own
                       keys, browser profiles, zelk-morrik's and dovrin's
                       files are never shared
  --runner <argv…> [--]
                       offer compute over SSH (the ssh capability): each
                       command runs as the argv followed by the command,
                       for example --runner bash -c; the argv runs to a
                       lone -- or the end of the command line
  --shell <argv…> [--] the interactive shell for ssh sessions without a
                       command (default: the runner without its -c, plus -l
                       for POSIX shells: bash -c gives bash -l)
  --eval <argv…> [--]  a persistent REPL for the zelk-eval subsystem, for
                       example --eval python3 -i
  --eval-quiet <dur>   the silence that ends one eval response (default 500ms)
  --sftp, --no-sftp    serve sftp or not (default: on when the runner is a
                       plain local shell: bash, sh, zsh, fish, pwsh,
                       powershell or cmd)

The link offers net (tcp and resolve), http and ws under the local policy:
public addresses, this machine and the local network, but not link-local
addresses, the debugging ports (below), or zelk's own listeners. There is
no cdp: zelk controls no browser here.

{})",
                     flow::DefaultPage(), DebugPortsUsage());
}

// A duration from the environment; nullopt when unset or unreadable.
std::optional<std::chrono::nanoseconds> EnvDuration(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  // An unparsable value gives nullopt rather than an error, so each caller falls back to its own
  // default.
  auto d = base::ParseDuration(v);
  if (!d.ok()) return std::nullopt;
  return *d;
}

bool ParseDecimal(std::string_view s, int& out) {
  if (s.empty()) return false;
  // Rejects empty input, trailing text such as "12x", and values outside the range of int. A
  // leading minus is accepted, as from_chars does for int.
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

}  // namespace

const char* OpenUsage() {
  // The text is built once on the first call and kept in a function-local static, so the returned
  // pointer stays valid for the rest of the program.
  static const std::string text = Usage();
  return text.c_str();
}

std::pair<int, int> LoopbackPorts() {
  std::pair<int, int> fallback{signal::loopback::kFirstPort, signal::loopback::kLastPort};
  const char* v = std::getenv("ZELK_LOOPBACK_PORTS");
  if (v == nullptr) return fallback;
  std::string_view text = v;
  // Only the first dash splits the value: "17000-17009" gives 17000 and 17009, while "-5" has an
  // empty first half and falls back.
  auto dash = text.find('-');
  if (dash == std::string_view::npos) return fallback;
  int a = 0, b = 0;
  if (!ParseDecimal(text.substr(0, dash), a) || !ParseDecimal(text.substr(dash + 1), b)) return fallback;
  // A range outside 1-65535, or one reversed, falls back whole instead of being clamped; equal
  // ends give a single port.
  if (a < 1 || b > 65535 || b < a) return fallback;
  return {a, b};
}

std::chrono::nanoseconds AnswerDelay() {
  return EnvDuration("ZELK_LOOPBACK_ANSWER_DELAY").value_or(std::chrono::nanoseconds::zero());
}

std::chrono::nanoseconds PairingQuietFor() {
  auto d = EnvDuration("ZELK_PAIRING_QUIET");
  if (!d || *d <= std::chrono::nanoseconds::zero()) return std::chrono::seconds(30);
  return *d;
}

int ParseOpen(const std::string& word, const std::vector<std::string>& given, std::ostream& out, std::ostream& err,
              OpenFlags& f) {
  // Every message starts with the word as typed, for example "zelk pair: …".
  const std::string prefix = "zelk " + word;
  // The compute argv words are taken out first. The usage text says they run to a lone -- and can
  // begin with dashes that the FlagSet would otherwise read as its own flags.
  auto split = ExtractCompute(given);
  if (!split.ok()) {
    err << fmt::format("{}: {}\n\n{}", prefix, split.error(), OpenUsage());
    return 2;
  }
  const std::vector<std::string>& args = split->first;
  f.compute = std::move(split->second);
  flag::FlagSet fs(word);  // its own messages are discarded
  fs.StringVar(&f.page, "page", "", "");
  fs.StringListVar(&f.origins, "origin", "");
  fs.StringVar(&f.name, "name", "", "");
  fs.Func("allow", "", [&](std::string_view v) { return f.allow.Set(v); });
  fs.Func("deny", "", [&](std::string_view v) { return f.deny.Set(v); });
  fs.Func("expose-debug-port", "", [&](std::string_view v) { return f.expose.Set(v); });
  // The default of 80 matches the default in OpenFlags.
  fs.IntVar(&f.kernelPort, "kernel-port", 80, "");
  fs.BoolVar(&f.noKernel, "no-kernel", false, "");
  fs.StringListVar(&f.mounts, "mount", "");
  fs.BoolVar(&f.noMorrik, "no-morrik", false, "");
  fs.Var(&f.hosts, "hosts", "");
  fs.BoolVar(&f.json, "json", false, "");
  // The compute flags register their remaining options on the same set.
  f.compute.Register(fs);
  auto tolvarSeen = std::make_shared<std::string>();
  RegisterTolvar(fs, tolvarSeen);

  base::Error perr = fs.Parse(args);
  // This is checked before the parse error, so when RegisterTolvar recorded a flag, TolvarPointer
  // answers even if parsing also failed.
  if (!tolvarSeen->empty()) return TolvarPointer(err, *tolvarSeen, given);
  if (perr) {
    if (base::Is(perr, flag::ErrHelp)) {
      // Help goes to `out` and ends the command with 0; other parse errors go to `err` with the
      // usage text and give 2.
      out << OpenUsage();
      return 0;
    }
    err << fmt::format("{}: {}\n\n{}", prefix, perr, OpenUsage());
    return 2;
  }
  // Positional arguments are refused, and only the first one is named in the message.
  if (!fs.Args().empty()) {
    err << fmt::format("{}: unexpected argument {}\n\n{}", prefix, base::Quote(fs.Args()[0]), OpenUsage());
    return 2;
  }
  // IntVar accepts any int, so the port range is checked here.
  if (f.kernelPort < 1 || f.kernelPort > 65535) {
    err << fmt::format("{}: --kernel-port must be 1-65535\n", prefix);
    return 2;
  }
  if (auto bad = f.compute.Validate()) {
    err << fmt::format("{}: {}\n\n{}", prefix, bad, OpenUsage());
    return 2;
  }
  // -1 means go on; any other code ends the command, and CheckRunner and CheckMounts write their
  // own messages.
  if (int code = f.compute.CheckRunner(err); code != -1) return code;
  if (int code = CheckMounts(f.mounts, prefix, err); code != -1) return code;
  // f.page itself stays empty; the default page is substituted only for this check.
  std::string page = f.page.empty() ? std::string(flow::DefaultPage()) : f.page;
  // The origins are only validated here; the computed list is discarded.
  if (auto o = flow::PageOrigins(page, f.origins); !o.ok()) {
    err << fmt::format("{}: {}\n", prefix, o.error());
    return 2;
  }
  // Every check passed and `f` is filled.
  return -1;
}

int RunOpen(const std::string& word, const std::vector<std::string>& args, int inFd, std::ostream& out,
            std::ostream& err) {
  OpenFlags f;
  // code >= 0 covers 0 for help and 2 for a usage error.
  if (int code = ParseOpen(word, args, out, err, f); code >= 0) return code;
  // json is read before `f` is moved into ServeOpen.
  bool json = f.json;
  RunOutputs outputs(out, err);
  return ServeOpen(inFd, outputs.out, outputs.err, std::move(f),
                   OpenOptions{.mode = word, .open = word == "open", .json = json, .lifecycle = json});
}

}  // namespace zelk::cmd
