#include "testkit/test_ca.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fstream>
#include <memory>

namespace zelk::testkit {

namespace {

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Cert = std::unique_ptr<X509, decltype(&X509_free)>;

Key newKey() { return Key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"), &EVP_PKEY_free); }

bool addExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

Cert makeCert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuerKey, long serial) {
  Cert c(X509_new(), &X509_free);
  // The value 2 encodes X.509 version 3, the version that allows the extensions added below.
  X509_set_version(c.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c.get()), serial);
  // Valid from one hour before now to two days after it: -3600 s and 2*24*3600 = 172800 s.
  X509_gmtime_adj(X509_getm_notBefore(c.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c.get()), 2 * 24 * 3600);
  X509_NAME* name = X509_get_subject_name(c.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  // With no issuer, the issuer name is the certificate's own subject, so the authority is
  // self-signed; `iss` below does the same for the extension context.
  X509_set_issuer_name(c.get(), issuer ? X509_get_subject_name(issuer) : name);
  X509_set_pubkey(c.get(), key);
  X509* iss = issuer ? issuer : c.get();
  bool ok = issuer ? addExt(c.get(), iss, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost") &&
                         addExt(c.get(), iss, NID_ext_key_usage, "serverAuth") &&
                         addExt(c.get(), iss, NID_basic_constraints, "critical,CA:FALSE")
                   : addExt(c.get(), iss, NID_basic_constraints, "critical,CA:TRUE") &&
                         addExt(c.get(), iss, NID_key_usage, "critical,keyCertSign,cRLSign");
  ok =
      ok && addExt(c.get(), iss, NID_subject_key_identifier, "hash") && X509_sign(c.get(), issuerKey, EVP_sha256()) > 0;
  if (!ok) c.reset();
  return c;
}

std::string pem(X509* c) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, c);
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  // The memory BIO's data is copied before BIO_free releases it.
  std::string out(data, static_cast<size_t>(n));
  BIO_free(b);
  return out;
}

std::string pem(EVP_PKEY* k) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(b);
  return out;
}

bool writeFile(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary);
  f << text;
  return static_cast<bool>(f);
}

}  // namespace

TestCA::TestCA(const std::string& dir) : dir_(dir) {
  Key caKey = newKey(), serverKey = newKey();
  if (!caKey || !serverKey) return;
  // The authority signs itself with caKey and serial 1; the server certificate below gets serial 2
  // and is signed with the same caKey.
  Cert ca = makeCert(caKey.get(), "zelk test CA", nullptr, caKey.get(), 1);
  if (!ca) return;
  Cert server = makeCert(serverKey.get(), "127.0.0.1", ca.get(), caKey.get(), 2);
  if (!server) return;
  caPem_ = pem(ca.get());
  ok_ = writeFile(CAFile(), caPem_) && writeFile(ServerCert(), pem(server.get())) &&
        writeFile(ServerKey(), pem(serverKey.get()));
}

}  // namespace zelk::testkit
