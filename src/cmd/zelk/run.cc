#include "cmd/zelk/run.h"

#include <ostream>
#include <set>

#include <fmt/format.h>

#include "base/text.h"
#include "cmd/zelk/attach.h"
#include "cmd/zelk/version.h"

namespace zelk::cmd {

namespace {

constexpr char kMainUsage[] = R"(zelk: ZELK's command line for wendle

usage:
  zelk [flags]              find browsers, open wendle in the best one and link
                            it; flags below
  zelk attach --cdp <url>   link a wendle open in a running CDP browser
  zelk open                 link wendle in your everyday browser, without CDP:
                            open a pairing URL in the default browser (also
                            zelk --default-browser)
  zelk pair                 the same, but only print the pairing URL
  zelk unpair [--all]       list or forget wendles paired with open or pair
  zelk <join-url> follow    follow a wendle's tray from this machine (- or
                            @<file> in place of <join-url> reads it from stdin
                            or a file, out of sight of ps)
  zelk tray [-a] [-q]       list the zelk processes here that hold a link
  zelk <join-url> prompt [--allsettled <quiet>] <text>
                            send a prompt to wendle's agent and stream the
                            answer (--allsettled: until wendle has settled)
  zelk <join-url> watch     follow wendle's agent as it works
  zelk <join-url> wait [--allsettled <quiet>] [--timeout <limit>]
                            wait until wendle's agent has nothing left to do
  zelk <join-url> abort     abort the agent's run
  zelk <join-url> agents [--watch]
                            list wendle's agents, their status and model
                            (prompt, watch, wait, abort and agents also take
                            --cdp <url> instead of a join URL)
  zelk browsers             list CDP endpoints and installed browsers, ranked
  zelk launch               launch a browser with CDP in a separate ZELK
                            profile
  zelk update [--check]     replace this binary with the latest release
  zelk install morrik       install zelk-morrik into zelk's data folder
  zelk capabilities --json  what this zelk offers a program that drives it
  zelk --version            print the version
  zelk --help               print this help

With no command, zelk finds the browsers installed here or running with a CDP
endpoint, picks the best one (or lets you pick in a terminal), opens wendle in
it and links wendle to this machine until you quit.

Debugging ports:
  wendle never reaches this machine's browser debugging ports on 127.0.0.0/8,
  [::1] or any other address of this machine, over net, http, ws or ssh
  forwarding: ports 9222-9229, the port of each DevToolsActivePort file, the
  port of each running process started with --remote-debugging-port, and the
  port of each browser given or launched. No --allow changes this; only
  --expose-debug-port opens a port that is a debugging port when zelk starts,
  never a given or launched browser's port.

ZELK tolvar's flags (such as --electron, --lead, --serve-only or -v) print how to run tolvar with npx zelky@tolvar, and exit 2.
)";

const std::set<std::string>& HelpWords() {
  static const std::set<std::string> words = {"--help", "-h", "help"};
  return words;
}

const std::set<std::string>& VersionWords() {
  static const std::set<std::string> words = {"--version", "-V", "version"};
  return words;
}

// Commands this build does not carry yet.
const std::set<std::string>& LaterWords() {
  static const std::set<std::string> words = {"open",   "pair",    "unpair", "tray",  "update",
                                              "install", "launch", "browsers", "prompt", "watch",
                                              "wait",   "abort",   "agents", "capabilities"};
  return words;
}

}  // namespace

const char* MainUsage() { return kMainUsage; }

int Run(const std::vector<std::string>& args, int inFd, int outFd, std::ostream& out,
        std::ostream& err) {
  if (args.empty()) {
    err << kMainUsage;
    return 2;
  }
  const std::string& word = args[0];
  std::vector<std::string> rest(args.begin() + 1, args.end());
  if (HelpWords().count(word)) {
    out << kMainUsage;
    return 0;
  }
  if (VersionWords().count(word)) {
    out << fmt::format("zelk {}\n", Version());
    return 0;
  }
  if (word == "attach") return Attach(rest, inFd, outFd, out, err);
  if (LaterWords().count(word) || (word.size() > 1 && word[0] == '-')) {
    err << fmt::format("zelk: {} is not available in this build yet\n", base::Quote(word));
    return 2;
  }
  err << fmt::format("zelk: unknown command {}\n\n{}", base::Quote(word), kMainUsage);
  return 2;
}

}  // namespace zelk::cmd
