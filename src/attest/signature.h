// ECDSA signature checks shared by the verification steps.
//
// Thread-safety: pure functions.
#pragma once

#include <openssl/types.h>

#include <string_view>

namespace zelk::attest {

// Whether `signature` (DER) is an ECDSA signature by `key` of the digest of
// `data` under `md`. False for keys that are not ECDSA.
bool VerifyECDSA(EVP_PKEY* key, const EVP_MD* md, std::string_view data, std::string_view signature);

}  // namespace zelk::attest
