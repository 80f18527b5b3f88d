// Certificate transparency of signing certificates (RFC 6962): a signing
// certificate must carry an embedded signed certificate timestamp that
// verifies with a certificate-transparency log of the trusted root, for the
// certificate's body without the timestamps themselves.
//
// Thread-safety: pure functions.
#pragma once

#include <openssl/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "attest/trusted_root.h"

namespace zelk::attest {

// One embedded timestamp.
struct SCT {
  std::string logID;            // 32 bytes
  std::uint64_t timestamp = 0;  // milliseconds since the Unix epoch
  std::string extensions;
  std::uint8_t hashAlg = 0;
  std::uint8_t sigAlg = 0;
  std::string signature;  // DER ECDSA
};

// The version-1 SCTs of the certificate's SCT list extension (the last one
// when there are several). Fails with "no embedded SCT", "the SCT list
// doesn't parse" or "an SCT doesn't parse".
base::Result<std::vector<SCT>> ParseSCTs(X509* cert);

// The certificate's own TBSCertificate without the SCT list extension, as
// the log signed it. Fails with "the certificate body doesn't parse", "the
// certificate extensions don't parse", "an extension doesn't parse" or "no
// embedded SCT".
base::Result<std::string> PrecertTBS(X509* cert);

// The "sct" step: some SCT of `leaf` (SHA-256 with ECDSA) verifies with a
// certificate-transparency log of `root` whose id it names and whose window
// holds its time; `issuer` issued `leaf`. Fails with an attest::Error of
// step "sct".
base::Error CheckSCT(X509* leaf, X509* issuer, const TrustedRoot& root);

}  // namespace zelk::attest
