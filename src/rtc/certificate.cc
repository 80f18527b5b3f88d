/*
 * Makes and loads DTLS certificates. Generate builds a new P-256 key and a self-signed certificate
 * dated from a clock, while FromPEM reads a key and certificate from stored text. Both fill a
 * shared Impl with the key, the certificate, the expiry and a SHA-256 fingerprint from
 * CertificateDigest. Each failure leaves the partly filled Impl to its destructor, which frees the
 * key and certificate.
 */
#include "rtc/certificate.h"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>

#include <cctype>
#include <ctime>
#include <optional>

#include "base/error.h"
#include "rtc/certificate_impl.h"

namespace zelk::rtc {
namespace {

constexpr auto kValidity = std::chrono::hours(24 * 30);

base::Error OpenSslError(std::string_view step) {
  // Only the oldest queued error is quoted, and the queue is then emptied so that a later step
  // does not report a stale entry; when the queue is empty the text stays "unknown error".
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  char buf[256] = "unknown error";
  if (code != 0) ERR_error_string_n(code, buf, sizeof buf);
  return base::Errorf("{}: {}", step, buf);
}

// The moment an ASN.1 time names; nullopt when it cannot be read.
std::optional<std::chrono::system_clock::time_point> TimeOf(const ASN1_TIME* t) {
  tm parts{};
  if (ASN1_TIME_to_tm(t, &parts) != 1) return std::nullopt;
  // ASN1_TIME_to_tm yields UTC fields, so timegm rather than mktime; a result of -1 is taken as
  // unreadable.
  time_t at = ::timegm(&parts);
  if (at == static_cast<time_t>(-1)) return std::nullopt;
  return std::chrono::system_clock::from_time_t(at);
}

}  // namespace

namespace internal {

std::string CertificateDigest(X509* cert, std::string_view algorithm) {
  std::string name;
  // Dashes are dropped and letters lowered, so "SHA-256" and "sha256" both select EVP_sha256.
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
  // Each byte becomes two upper-case hex digits, with ':' between bytes: bytes 0x0A, 0xFF give
  // "0A:FF", and a 32-byte SHA-256 digest gives 95 characters.
  for (unsigned int i = 0; i < len; ++i) {
    if (i > 0) out.push_back(':');
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 15]);
  }
  return out;
}

}  // namespace internal

base::Result<Certificate> Certificate::Generate(const std::shared_ptr<loop::Clock>& clock) {
  auto impl = std::make_shared<Impl>();
  impl->key = EVP_EC_gen("P-256");
  if (impl->key == nullptr) return OpenSslError("generate P-256 key");
  impl->cert = X509_new();
  if (impl->cert == nullptr) return OpenSslError("new certificate");
  X509* cert = impl->cert;
  X509_set_version(cert, X509_VERSION_3);
  unsigned char serial[8];
  if (RAND_bytes(serial, sizeof serial) != 1) return OpenSslError("certificate serial");
  // With the top bit cleared, the DER integer is positive.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  ASN1_INTEGER* asn = bn ? BN_to_ASN1_INTEGER(bn, nullptr) : nullptr;
  // The serial is copied into asn, so bn is freed whether or not that succeeded.
  BN_free(bn);
  if (asn == nullptr || X509_set_serialNumber(cert, asn) != 1) {
    ASN1_INTEGER_free(asn);
    return OpenSslError("certificate serial");
  }
  ASN1_INTEGER_free(asn);
  const auto now = loop::Wall(clock);
  time_t nowT = std::chrono::system_clock::to_time_t(now);
  // notBefore is one day before the clock's time and notAfter is 2,592,000 seconds (30 days) after
  // it, both counted from nowT rather than the system time.
  if (X509_time_adj_ex(X509_getm_notBefore(cert), -1, 0, &nowT) == nullptr ||
      X509_time_adj_ex(X509_getm_notAfter(cert), 0, std::chrono::duration_cast<std::chrono::seconds>(kValidity).count(),
                       &nowT) == nullptr) {
    return OpenSslError("certificate validity");
  }
  // Truncated to whole seconds, as the certificate's notAfter is, so expires() matches the stored
  // time.
  impl->expires = std::chrono::time_point_cast<std::chrono::seconds>(now) + kValidity;
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("zelk"), -1, -1, 0);
  // The issuer is the subject, which makes the certificate self-signed.
  X509_set_issuer_name(cert, name);
  if (X509_set_pubkey(cert, impl->key) != 1) return OpenSslError("certificate key");
  if (X509_sign(cert, impl->key, EVP_sha256()) == 0) return OpenSslError("sign certificate");
  impl->fingerprint = Fingerprint{"sha-256", internal::CertificateDigest(cert, "sha-256")};
  return Certificate(std::move(impl));
}

base::Result<Certificate> Certificate::FromPEM(std::string_view pem) {
  // BIO_new_mem_buf takes an int length.
  if (pem.size() > static_cast<std::size_t>(INT32_MAX)) return base::Error::New("PEM text too large");
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return OpenSslError("read PEM");
  auto impl = std::make_shared<Impl>();
  // Later blocks replace earlier ones of the same kind, so the last one wins; if the last
  // CERTIFICATE or key block fails to parse, the field becomes null even after a good earlier
  // block. Blocks of other kinds are skipped.
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    // This returns 0 both at the end of the text and on a damaged block; either one ends the loop.
    if (PEM_read_bio(bio, &name, &header, &data, &len) != 1) break;
    std::string_view kind = name;
    const unsigned char* p = data;
    if (kind == "CERTIFICATE") {
      if (X509* cert = d2i_X509(nullptr, &p, len)) {
        X509_free(impl->cert);
        impl->cert = cert;
      } else {
        X509_free(impl->cert);
        impl->cert = nullptr;
      }
    } else if (kind == "PRIVATE KEY") {
      PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, len);
      EVP_PKEY* key = info ? EVP_PKCS82PKEY(info) : nullptr;
      PKCS8_PRIV_KEY_INFO_free(info);
      EVP_PKEY_free(impl->key);
      impl->key = key;
    } else if (kind == "EC PRIVATE KEY") {
      EVP_PKEY* key = d2i_PrivateKey(EVP_PKEY_EC, nullptr, &p, len);
      EVP_PKEY_free(impl->key);
      impl->key = key;
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  BIO_free(bio);
  ERR_clear_error();  // the end of the text reads as an error
  if (impl->cert == nullptr) return base::Error::New("no usable CERTIFICATE block");
  if (impl->key == nullptr) return base::Error::New("no usable PRIVATE KEY block");
  // The DTLS layer signs with ECDSA only.
  if (EVP_PKEY_get_base_id(impl->key) != EVP_PKEY_EC) return base::Error::New("certificate key: not an EC key");
  // The key must match the certificate's public key.
  if (X509_check_private_key(impl->cert, impl->key) != 1) {
    ERR_clear_error();
    return base::Error::New("the private key does not belong to the certificate");
  }
  // The expiry is read from the certificate itself, not assumed to be 30 days.
  auto expires = TimeOf(X509_get0_notAfter(impl->cert));
  if (!expires) return base::Error::New("the certificate's expiry cannot be read");
  impl->expires = *expires;
  impl->fingerprint = Fingerprint{"sha-256", internal::CertificateDigest(impl->cert, "sha-256")};
  return Certificate(std::move(impl));
}

const Fingerprint& Certificate::fingerprint() const { return impl_->fingerprint; }

std::chrono::system_clock::time_point Certificate::expires() const { return impl_->expires; }

}  // namespace zelk::rtc
