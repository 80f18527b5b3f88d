/*
 * Runs the `zelk update` command and starts the update notice shown by other commands. RunUpdate
 * parses the flags, locates the running binary, and sends copies managed by something other than
 * themselves away with advice. It then sets up a signal-aware context, asks a checker for the
 * latest release and hands the result to applyUpdate, which either reports or replaces the binary.
 * The same checker, with ChecksumOnly set before Latest is called, later runs Apply, and its
 * settings decide what Verified reports. StartUpdateNotice does the same locating and manager
 * check, then returns the finisher from a background notifier.
 */
#include "cmd/zelk/update.h"

#include <unistd.h>

#include <ostream>

#include <fmt/format.h>

#include "base/text.h"
#include "cmd/zelk/stop.h"
#include "cmd/zelk/version.h"
#include "loop/loop.h"
#include "telemetry/telemetry.h"
#include "update/checker.h"
#include "update/manager.h"
#include "update/notice.h"
#include "update/version.h"

namespace zelk::cmd {

namespace {

// Checks run in a fixed order: development build, then up to date, then --check, then replacement.
// A build whose version is not a release version is never replaced: without --check it exits 1,
// and with --check it only prints the latest release.
int applyUpdate(const base::Context& ctx, const update::Checker& checker, const update::Release& release,
                const std::string& executable, bool check, std::ostream& out, std::ostream& err) {
  const std::string& version = Version();
  if (!update::IsReleaseVersion(version)) {
    if (!check) {
      err << fmt::format("zelk update: refusing to replace a development build ({}) with release {}\n", version,
                         release.Version);
      return 1;
    }
    out << fmt::format("latest release: {} (this is a development build, {})\n", release.Version, version);
    return 0;
  }
  if (!update::IsNewer(release.Version, version)) {
    out << fmt::format("zelk {} is up to date\n", update::Normalize(version));
    return 0;
  }
  if (check) {
    out << update::Notice(update::Manager::kSelf, release.Version, version) << "\n";
    return 0;
  }
  // The flush makes the "updating" line appear before the blocking download and verification
  // start.
  out << fmt::format("updating zelk {} to {}\n", update::Normalize(version), release.Version) << std::flush;
  // A failed apply exits 1 after the error is written to stderr and reported to telemetry.
  if (base::Error e = loop::BlockOn(checker.Apply(ctx, release, executable))) {
    err << fmt::format("zelk update: {}\n", e.Text());
    telemetry::ReportError("update", e);
    return 1;
  }
  out << fmt::format("updated {} to zelk {} ({})\n", executable, release.Version, update::Verified(checker));
  return 0;
}

}  // namespace

std::string UpdateUsage() {
  return fmt::format(
      "usage: zelk update [--check] [--checksum-only]\n"
      "\n"
      "Replaces this binary with the latest release of {} once it matches the\n"
      "release's SHA256SUMS and its GitHub build provenance attestation verifies:\n"
      "signed by the shared pipeline's workflow at a release tag of its accepted major\n"
      "version, called from the repository's build configuration workflow on its\n"
      "release branch. --check only reports whether a newer release exists.\n"
      "--checksum-only skips the attestation, with a warning. A copy built from\n"
      "source, installed with npm or inside an app bundle is not replaced: zelk says\n"
      "how to update it instead.\n",
      update::kRepo);
}

int RunUpdate(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  bool check = false, checksumOnly = false;
  // Arguments are handled in order, so the first of --help or an unknown argument decides the
  // outcome: "--help nonsense" exits 0, while "nonsense --help" exits 2.
  for (const std::string& a : args) {
    if (a == "-h" || a == "--help") {
      out << UpdateUsage();
      return 0;
    }
    if (a == "--check") {
      check = true;
    } else if (a == "--checksum-only") {
      checksumOnly = true;
    } else {
      err << fmt::format("zelk update: unknown argument {}\n\n{}", base::Quote(a), UpdateUsage());
      return 2;
    }
  }
  auto executable = update::Executable();
  if (!executable.ok()) {
    err << fmt::format("zelk update: locating this binary: {}\n", executable.error().Text());
    return 1;
  }
  update::Manager manager = update::ManagedBy(*executable, Launcher(), SourceInstalled());
  // Any manager other than kSelf gets advice and exit 1 before any request to the release host.
  if (manager != update::Manager::kSelf) {
    err << fmt::format("zelk update: {}\n", update::Advice(manager, *executable));
    return 1;
  }
  (void)::unlink((*executable + ".old").c_str());

  Stopper stopper;
  SignalContext signals(base::Context::Background(), stopper, false, {.interruptCode = 1});
  if (signals.Err()) {
    err << fmt::format("zelk update: {}\n", signals.Err().Text());
    return 1;
  }
  update::Checker checker = update::NewChecker();
  checker.ChecksumOnly = checksumOnly;
  // The warning appears only when a release could be installed, so combining --check with
  // --checksum-only prints nothing.
  if (checksumOnly && !check) {
    err << "zelk update: warning: --checksum-only skips the attestation; only SHA256SUMS is checked\n";
  }
  // Flushing here puts any warning on the terminal before the blocking release lookup.
  err << std::flush;
  auto release = loop::BlockOn(checker.Latest(signals.ctx()));
  if (!release.ok()) {
    err << fmt::format("zelk update: {}\n", release.error().Text());
    telemetry::ReportError("update", release.error());
    return 1;
  }
  // The same context and checker go to the apply, so signals and the ChecksumOnly setting still
  // hold there.
  return applyUpdate(signals.ctx(), checker, *release, *executable, check, out, err);
}

// If the binary cannot be located or no notifier is made, the returned finisher does nothing, so
// callers can always call it.
std::function<void()> StartUpdateNotice(std::function<void(const std::string&)> sink) {
  auto executable = update::Executable();
  if (!executable.ok()) return [] {};
  update::Manager manager = update::ManagedBy(*executable, Launcher(), SourceInstalled());
  if (manager == update::Manager::kSelf) (void)::unlink((*executable + ".old").c_str());
  auto notifier = update::NewNotifier(Version(), manager, std::move(sink));
  if (!notifier) return [] {};
  return notifier->Start();
}

}  // namespace zelk::cmd
