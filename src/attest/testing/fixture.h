// A signing world of its own for tests, made at test time: a certificate
// authority (a root and an intermediate) that issues short-lived signing
// certificates, a transparency log and a certificate-transparency log, each
// with a fresh key; the trusted-root document that names them; and
// attestation bundles made by them for any file digest, with knobs that
// break one thing at a time.
//
//   attest::testing::World world;
//   auto root = attest::ParseTrustedRoot(world.TrustedRootJSON());
//   std::string bundle = world.Bundle(sha256Hex, {.san = world.PipelineSAN("v1.5.0")});
//
// Nothing here is used by the program.
//
// Thread-safety: none; one World per test.
#pragma once

#include <openssl/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelk::attest::testing {

// One embedded timestamp as it is written into a certificate.
struct SCTSpec {
  std::uint8_t version = 0;
  std::uint8_t hashAlg = 4;  // SHA-256
  std::uint8_t sigAlg = 3;   // ECDSA
  std::string extensions;
  bool corruptSignature = false;
  // Milliseconds to add to the timestamp (the certificate's start).
  std::int64_t shiftMillis = 0;
  // Bytes appended inside the entry, after the signature.
  std::string trailing;
};

struct BundleOptions {
  // The certificate's one URI subject alternative name.
  std::string san;
  std::string issuer = "https://token.actions.githubusercontent.com";  // the 57264.1.8 extension
  std::optional<std::string> buildConfig;                              // the 57264.1.18 extension
  std::vector<std::string> extraURIs;                                  // more URI names
  bool codeSigning = true;
  bool p384 = false;  // the signing key's curve
  // When the log recorded the entry; the certificate is valid for ten
  // minutes from one minute before it.
  std::int64_t integratedTime = 1'750'000'000;
  std::vector<SCTSpec> scts = {SCTSpec{}};
  // The SCT list's length field minus this many bytes.
  int sctListShort = 0;
  std::string payloadType = "application/vnd.in-toto+json";
  std::string statementType = "https://in-toto.io/Statement/v1";
  std::string predicateType = "https://slsa.dev/provenance/v1";
  std::uint64_t treeSize = 6;
  std::uint64_t leafIndex = 5;
  std::int64_t logIndex = 4242;
  std::string checkpointOrigin;  // empty: the log's host and " - 1"
  bool corruptSET = false;
  bool corruptCheckpoint = false;
  bool extraEnvelopeSignature = false;
};

class World {
 public:
  World();
  ~World();
  World(const World&) = delete;
  World& operator=(const World&) = delete;

  // The trusted root of this world (logs at https://rekor.test and
  // https://ctlog.test).
  std::string TrustedRootJSON() const;

  // A v0.3 bundle attesting a file with SHA-256 `digestHex`.
  std::string Bundle(const std::string& digestHex, const BundleOptions& options) const;

  // The attestation list the release host answers with, holding `bundles`.
  static std::string AttestationList(const std::vector<std::string>& bundles);

  // A signing certificate like the one in Bundle, with the intermediate that
  // issued it (DER), for the certificate-transparency checks alone.
  std::pair<std::string, std::string> Certificate(const BundleOptions& options) const;
  // The key of the certificate-transparency log, as a PEM public key.
  std::string CTLogPublicPEM() const;

 private:
  struct Keys;
  std::unique_ptr<Keys> k_;
};

// The lower-case hex SHA-256 of `data`, as SHA256SUMS and attestation
// lookups name files.
std::string Sha256Hex(std::string_view data);

// The workflow identity URI of a repository's workflow at a ref.
std::string WorkflowURI(const std::string& repo, const std::string& workflow, const std::string& ref);

}  // namespace zelk::attest::testing
