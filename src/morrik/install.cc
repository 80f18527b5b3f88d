/*
 * Implements `zelk install morrik`: it parses the arguments, asks update::Checker for the
 * companion's latest release, and installs it into the data folder's bin unless that exact version
 * is already there. Each version check runs the companion through ProbeVersion with probeOptions,
 * either from a path (InstalledVersion) or from the verified file's descriptor (AnswersVersion,
 * handed to the checker as Verify). RunInstall drives the async steps one at a time with
 * loop::BlockOn. Failures give exit code 1 with a message on err, and usage errors give 2.
 */
#include "morrik/install.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include "base/text.h"
#include "dirs/dirs.h"
#include "loop/loop.h"
#include "loop/pool.h"
#include "morrik/morrik.h"
#include "telemetry/telemetry.h"
#include "update/checker.h"
#include "update/version.h"

namespace zelk::morrik {
namespace {

constexpr auto kVersionProbe = std::chrono::seconds(10);

// Creates `dir` and its missing parents with permissions 0755.
base::Error mkdirs(const std::string& dir) {
  // Makes each prefix that ends before a slash, then the whole path: for "/a/b" that is "/a", then
  // "/a/b". Starting at 1 skips the empty prefix before a leading slash.
  for (size_t i = 1; i <= dir.size(); i++) {
    if (i != dir.size() && dir[i] != '/') continue;
    std::string part = dir.substr(0, i);
    if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return base::FromErrno(errno, "mkdir " + part);
  }
  struct stat st {};
  // Any existing prefix is tolerated through EEXIST, which a non-directory in the way also gives,
  // so the final stat confirms that dir is a directory.
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return base::Errorf("mkdir {}: not a directory", dir);
  return {};
}

// A version probe ends with its run, whatever it started, and with this
// process however that dies; nothing it starts uses more processor time
// than the probe is given.
proc::Options probeOptions() {
  proc::Options options;
  options.ownGroup = true;
  options.dieWithParent = true;
  options.cpuLimit = kVersionProbe;
  return options;
}

}  // namespace

const Companion& MorrikCompanion() {
  // Built once on first use and never destroyed, so the returned reference stays valid even during
  // static destruction.
  static const auto* c =
      new Companion{"morrik", "ondrax/zelk-morrik", "morrik", "0.6.0", {"release.yml", "ci.yml"}, true};
  return *c;
}

std::string InstallUsage() {
  const Companion& c = MorrikCompanion();
  return fmt::format(
      "usage: zelk install morrik [--checksum-only]\n"
      "\n"
      "Installs a companion tool into zelk's own data folder, where zelk finds it:\n"
      "  morrik    zelk-morrik, the latest release of {} ({} on)\n"
      "\n"
      "zelk downloads the release binary for this OS and CPU, checks it against\n"
      "the release's SHA256SUMS and verifies its GitHub build provenance\n"
      "attestation: signed by the repository's release or CI workflow on its main\n"
      "branch, or by the maker's shared pipeline called from its CI workflow; then installs it\n"
      "once it answers --version. --checksum-only skips the attestation, with a\n"
      "warning. Run it again to update. Nothing on a link can start an install.\n",
      c.repo, c.since);
}

loop::Task<std::string> InstalledVersion(base::Context ctx, std::string path, std::shared_ptr<loop::Clock> clock) {
  struct stat st {};
  // lstat does not follow links, so a dangling link still goes on to the probe. Only a missing
  // entry returns "" at once.
  if (::lstat(path.c_str(), &st) != 0) co_return "";
  std::chrono::steady_clock::duration limit = kVersionProbe;
  co_return co_await ProbeVersion(ctx, path, limit, probeOptions(), std::move(clock));
}

loop::Task<base::Error> AnswersVersion(base::Context ctx, int fd, std::string expected,
                                       std::shared_ptr<loop::Clock> clock) {
  std::chrono::steady_clock::duration limit = kVersionProbe;
  proc::Options options = probeOptions();
  // The probe runs the file behind fd, the one that was verified, rather than anything found by
  // path.
  options.execFd = fd;
  std::string name = MorrikCompanion().binary;
  std::string got = co_await ProbeVersion(ctx, std::move(name), limit, options, std::move(clock));
  std::string want = update::Normalize(expected);
  // The probe's output is compared with the normalized expected version. A probe that printed
  // nothing appears as "" in the error.
  if (got != want)
    co_return base::Errorf("the downloaded binary reports version {}, expected {}", base::Quote(got), want);
  co_return base::Error();
}

int RunInstall(const base::Context& ctx, const std::vector<std::string>& argsIn, std::ostream& out, std::ostream& err,
               std::shared_ptr<loop::Clock> clock) {
  // Help is given only when it is the sole argument.
  if (argsIn.size() == 1 && (argsIn[0] == "--help" || argsIn[0] == "-h")) {
    out << InstallUsage();
    return 0;
  }
  std::vector<std::string> args = argsIn;
  bool checksumOnly = false;
  // The flag is accepted only after the name, so {"--checksum-only", "morrik"} falls through to
  // the usage error with exit code 2.
  if (args.size() == 2 && args[1] == "--checksum-only") {
    checksumOnly = true;
    args.resize(1);
  }
  const Companion& c = MorrikCompanion();
  if (args.size() != 1 || args[0] != c.name) {
    err << "zelk install: name morrik\n\n" << InstallUsage();
    return 2;
  }
  auto data = dirs::DataDir();
  if (!data.ok()) {
    err << fmt::format("zelk install: {}\n", data.error().Text());
    return 1;
  }
  const std::string bin = *data + "/bin";
  const std::string dest = bin + "/" + c.binary;

  update::Checker checker = update::NewChecker();
  checker.Repo = c.repo;
  checker.Binary = c.binary;
  checker.Pipeline = c.pipeline;
  checker.Workflows = c.workflows;
  checker.ChecksumOnly = checksumOnly;
  // Verify holds its own copy of clock, so the checker's version run is timed on the same clock as
  // InstalledVersion.
  checker.Verify = [clock](base::Context ctx, int fd, std::string expected) {
    return AnswersVersion(std::move(ctx), fd, std::move(expected), clock);
  };
  if (checksumOnly) {
    err << "zelk install: warning: --checksum-only skips the attestation; only SHA256SUMS is checked\n";
  }
  // Flushed so the warning appears before the blocking network work.
  err << std::flush;
  auto rel = loop::BlockOn(checker.Latest(ctx));
  if (!rel.ok()) {
    err << fmt::format("zelk install: {}: {}\n", c.repo, rel.error().Text());
    telemetry::ReportError("install", rel.error());
    return 1;
  }
  // Refuses a release older than since: with since 0.6.0, release 0.5.1 ends here with exit code
  // 1.
  if (update::IsNewer(c.since, rel->Version)) {
    err << fmt::format("zelk install: {} {} is older than {}, the first release zelk works with\n", c.repo,
                       rel->Version, c.since);
    return 1;
  }
  // An equal installed version skips the download. Any other answer, "" included, goes on to
  // install.
  if (loop::BlockOn(InstalledVersion(ctx, dest, clock)) == rel->Version) {
    out << fmt::format("{} {} is already installed at {}\n", c.binary, rel->Version, dest);
    return 0;
  }
  // The bin folder must exist before Apply writes dest.
  if (auto e = mkdirs(bin)) {
    err << fmt::format("zelk install: {}\n", e.Text());
    return 1;
  }
  out << fmt::format("installing {} {} from {}\n", c.binary, rel->Version, c.repo) << std::flush;
  if (base::Error e = loop::BlockOn(checker.Apply(ctx, *rel, dest))) {
    err << fmt::format("zelk install: {}\n", e.Text());
    telemetry::ReportError("install", e);
    return 1;
  }
  out << fmt::format("installed {} {} at {} ({})\n", c.binary, rel->Version, dest, update::Verified(checker));
  return 0;
}

}  // namespace zelk::morrik
