#include "signal/loopback/identity.h"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <chrono>
#include <filesystem>

#include <fmt/format.h>

#include "base/text.h"
#include "dirs/dirs.h"
#include "json/fields.h"
#include "json/parse.h"
#include "json/writer.h"
#include "signal/loopback/fingerprint.h"
#include "signal/loopback/peers.h"
#include "signal/loopback/statefile.h"

namespace zelk::signal::loopback {

namespace {

// 20 years of 365 days.
constexpr std::chrono::seconds kValidity = std::chrono::hours(24) * 7300;
// A certificate with this little left is replaced at the next load.
constexpr auto kRenewBefore = std::chrono::hours(24);
// An identity file is a certificate and a key: a few kilobytes.
constexpr std::size_t kIdentityLimit = 64 * 1024;

base::Error OpenSslError(std::string_view step) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  char buf[256] = "unknown error";
  if (code != 0) ERR_error_string_n(code, buf, sizeof buf);
  return base::Errorf("{}: {}", step, buf);
}

std::string Unreadable(const std::string& path) {
  return fmt::format(
      "{} is not a loopback identity zelk can read; zelk leaves it alone, move it away to mint a new one (every "
      "paired wendle then pairs again)",
      path);
}

std::string Encode(const Identity::File& f);

}  // namespace

struct Identity::File {
  std::int64_t version = 0;
  std::string pem;
  std::int64_t port = 0;
  std::string createdAt;
};

namespace {

std::string Encode(const Identity::File& f) {
  json::ObjectWriter w;
  w.Field("version", f.version);
  w.Field("pem", f.pem);
  w.FieldOmitEmpty("port", f.port);
  w.Field("createdAt", f.createdAt);
  return json::Indent(w.Text()) + "\n";
}

// The file's record; an error when it is not one.
base::Result<Identity::File> Decode(std::string_view text) {
  auto root = json::ParseValue(text, {.allowDuplicateKeys = true});
  if (!root.ok()) return root.error();
  if (!root->IsObject()) return base::Error::New("not an object");
  Identity::File f;
  // The names exactly as this program writes them.
  json::Fields fields;
  fields.Int64(*root, "version", f.version);
  fields.String(*root, "pem", f.pem);
  fields.Int64(*root, "port", f.port);
  fields.String(*root, "createdAt", f.createdAt);
  if (!fields.ok()) return base::Error::New(fields.Text());
  if (f.version != 1) return base::Errorf("version {}", f.version);
  if (f.port < 0 || f.port > 65535) return base::Errorf("port {}", f.port);
  return f;
}

struct Read {
  Identity::File file;
  std::shared_ptr<Identity> id;
};

// The identity in the file: nullopt when there is none or it is no longer
// usable; an error when the file cannot be read as one.
base::Result<std::optional<Read>> ReadIdentity(const std::string& path, const std::shared_ptr<loop::Clock>& clock);

}  // namespace

base::Result<std::shared_ptr<Identity>> identityFrom(const std::string& path, const Identity::File& file) {
  auto cert = rtc::Certificate::FromPEM(file.pem);
  if (!cert.ok()) return base::Wrap(cert.error(), "the loopback certificate");
  const rtc::Fingerprint& fp = cert->fingerprint();
  if (base::AsciiLower(fp.algorithm) != "sha-256" || fp.value.empty()) {
    return base::Error::New("the loopback certificate has no sha-256 fingerprint");
  }
  std::shared_ptr<Identity> id(new Identity(*cert, NormalizeFingerprint(fp.value)));
  id->port_ = static_cast<int>(file.port);
  id->path_ = path;
  id->pem_ = file.pem;
  id->createdAt_ = file.createdAt;
  return id;
}

namespace {

base::Result<std::optional<Read>> ReadIdentity(const std::string& path, const std::shared_ptr<loop::Clock>& clock) {
  auto text = ReadStateFile(path, kIdentityLimit);
  if (!text.ok()) return text.error();
  if (!*text) return std::optional<Read>();
  auto file = Decode(**text);
  if (!file.ok()) return base::Error::New(Unreadable(path));
  auto id = identityFrom(path, *file);
  if (!id.ok()) return base::Error::New(Unreadable(path));
  if ((*id)->Certificate().expires() <= loop::Wall(clock) + kRenewBefore) {
    return std::optional<Read>();
  }
  return std::optional<Read>(Read{std::move(*file), std::move(*id)});
}

}  // namespace

base::Result<std::string> DefaultDir() { return dirs::ConfigDir(); }

