#include "rtc/certificate.h"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>

#include <cctype>

#include "base/error.h"
#include "rtc/certificate_impl.h"

namespace zelk::rtc {
namespace {

constexpr auto kValidity = std::chrono::hours(24 * 30);

base::Error OpenSslError(std::string_view step) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  char buf[256] = "unknown error";
  if (code != 0) ERR_error_string_n(code, buf, sizeof buf);
  return base::Errorf("{}: {}", step, buf);
}

}  // namespace

namespace internal {

std::string CertificateDigest(X509* cert, std::string_view algorithm) {
  std::string name;
  for (char c : algorithm) {
    if (c != '-') name.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  const EVP_MD* md = nullptr;
  if (name == "sha256") md = EVP_sha256();
  else if (name == "sha384") md = EVP_sha384();
  else if (name == "sha512") md = EVP_sha512();
  else if (name == "sha1") md = EVP_sha1();
  if (md == nullptr || cert == nullptr) return {};
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (X509_digest(cert, md, digest, &len) != 1) return {};
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(len * 3);
  for (unsigned int i = 0; i < len; ++i) {
    if (i > 0) out.push_back(':');
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 15]);
  }
  return out;
}

}  // namespace internal

base::Result<Certificate> Certificate::Generate() {
  auto impl = std::make_shared<Impl>();
  impl->key = EVP_EC_gen("P-256");
  if (impl->key == nullptr) return OpenSslError("generate P-256 key");
  impl->cert = X509_new();
  if (impl->cert == nullptr) return OpenSslError("new certificate");
  X509* cert = impl->cert;
  X509_set_version(cert, X509_VERSION_3);
  unsigned char serial[8];
  if (RAND_bytes(serial, sizeof serial) != 1) return OpenSslError("certificate serial");
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  ASN1_INTEGER* asn = bn ? BN_to_ASN1_INTEGER(bn, nullptr) : nullptr;
  BN_free(bn);
  if (asn == nullptr || X509_set_serialNumber(cert, asn) != 1) {
    ASN1_INTEGER_free(asn);
    return OpenSslError("certificate serial");
  }
  ASN1_INTEGER_free(asn);
  auto now = std::chrono::system_clock::now();
  X509_gmtime_adj(X509_getm_notBefore(cert), -24 * 3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), std::chrono::duration_cast<std::chrono::seconds>(kValidity).count());
  impl->expires = now + kValidity;
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("zelk"), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  if (X509_set_pubkey(cert, impl->key) != 1) return OpenSslError("certificate key");
  if (X509_sign(cert, impl->key, EVP_sha256()) == 0) return OpenSslError("sign certificate");
  impl->fingerprint = Fingerprint{"sha-256", internal::CertificateDigest(cert, "sha-256")};
  return Certificate(std::move(impl));
}

base::Result<Certificate> Certificate::FromPEM(std::string_view pem) {
  auto impl = std::make_shared<Impl>();
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return OpenSslError("read PEM");
  impl->cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (impl->cert == nullptr) return OpenSslError("read certificate");
  bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return OpenSslError("read PEM");
  impl->key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (impl->key == nullptr) return OpenSslError("read private key");
  if (EVP_PKEY_get_base_id(impl->key) != EVP_PKEY_EC) return base::Error::New("certificate key: not an EC key");
  if (X509_check_private_key(impl->cert, impl->key) != 1) return OpenSslError("certificate key");
  ERR_clear_error();
  impl->fingerprint = Fingerprint{"sha-256", internal::CertificateDigest(impl->cert, "sha-256")};
  if (impl->fingerprint.value.empty()) return base::Error::New("certificate fingerprint");
  struct tm end = {};
  if (ASN1_TIME_to_tm(X509_get0_notAfter(impl->cert), &end) != 1) return OpenSslError("certificate validity");
  impl->expires = std::chrono::system_clock::from_time_t(timegm(&end));
  return Certificate(std::move(impl));
}

const Fingerprint& Certificate::fingerprint() const { return impl_->fingerprint; }

std::chrono::system_clock::time_point Certificate::expires() const { return impl_->expires; }

}  // namespace zelk::rtc
