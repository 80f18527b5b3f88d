// zelk <join-url> follow: links this machine to a wendle's tray through the
// tray hub the join URL names, and keeps it linked across drops until it
// is stopped or unlinked. The join URL never appears in the output.
#pragma once

#include <chrono>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "cmd/zelk/compute.h"
#include "cmd/zelk/flags.h"
#include "policy/rule.h"

namespace zelk::caps::screen {
class ProofObserver;
}

namespace zelk::cmd {

// The follow command's flags.
struct FollowFlags {
  bool exit = false;
  bool nativeScreen = false;
  bool nativeScreenProof = false;
  std::string name;
  policy::Rules allow;
  policy::Rules deny;
  policy::Ports expose;
  bool signalOnly = false;
  std::chrono::nanoseconds timeout = std::chrono::seconds(120);
  ComputeFlags compute;
  HostsFlag hosts;
  StringList cdp;
  StringList mounts;
  bool morrik = false;
  bool morrikSeal = false;
  bool json = false;
  // The verification reports' observer, from --native-screen-proof until
  // the provider starts.
  std::shared_ptr<caps::screen::ProofObserver> proof;
};

// The usage text ("usage: zelk <join-url> follow [flags]" ...).
const char* FollowUsage();

// Fills `f` from the words after "follow": -1 when the command is to run,
// else the exit code (0 after help, 2 after a usage error, the code of the
// compute, runner or mount checks), its messages written.
int ParseFollow(const std::vector<std::string>& words, std::ostream& out, std::ostream& err, FollowFlags& f);

// Runs the command for `joinURL` with the words after "follow"; the exit
// code: 0 when stopped or unlinked, 1 on a fatal tray error or a failed
// set-up, 2 on a usage error.
int Follow(const std::string& joinURL, const std::vector<std::string>& words, std::ostream& out, std::ostream& err);

// The command after a join URL: words[0] is the join URL, words[1] the
// command word ("follow"; the agent verbs are not in this build).
int JoinCommand(const std::vector<std::string>& words, int inFd, std::ostream& out, std::ostream& err);

}  // namespace zelk::cmd
