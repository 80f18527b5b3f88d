// The `install` command's work: fetching the companion's latest release into
// the data folder's "bin", checked against the release's SHA256SUMS.
//
// Nothing downloaded is ever executed here: the build provenance attestation
// cannot be verified by this build, so only the checksum-only path installs,
// and it neither runs the staged file nor the installed one (an existing
// install is recognised by its checksum).
//
// Thread-safety: RunInstall blocks the calling thread (never a loop thread).
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "base/context.h"

namespace zelk::morrik {

// The companion's release identity; settings of the maker.
struct Companion {
  std::string name;     // what the user types
  std::string repo;     // owner/name of the release repository
  std::string binary;   // executable and asset name
  std::string since;    // first release that works with this program
  std::vector<std::string> workflows;
  bool pipeline = true;
};
const Companion& MorrikCompanion();

std::string InstallUsage();

// `zelk install <args>`: the exit code, messages on `out` and `err`.
int RunInstall(const base::Context& ctx, const std::vector<std::string>& args, std::ostream& out,
               std::ostream& err);

// Whether version `a` is newer than `b`: numbers compared in order, a
// missing or non-numeric part counting 0, after trimming and one leading "v".
[[nodiscard]] bool IsNewer(const std::string& a, const std::string& b);

}  // namespace zelk::morrik
