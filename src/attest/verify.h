// Verification of a release file's build-provenance attestation: a Sigstore
// bundle (v0.3) holding an in-toto statement with an SLSA provenance v1
// predicate, signed in a DSSE envelope by a short-lived certificate that a
// trusted certificate authority issued to a GitHub Actions workflow, and
// recorded in one transparency-log entry with a signed entry timestamp, an
// inclusion proof and a signed checkpoint. Every time check is made at the
// log's integrated time, never at the current time.
//
//   attest::Identity who{.Repo = "ondrax/zelk", .Ref = "refs/heads/main", .Pipeline = true};
//   if (base::Error err = attest::Verify(bundle, sha256Hex, *root, who)) ...
//
// Thread-safety: pure functions; CPU-bound work (run it on the worker pool).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "attest/trusted_root.h"

namespace zelk::attest {

// Settings of the verifier, fixed when the program is built.
// The only certificate issuer accepted: GitHub Actions' OIDC tokens.
inline constexpr std::string_view kAcceptedIssuer = "https://token.actions.githubusercontent.com";
// Begins every workflow identity URI.
inline constexpr std::string_view kWebOrigin = "https://github.com";
// Stands for Identity::Workflows when that is empty and Pipeline is off.
inline constexpr std::string_view kDefaultWorkflow = "release.yml";
// The maker's shared build pipeline and its workflow.
inline constexpr std::string_view kPipelineRepo = "ondrax/release-pipeline";
inline constexpr std::string_view kPipelineWorkflow = "build.yml";
// The refs the shared pipeline may run at (the whole text must match), and
// how they are shown.
inline constexpr std::string_view kPipelineRefPattern = R"(refs/tags/v1\.[0-9]+\.[0-9]+)";
inline constexpr std::string_view kPipelineRefDisplay = "refs/tags/v1.<minor>.<patch>";
// The repository's workflow that calls the shared pipeline.
inline constexpr std::string_view kBuildConfigWorkflow = "ci.yml";

// The expected signer.
struct Identity {
  std::string Repo;                    // "owner/name"
  std::string Ref;                     // a full git ref, such as "refs/heads/main"
  bool Pipeline = false;               // also accept the shared pipeline called from this repository
  std::vector<std::string> Workflows;  // workflow file names accepted in Repo at Ref

  // The accepted signers in words, joined by " or ".
  [[nodiscard]] std::string String() const;
  // The workflow identity URIs accepted.
  [[nodiscard]] std::vector<std::string> SANs() const;
  // Workflows, or the default workflow when that is empty and Pipeline is off.
  [[nodiscard]] std::vector<std::string> workflows() const;
  // The URI of this repository's build configuration workflow at Ref.
  [[nodiscard]] std::string BuildConfig() const;
};

// Verifies `bundle` for a file whose SHA-256 is `digestHex` (either case).
// No error on success; otherwise an attest::Error naming the first step
// that failed ("attestation <step>: <message>").
base::Error Verify(std::string_view bundle, std::string_view digestHex, const TrustedRoot& root,
                   const Identity& identity);

// The root an RFC 9162 inclusion proof leads to from a leaf hash; fails with
// the step's messages ("index %d is past the tree size %d", "the proof has
// %d hashes, want %d", "a proof hash has %d bytes").
base::Result<std::string> RootFromProof(std::uint64_t index, std::uint64_t size, std::string_view leafHash,
                                        const std::vector<std::string>& proof);

}  // namespace zelk::attest
