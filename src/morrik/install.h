// The `install` command's work: fetching the companion's latest release into
// the data folder's "bin" with the release checker, which installs it only
// once its SHA-256 matches the release's SHA256SUMS and its build
// provenance attestation verifies, and then only once it answers
// --version with the release's version. With --checksum-only the
// attestation is skipped (with a warning); the --version check never is.
//
// Thread-safety: RunInstall blocks the calling thread (never a loop thread).
#pragma once

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "base/context.h"
#include "loop/clock.h"
#include "loop/task.h"

namespace zelk::morrik {

// The companion's release identity; settings of the maker.
struct Companion {
  std::string name;    // what the user types
  std::string repo;    // owner/name of the release repository
  std::string binary;  // executable and asset name
  std::string since;   // first release that works with this program
  std::vector<std::string> workflows;
  bool pipeline = true;
};
const Companion& MorrikCompanion();

std::string InstallUsage();

// `zelk install <args>`: the exit code, messages on `out` and `err`. `ctx`
// ends the network and process work (an interrupt). The runs of the
// companion are timed on `clock` (null: the steady clock).
int RunInstall(const base::Context& ctx, const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
               std::shared_ptr<loop::Clock> clock = nullptr);

// The version `path --version` prints (the first d.d.d), "" when the file
// is missing, cannot run or prints none. The run is in a process group of
// its own, which ends with it, within 10 s on `clock` (null: the steady one).
loop::Task<std::string> InstalledVersion(base::Context ctx, std::string path,
                                         std::shared_ptr<loop::Clock> clock = nullptr);

// The checker's run check: the staged companion, run from the read-only
// descriptor `fd` of the file that was verified, must report `expected`.
loop::Task<base::Error> AnswersVersion(base::Context ctx, int fd, std::string expected,
                                       std::shared_ptr<loop::Clock> clock = nullptr);

}  // namespace zelk::morrik
