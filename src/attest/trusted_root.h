// The trusted root of attestation verification: the transparency logs that
// record signatures, the certificate-transparency logs that vouch for
// signing certificates and the certificate authorities that issue them, each
// with the window of time in which it is trusted. Read from a Sigstore
// trusted-root document; the public instance's root is built in.
//
//   auto root = attest::DefaultRoot();
//   if (!root.ok()) return root.error();
//   base::Error err = attest::Verify(bundle, digest, **root, identity);
//
// Thread-safety: a TrustedRoot is immutable once parsed; share it freely.
#pragma once

#include <openssl/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace zelk::attest {

using Time = std::chrono::system_clock::time_point;

// A window of trust; both ends inclusive, no end when `end` is unset.
struct Validity {
  Time start;
  Time end;  // zero: open
  [[nodiscard]] bool Covers(Time t) const;
};

// "start" and "end" as RFC 3339 texts; an empty start stands for
// 2021-01-01T00:00:00Z, an empty end leaves the window open.
base::Result<Validity> ParseValidity(std::string_view start, std::string_view end);

struct Log {
  std::string baseURL;
  std::string keyID;              // bytes
  std::shared_ptr<EVP_PKEY> key;  // an ECDSA key
  Validity valid;
};

struct Authority {
  std::shared_ptr<X509> root;                        // the last certificate of the chain
  std::vector<std::shared_ptr<X509>> intermediates;  // the ones before it, in order
  Validity valid;
};

struct TrustedRoot {
  std::vector<Log> tlogs;
  std::vector<Log> ctlogs;
  std::vector<Authority> authorities;
};

// Reads a trusted-root document. Logs whose key is not ECDSA P-256 are
// skipped; a root left without a transparency log, a certificate
// transparency log or an authority fails.
base::Result<std::shared_ptr<const TrustedRoot>> ParseTrustedRoot(std::string_view document);

// The public instance's root, as it publishes it.
std::string_view BuiltInRootDocument();

// The built-in root; in a test build, the file SetTrustedRootFile named
// (read afresh on every call).
base::Result<std::shared_ptr<const TrustedRoot>> DefaultRoot();

// From now on DefaultRoot reads the root from `path` (empty: the built-in
// root again). Only tests and the test build of the program call it, for
// their own signing worlds; the shipped program never does, so nothing in
// its environment can replace the root of trust. Safe from any thread.
void SetTrustedRootFile(std::string path);

}  // namespace zelk::attest
