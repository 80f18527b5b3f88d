#include "agent/id_key.h"

#include <openssl/sha.h>

namespace zelk::agent {

std::string IDKey(std::string_view id) {
  if (id.size() <= kShortID) return std::string(id);
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(id.data()), id.size(), md);
  static constexpr char kHex[] = "0123456789abcdef";
  // 64 hex digits and the mark: longer than any short id.
  std::string key = "#";
  key.reserve(1 + 2 * SHA256_DIGEST_LENGTH);
  for (unsigned char b : md) {
    key.push_back(kHex[b >> 4]);
    key.push_back(kHex[b & 0xF]);
  }
  return key;
}

}  // namespace zelk::agent
