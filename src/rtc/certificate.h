// DTLS certificates: ECDSA P-256, self-signed, made once and reusable by any
// number of peer connections.
//
// Thread-safety: a Certificate is an immutable shared handle; copies may be
// used from any thread.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "loop/clock.h"

namespace zelk::rtc {

struct Fingerprint {
  std::string algorithm;  // "sha-256"
  std::string value;      // upper-case hex bytes joined by ':'
};

class Certificate {
 public:
  struct Impl;

  // A new P-256 key with a self-signed certificate valid from a day before
  // `clock`'s time of day (null: the system's) until 30 days after it.
  static base::Result<Certificate> Generate(const std::shared_ptr<loop::Clock>& clock = nullptr);

  // The certificate and private key of a PEM text: its last "CERTIFICATE"
  // block and its last "PRIVATE KEY" (PKCS#8) or "EC PRIVATE KEY" block,
  // which must belong together; a key the DTLS layer cannot use is refused.
  // For an identity kept across runs.
  static base::Result<Certificate> FromPEM(std::string_view pem);

  // The SHA-256 fingerprint of the certificate (what goes into the SDP).
  const Fingerprint& fingerprint() const;
  // When the certificate stops being valid.
  std::chrono::system_clock::time_point expires() const;

  // For this package's own use.
  const std::shared_ptr<const Impl>& impl() const { return impl_; }

 private:
  explicit Certificate(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

}  // namespace zelk::rtc
