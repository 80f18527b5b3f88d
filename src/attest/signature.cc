/*
 * Verifies a DER ECDSA signature over data with OpenSSL's one-shot EVP_DigestVerify under the
 * given digest.
 */
#include "attest/signature.h"

#include <openssl/evp.h>

#include <memory>

namespace zelk::attest {

bool VerifyECDSA(EVP_PKEY* key, const EVP_MD* md, std::string_view data, std::string_view signature) {
  // A null key, a non-EC key or an empty signature is refused before OpenSSL is called.
  if (!key || EVP_PKEY_base_id(key) != EVP_PKEY_EC || signature.empty()) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, md, nullptr, key) != 1) return false;
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                          reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
}

}  // namespace zelk::attest
