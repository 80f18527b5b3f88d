// The release checker: finds the latest release of a program on the
// release host (the GitHub REST interface), downloads the file for this
// platform and the release's SHA256SUMS, and puts the file in place only
// after its SHA-256 matches and, unless told to check the checksum only, a
// build-provenance attestation of the file (or of SHA256SUMS) verifies and
// the new binary answers --version with the release's version.
//
//   update::Checker c = update::NewChecker();
//   auto r = co_await c.Latest(ctx);
//   if (r.ok() && update::IsNewer(r->Version, current)) err = co_await c.Apply(ctx, *r, exe);
//
// Downloads run on the event loop; verification, file work and the check
// run of the new binary never block it.
//
// Two runs that replace one file at once never act on each other's files:
// an apply holds the lock of its target's folder (the folder itself, so no
// lock file is made and none another account made is trusted) from the
// download to the swap, and a second one is refused at once (a lock that
// a process another account started holds refuses nothing: the apply goes
// ahead without it and without the clean-up below, and stays safe by what
// follows); each
// stages under a name of its own, created exclusively; the file hashed is
// the one checked, run and renamed (by descriptor, its bytes read again
// after the check and its name checked to still be that file before the
// rename); and an apply removes only the staging file it made and, holding
// the lock, those of this account that applies of the same target left
// when they were killed (its regular files of exactly the staging form, in
// the target's folder).
//
// Thread-safety: a Checker is used by one task at a time; its fields are set
// before use.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "attest/trusted_root.h"
#include "attest/verify.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "loop/task.h"
#include "update/http.h"

namespace zelk::update {

// Wrapped by every failure that means no attestation of the file could be
// fetched ("no attestation").
extern const base::Error ErrMissingAttestation;

// Settings of the build: where this program's releases come from.
inline constexpr std::string_view kRepo = "ondrax/zelk";
inline constexpr std::string_view kRef = "refs/heads/main";
inline constexpr std::string_view kBinary = "zelk";
inline constexpr std::string_view kDefaultAPIBase = "https://api.github.com";

// Size limits of the release host's answers.
inline constexpr std::size_t kMaxDocument = 1 << 20;      // the latest release, SHA256SUMS
inline constexpr std::size_t kMaxAttestations = 8 << 20;  // an attestation list
inline constexpr std::uint64_t kMaxAsset = 512ull << 20;  // a release file

struct Release {
  std::string Version;  // normalised, without "v"
  std::string AssetName;
  std::string AssetURL;
  std::string ChecksumsURL;
};

// The run check of a downloaded binary: (context, descriptor, version) ->
// error. The descriptor is a read-only one of the staged file, the file that
// was hashed and will be renamed; a check runs that file by it
// (proc::Options::execFd), never by a name.
using VerifyFunc = std::function<loop::Task<base::Error>(base::Context, int, std::string)>;

struct Checker {
  std::string Repo;
  std::string Binary;
  std::string Ref;
  bool Pipeline = true;
  std::vector<std::string> Workflows;
  bool ChecksumOnly = false;
  // None: attest::DefaultRoot at each verification.
  std::shared_ptr<const attest::TrustedRoot> Root;
  std::string APIBase;
  Client HTTP;
  std::string OS;
  std::string Arch;
  VerifyFunc Verify;

  // The signer an attestation must come from.
  [[nodiscard]] attest::Identity Identity() const;

  // The latest release and the URLs of its file for this platform and of
  // its SHA256SUMS.
  loop::Task<base::Result<Release>> Latest(base::Context ctx) const;

  // Downloads, checks, verifies, runs the check (also when ChecksumOnly)
  // and swaps: on success the release's file is at `executable`. Before the
  // swap a failure leaves `executable` as it was and removes the staging
  // file. While a process that this account or root started (whatever
  // account a set-user-id program makes it act as) holds the lock of
  // `executable`'s folder, fails at once with "<folder> is locked by another
  // process, most likely another zelk replacing a program there"; once it
  // holds the lock, it first removes this account's staging files of killed
  // applies of `executable` (StagingPath, "." and 16 lower-case hex digits;
  // regular files only, never through a link) and the "<executable>.lock"
  // earlier builds left. A check that changed the file it ran fails with
  // "the downloaded binary changed while it ran --version".
  loop::Task<base::Error> Apply(base::Context ctx, Release release, std::string executable) const;
};

// The checker of this program: its repository, binary and ref, the shared
// pipeline accepted, the GitHub REST API (or the host SetReleaseHost named;
// every trailing "/" removed), this platform, and VerifyVersion.
[[nodiscard]] Checker NewChecker();

// From now on NewChecker asks `apiBase` instead of the GitHub REST API
// (empty: GitHub again). Only tests and the test build of the program call
// it, for their stand-in hosts; the shipped program never does, so nothing
// in its environment can replace its release host. Safe from any thread.
void SetReleaseHost(std::string apiBase);

// "<binary>-<os>-<arch>", with ".exe" for windows.
[[nodiscard]] std::string NamedAsset(std::string_view binary, std::string_view os, std::string_view arch);

// SHA256SUMS lines ("<hex>  [*]<name>") as name -> lower-case hex; a later
// line for a name wins, lines of another shape are ignored, and reading
// stops at a line longer than 65535 bytes.
[[nodiscard]] std::map<std::string, std::string> ParseChecksums(std::string_view text);

// Runs the file open at `fd` with "--version" (30 s, telemetry and update
// checks off, in a process group of its own that ends with the run, killed
// when this process dies, 30 s of processor time at most for it and all it
// starts) and wants "zelk <version>" back.
loop::Task<base::Error> VerifyVersion(base::Context ctx, int fd, std::string version);

// "zelk.exe" -> "zelk.new.exe", "zelk" -> "zelk.new": ".new" before the
// extension of the file's own name. An apply stages at this path followed by
// "." and a random tag of its own.
[[nodiscard]] std::string StagingPath(std::string_view executable);

// Moves the staged file to `target`, both names in the folder open at
// `dir`, with one rename (on windows the target is first moved aside to
// target + ".old", and back when the swap fails). The staged file is left
// where it is on failure. `rename` stands in for renameat in tests.
using RenameFunc = std::function<int(int dir, const char* from, const char* to)>;
base::Error Swap(std::string_view os, int dir, const std::string& staged, const std::string& target,
                 const RenameFunc& rename = nullptr);

// What a checker verifies, in words: "SHA256SUMS only; the attestation
// wasn't checked", or "SHA256SUMS and the build provenance attestation by "
// and the signer.
[[nodiscard]] std::string Verified(const Checker& checker);

}  // namespace zelk::update
