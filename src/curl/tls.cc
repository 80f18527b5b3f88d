/*
 * Turns on peer and host checks for an Easy handle and picks its roots: the caller's PEM text
 * copied into the handle, else the file SSL_CERT_FILE names, else libcurl's default. The first
 * option error is returned at once.
 */
#include "curl/tls.h"

#include <cstdlib>

namespace zelk::curl {

base::Error VerifyServers(Easy& easy, std::string_view caPem) {
  if (auto err = easy.Set(CURLOPT_SSL_VERIFYPEER, 1L)) return err;
  if (auto err = easy.Set(CURLOPT_SSL_VERIFYHOST, 2L)) return err;
  if (!caPem.empty()) {
    curl_blob blob{const_cast<char*>(caPem.data()), caPem.size(), CURL_BLOB_COPY};
    if (auto err = easy.Set(CURLOPT_CAINFO_BLOB, &blob)) return err;
    if (auto err = easy.Set(CURLOPT_CAPATH, static_cast<char*>(nullptr))) return err;
    return {};
  }
  if (const char* file = std::getenv("SSL_CERT_FILE"); file && *file) {
    if (auto err = easy.Set(CURLOPT_CAINFO, file)) return err;
    if (auto err = easy.Set(CURLOPT_CAPATH, static_cast<char*>(nullptr))) return err;
  }
  return {};
}

}  // namespace zelk::curl