namespace internal {

base::Result<std::optional<std::string>> CurrentFingerprint(const std::string& path,
                                                            const std::shared_ptr<loop::Clock>& clock) {
  auto read = ReadIdentity(path, clock);
  if (!read.ok()) return read.error();
  if (!*read) return std::optional<std::string>();
  return std::optional<std::string>((*read)->id->Fingerprint());
}

base::Result<std::string> NewCertPEM(std::chrono::seconds validity, const std::shared_ptr<loop::Clock>& clock) {
  struct Owned {
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
    BIGNUM* serial = nullptr;
    BIGNUM* range = nullptr;
    BIO* out = nullptr;
    ~Owned() {
      EVP_PKEY_free(key);
      X509_free(cert);
      BN_free(serial);
      BN_free(range);
      BIO_free(out);
    }
  } o;
  o.key = EVP_EC_gen("P-256");
  if (o.key == nullptr) return OpenSslError("generate a P-256 key");
  o.cert = X509_new();
  if (o.cert == nullptr) return OpenSslError("new certificate");
  X509_set_version(o.cert, X509_VERSION_3);
  // Uniform below 2^127.
  o.serial = BN_new();
  o.range = BN_new();
  if (o.serial == nullptr || o.range == nullptr || BN_set_bit(o.range, 127) != 1 ||
      BN_rand_range(o.serial, o.range) != 1) {
    return OpenSslError("certificate serial");
  }
  ASN1_INTEGER* asn = BN_to_ASN1_INTEGER(o.serial, nullptr);
  if (asn == nullptr || X509_set_serialNumber(o.cert, asn) != 1) {
    ASN1_INTEGER_free(asn);
    return OpenSslError("certificate serial");
  }
  ASN1_INTEGER_free(asn);
  time_t now = std::chrono::system_clock::to_time_t(loop::Wall(clock));
  if (X509_time_adj_ex(X509_getm_notBefore(o.cert), -1, 0, &now) == nullptr ||
      X509_time_adj_ex(X509_getm_notAfter(o.cert), static_cast<int>(validity.count() / 86400),
                       static_cast<long>(validity.count() % 86400), &now) == nullptr) {
    return OpenSslError("certificate validity");
  }
  X509_NAME* name = X509_get_subject_name(o.cert);
  if (X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("zelk"), -1, -1, 0) !=
          1 ||
      X509_set_issuer_name(o.cert, name) != 1) {
    return OpenSslError("certificate name");
  }
  if (X509_set_pubkey(o.cert, o.key) != 1) return OpenSslError("certificate key");
  if (X509_sign(o.cert, o.key, EVP_sha256()) == 0) return OpenSslError("sign the certificate");
  o.out = BIO_new(BIO_s_mem());
  if (o.out == nullptr) return OpenSslError("encode the certificate");
  // The key in PKCS#8 ("PRIVATE KEY"), unencrypted: the file is the
  // owner's alone.
  if (PEM_write_bio_X509(o.out, o.cert) != 1 ||
      PEM_write_bio_PKCS8PrivateKey(o.out, o.key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return OpenSslError("encode the certificate");
  }
  char* data = nullptr;
  long n = BIO_get_mem_data(o.out, &data);
  return std::string(data, static_cast<std::size_t>(n));
}

}  // namespace internal

base::Result<std::shared_ptr<Identity>> LoadIdentity(const std::string& folder, std::shared_ptr<loop::Clock> clock) {
  std::string path = (std::filesystem::path(folder) / kIdentityFile).string();
  auto lock = LockStateFile(path, kLockWait, clock);
  if (!lock.ok()) return lock.error();
  auto read = ReadIdentity(path, clock);
  if (!read.ok()) return read.error();
  if (*read) {
    (*read)->id->clock_ = std::move(clock);
    return (*read)->id;
  }

  auto pem = internal::NewCertPEM(kValidity, clock);
  if (!pem.ok()) return pem.error();
  Identity::File file{.version = 1, .pem = *pem, .createdAt = base::FormatRFC3339(loop::Wall(clock))};
  if (auto err = WriteStateFile(*lock, path, Encode(file))) return err;
  // Pages pinned the old fingerprint: they pair again.
  Peers peers((std::filesystem::path(folder) / kPeersFile).string(), kLockWait, clock);
  if (auto forgot = peers.RemoveAll(); !forgot.ok()) return forgot.error();
  auto id = identityFrom(path, file);
  if (!id.ok()) return id.error();
  (*id)->created_ = true;
  (*id)->clock_ = std::move(clock);
  return *id;
}

base::Error Identity::RememberPort(int port) {
  if (port == port_) return {};
  auto lock = LockStateFile(path_, kLockWait, clock_);
  if (!lock.ok()) return lock.error();
  auto read = ReadIdentity(path_, clock_);
  if (!read.ok()) return read.error();
  // Another process made a new identity meanwhile: its file is its own.
  if (!*read || (*read)->id->Fingerprint() != fingerprint_) return {};
  Identity::File file{.version = 1, .pem = pem_, .port = port, .createdAt = createdAt_};
  if (auto err = WriteStateFile(*lock, path_, Encode(file))) return err;
  port_ = port;
  return {};
}

}  // namespace zelk::signal::loopback
