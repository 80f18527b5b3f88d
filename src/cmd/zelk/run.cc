#include "cmd/zelk/run.h"

#include <ostream>

#include <fmt/format.h>

#include "base/text.h"
#include "cmd/zelk/agent_flags.h"
#include "cmd/zelk/attach.h"
#include "cmd/zelk/default.h"
#include "cmd/zelk/follow.h"
#include "cmd/zelk/launch.h"
#include "cmd/zelk/open.h"
#include "cmd/zelk/unpair.h"
#include "cmd/zelk/joinref.h"
#include "cmd/zelk/startup.h"
#include "cmd/zelk/stop.h"
#include "cmd/zelk/tolvar.h"
#include "cmd/zelk/update.h"
#include "cmd/zelk/version.h"
#include "morrik/install.h"

namespace zelk::cmd {

namespace {

// Runs the command; the start-up finisher runs after it whatever it
// returns.
int Dispatch(const std::vector<std::string>& args, int inFd, int outFd, std::ostream& out, std::ostream& err) {
  if (args.empty()) return RunDefault(args, inFd, outFd, out, err);
  const std::string& word = args[0];
  std::vector<std::string> rest(args.begin() + 1, args.end());
  if (word.size() > 1 && word[0] == '-' && !IsHelpOrVersionWord(word)) return RunDefault(args, inFd, outFd, out, err);

  if (word == "-h" || word == "--help" || word == "help") {
    out << MainUsage();
    return 0;
  }
  if (word == "-V" || word == "--version" || word == "version") {
    out << fmt::format("zelk {}\n", Version());
    return 0;
  }
  // The listings watch no signals of their own: an interrupt ends them.
  if (word == "tray") {
    AllowStopSignals();
    return RunTray(rest, out, err);
  }
  if (word == "browsers") {
    AllowStopSignals();
    return RunBrowsers(rest, out, err);
  }
  if (word == "attach") return Attach(rest, inFd, outFd, out, err);
  if (word == "launch") return RunLaunch(rest, out, err);
  if (word == "install") {
    // An interrupt or terminate ends the network and process work, and the
    // staging file with it.
    Stopper stopper;
    SignalContext signals(base::Context::Background(), stopper, false, {.interruptCode = 1});
    if (signals.Err()) {
      err << fmt::format("zelk install: {}\n", signals.Err().Text());
      return 1;
    }
    return morrik::RunInstall(signals.ctx(), rest, out, err);
  }
  if (word == "open" || word == "pair") return RunOpen(word, rest, inFd, out, err);
  if (word == "unpair") {
    // Its waits are short and bounded: an interrupt ends it at once.
    AllowStopSignals();
    return RunUnpair(rest, out, err);
  }
  if (word == "update") return RunUpdate(rest, out, err);
  for (const char* agent : {"prompt", "watch", "wait", "abort", "agents"}) {
    if (word == agent) return RunAgent(word, "", rest, inFd, out, err);
  }
  if (word == "-" || (word.size() > 1 && word[0] == '@')) {
    auto url = ReadJoinRef(word, inFd);
    if (!url.ok()) {
      err << fmt::format("zelk: {}\n", url.error());
      return 2;
    }
    std::vector<std::string> joined{*url};
    joined.insert(joined.end(), rest.begin(), rest.end());
    return JoinCommand(joined, inFd, out, err);
  }
  if (word.find("://") != std::string::npos) return JoinCommand(args, inFd, out, err);
  if (auto f = TolvarFlagIn(args); !f.empty()) return TolvarPointer(err, f, args);
  err << fmt::format("zelk: unknown command {}\n\n{}", base::Quote(word), MainUsage());
  return 2;
}

}  // namespace

int Run(const std::vector<std::string>& args, int inFd, int outFd, std::ostream& out, std::ostream& err) {
  // Reads nothing and changes nothing: answered before any start-up work.
  if (!args.empty() && args[0] == "capabilities") {
    AllowStopSignals();
    return RunCapabilities(std::vector<std::string>(args.begin() + 1, args.end()), out, err);
  }
  CompanionsOnPath();
  auto finish = Startup(args, err);
  int code = Dispatch(args, inFd, outFd, out, err);
  finish();
  return code;
}

}  // namespace zelk::cmd
