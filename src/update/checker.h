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

// The run check of a downloaded binary: (context, path, version) -> error.
using VerifyFunc = std::function<loop::Task<base::Error>(base::Context, std::string, std::string)>;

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

  // Downloads, checks, verifies and swaps: on success the release's file is
  // at `executable`. Before the swap a failure leaves `executable` as it was
  // and removes the staging file.
  loop::Task<base::Error> Apply(base::Context ctx, Release release, std::string executable) const;
};

// The checker of this program: its repository, binary and ref, the shared
// pipeline accepted, ZELK_UPDATE_API_BASE (read now; every trailing "/"
// removed) or the GitHub REST API, this platform, and VerifyVersion.
[[nodiscard]] Checker NewChecker();

// "<binary>-<os>-<arch>", with ".exe" for windows.
[[nodiscard]] std::string NamedAsset(std::string_view binary, std::string_view os, std::string_view arch);

// SHA256SUMS lines ("<hex>  [*]<name>") as name -> lower-case hex; a later
// line for a name wins, lines of another shape are ignored, and reading
// stops at a line longer than 65535 bytes.
[[nodiscard]] std::map<std::string, std::string> ParseChecksums(std::string_view text);

// Runs `path --version` (30 s, telemetry and update checks off) and wants
// "zelk <version>" back.
loop::Task<base::Error> VerifyVersion(base::Context ctx, std::string path, std::string version);

// "zelk.exe" -> "zelk.new.exe", "zelk" -> "zelk.new": ".new" before the
// extension of the file's own name.
[[nodiscard]] std::string StagingPath(std::string_view executable);

// Moves the staged file to `target` with one rename (on windows the target
// is first moved aside to target + ".old", and back when the swap fails).
// `rename` stands in for the system's in tests.
using RenameFunc = std::function<int(const char* from, const char* to)>;
base::Error Swap(std::string_view os, const std::string& staged, const std::string& target,
                 const RenameFunc& rename = nullptr);

// What a checker verifies, in words: "SHA256SUMS only; the attestation
// wasn't checked", or "SHA256SUMS and the build provenance attestation by "
// and the signer.
[[nodiscard]] std::string Verified(const Checker& checker);

// The warnings due when the environment replaces the release host or the
// trusted root (ZELK_UPDATE_API_BASE, ZELK_SIGSTORE_TRUSTED_ROOT).
[[nodiscard]] std::vector<std::string> OverrideWarnings();
// The first of them alone; empty when the release host is the built-in one.
[[nodiscard]] std::string APIBaseWarning();

}  // namespace zelk::update
