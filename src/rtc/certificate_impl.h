// What a Certificate holds: the OpenSSL key and certificate.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <chrono>
#include <memory>
#include <span>
#include <string>

#include "rtc/certificate.h"

namespace zelk::rtc {

struct Certificate::Impl {
  ~Impl() {
    EVP_PKEY_free(key);
    X509_free(cert);
  }
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  Fingerprint fingerprint;
  std::chrono::system_clock::time_point expires;
};

namespace internal {
// "AB:CD:..." of the certificate's digest with the named algorithm
// ("sha-256"); empty when the algorithm is unknown.
std::string CertificateDigest(X509* cert, std::string_view algorithm);
}  // namespace internal

}  // namespace zelk::rtc
