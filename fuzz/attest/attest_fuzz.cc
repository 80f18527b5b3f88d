// What a hostile release host controls reaches the verifier as bytes: an
// attestation bundle, the signing certificate inside it (whose timestamp
// list and body are walked by hand), and, through the environment, a
// trusted root. None of them may crash it or be accepted by accident.
//
// The first byte picks the reader; the rest is its input.
#include <openssl/x509.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "attest/sct.h"
#include "attest/trusted_root.h"
#include "attest/verify.h"

namespace {

using namespace zelk::attest;

void Check(bool ok) {
  if (!ok) std::abort();
}

const TrustedRoot& Builtin() {
  static const std::shared_ptr<const TrustedRoot> root = [] {
    auto r = DefaultRoot();
    Check(r.ok());
    return *r;
  }();
  return *root;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0: {
      const Identity id{.Repo = "ondrax/zelk", .Ref = "refs/heads/main", .Pipeline = true};
      // Nothing unsigned verifies against the public instance's root.
      Check(static_cast<bool>(Verify(in, std::string(64, '0'), Builtin(), id)));
      break;
    }
    case 1: {
      const unsigned char* p = data + 1;
      std::unique_ptr<X509, decltype(&X509_free)> cert(d2i_X509(nullptr, &p, static_cast<long>(size - 1)), &X509_free);
      if (!cert) break;
      (void)ParseSCTs(cert.get());
      (void)PrecertTBS(cert.get());
      Check(static_cast<bool>(CheckSCT(cert.get(), cert.get(), Builtin())));
      break;
    }
    default:
      (void)ParseTrustedRoot(in);
      break;
  }
  return 0;
}
