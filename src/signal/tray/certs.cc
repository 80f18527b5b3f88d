/*
 * Keeps one self-signed device certificate and private key per origin in a JSON file under the
 * "hubs" key, together with an optional leader name and a creation time. Each change goes through
 * file_.Update, whose callback decodes the current text, edits the entry list and returns either
 * new text to write or an empty optional to leave the file as it is; Leader and Known only read
 * through file_.Read. Load reuses a stored certificate only while it stays valid for more than
 * another day; otherwise it generates a P-256 key and certificate with OpenSSL and stores them
 * first. Known reports each hub with the SHA-256 fingerprint of its certificate.
 */
#include "signal/tray/certs.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <chrono>
#include <memory>

#include "base/text.h"
#include "dirs/dirs.h"
#include "json/fields.h"
#include "json/writer.h"

namespace zelk::signal::tray {

namespace {

// Seconds in a day, used both as an X509_gmtime_adj offset and as the margin in CertUsable; 7300
// days times 86400 s is 630,720,000 s, about twenty years.
constexpr long kDay = 24 * 3600;
constexpr long kValidDays = 7300;

struct Entry {
  std::string origin, pem, leader, createdAt;
};

// Text that ReadEntries rejects counts as no entries at all, not as the entries read before the
// failure, so a Load on such a file writes one holding only its new entry.
std::vector<Entry> Decode(const std::string& text) {
  std::vector<Entry> out;
  bool ok = ReadEntries(text, "hubs", [&out](json::Fields& f, const json::Value& h) {
    Entry e;
    f.String(h, "origin", e.origin);
    f.String(h, "pem", e.pem);
    f.String(h, "leader", e.leader);
    f.String(h, "createdAt", e.createdAt);
    out.push_back(std::move(e));
  });
  return ok ? out : std::vector<Entry>{};
}

// Entry order is kept; leader is left out when empty, the other fields are always written.
std::string Encode(const std::vector<Entry>& entries) {
  json::ArrayWriter hubs;
  for (const Entry& e : entries) {
    json::ObjectWriter o;
    o.Field("origin", e.origin).Field("pem", e.pem).FieldOmitEmpty("leader", e.leader).Field("createdAt", e.createdAt);
    hubs.Add(o);
  }
  return WriteEntries("hubs", hubs);
}

struct Block {
  std::string name;
  std::string der;
};

// Every PEM block of the text, in order.
std::vector<Block> Blocks(std::string_view pem) {
  std::vector<Block> out;
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  if (!bio) return out;
  // Ends at the first block PEM_read_bio cannot read, the end of the text included.
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) break;
    out.push_back(Block{name, std::string(reinterpret_cast<char*>(data), static_cast<size_t>(len))});
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  // Reaching the end leaves an error on OpenSSL's queue; it is cleared so later OpenSSL calls do
  // not see it.
  ERR_clear_error();
  return out;
}

std::string Sha256Hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  // An empty string stands for a failed digest; SHA-256 gives 32 bytes, so 64 lowercase hex
  // characters.
  if (EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr) != 1) return {};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < n; ++i) {
    // High nibble first: byte 0xa5 becomes "a5".
    out.push_back(kHex[md[i] >> 4]);
    out.push_back(kHex[md[i] & 15]);
  }
  return out;
}

base::Error OpenSSLFailure(std::string_view step) {
  // Drops OpenSSL's queued errors so they do not surface in later calls; the message names only
  // the step that failed.
  ERR_clear_error();
  return base::Errorf("make the device certificate: {}", step);
}

std::string MemText(BIO* b) {
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  return n > 0 ? std::string(data, static_cast<size_t>(n)) : std::string();
}

}  // namespace

base::Result<std::string> NewCertPEM() {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), &EVP_PKEY_free);
  if (!key) return OpenSSLFailure("key");
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), &X509_free);
  if (!cert) return OpenSSLFailure("certificate");
  X509_set_version(cert.get(), X509_VERSION_3);
  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) return OpenSSLFailure("serial");
  // With the top bit of the first big-endian byte clear, the serial stays positive as an ASN.1
  // INTEGER.
  serial[0] &= 0x7f;  // below 2^127
  std::unique_ptr<BIGNUM, decltype(&BN_free)> bn(BN_bin2bn(serial, sizeof serial, nullptr), &BN_free);
  if (!bn || !BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert.get()))) return OpenSSLFailure("serial");
  X509_NAME* name = X509_get_subject_name(cert.get());
  // The issuer is set to the subject, making the certificate self-signed.
  if (X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("zelk"), -1, -1, 0) !=
          1 ||
      X509_set_issuer_name(cert.get(), name) != 1) {
    return OpenSSLFailure("name");
  }
  // notBefore is set one day before the current time, notAfter kValidDays after it.
  if (!X509_gmtime_adj(X509_getm_notBefore(cert.get()), -kDay) ||
      !X509_gmtime_adj(X509_getm_notAfter(cert.get()), kValidDays * kDay)) {
    return OpenSSLFailure("validity");
  }
  if (X509_set_pubkey(cert.get(), key.get()) != 1 || X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) {
    return OpenSSLFailure("signature");
  }
  std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new(BIO_s_mem()), &BIO_free);
  // The text holds the certificate PEM first, then the unencrypted PKCS#8 key PEM; CertUsable and
  // Known find them again by these block names.
  if (!out || PEM_write_bio_X509(out.get(), cert.get()) != 1 ||
      PEM_write_bio_PKCS8PrivateKey(out.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return OpenSSLFailure("PEM");
  }
  return MemText(out.get());
}

bool CertUsable(std::string_view pem, const std::shared_ptr<loop::Clock>& clock) {
  std::unique_ptr<X509, decltype(&X509_free)> cert(nullptr, &X509_free);
  bool key = false;
  // A later block with the same name replaces the earlier one's result.
  for (const Block& b : Blocks(pem)) {
    const auto* p = reinterpret_cast<const unsigned char*>(b.der.data());
    if (b.name == "CERTIFICATE") {
      cert.reset(d2i_X509(nullptr, &p, static_cast<long>(b.der.size())));
    } else if (b.name == "PRIVATE KEY") {
      PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(b.der.size()));
      EVP_PKEY* k = info ? EVP_PKCS82PKEY(info) : nullptr;
      key = k != nullptr;
      EVP_PKEY_free(k);
      PKCS8_PRIV_KEY_INFO_free(info);
    }
  }
  ERR_clear_error();
  if (!cert || !key) return false;
  // Example: a notAfter 12 hours away lies before the horizon, so this returns false and Load
  // makes a new certificate.
  time_t horizon = std::chrono::system_clock::to_time_t(loop::Wall(clock)) + kDay;
  // Valid for more than another day: the end lies after the horizon.
  return X509_cmp_time(X509_get0_notAfter(cert.get()), &horizon) > 0;
}

base::Result<std::string> Certs::DefaultPath() {
  auto dir = dirs::ConfigDir();
  if (!dir.ok()) return dir.error();
  return *dir + "/tray-certs.json";
}

base::Result<std::shared_ptr<Certs>> Certs::OpenDefault(std::shared_ptr<loop::Clock> clock) {
  auto path = DefaultPath();
  if (!path.ok()) return path.error();
  return Open(*path, std::move(clock));
}

std::shared_ptr<Certs> Certs::Open(std::string path, std::shared_ptr<loop::Clock> clock) {
  return std::make_shared<Certs>(std::move(path), std::move(clock));
}

base::Result<Certs::Loaded> Certs::Load(std::string_view origin) {
  Loaded loaded;
  auto err = file_.Update([&](const std::string& text) -> base::Result<std::optional<std::string>> {
    std::vector<Entry> entries = Decode(text);
    // The first entry of the origin with a usable certificate wins; the file is then left
    // untouched.
    for (const Entry& e : entries) {
      if (e.origin == origin && CertUsable(e.pem, file_.clock())) {
        loaded = Loaded{e.pem, false};
        return std::optional<std::string>();
      }
    }
    auto pem = NewCertPEM();
    if (!pem.ok()) return pem.error();
    // The new entry goes first with an empty leader, and every other entry of this origin is
    // dropped, so a leader stored beside an expired certificate is lost.
    std::vector<Entry> next{Entry{std::string(origin), *pem, "", base::FormatRFC3339(loop::Wall(file_.clock()))}};
    for (auto& e : entries) {
      if (e.origin != origin) next.push_back(std::move(e));
    }
    loaded = Loaded{*pem, true};
    return std::optional<std::string>(Encode(next));
  });
  // loaded is only filled in when the callback ran and succeeded, so it is returned only when
  // Update reported no error.
  if (err) return err;
  return loaded;
}

std::string Certs::Leader(std::string_view origin) {
  // Takes the first matching entry; an unknown origin or unreadable file gives an empty name.
  for (const Entry& e : Decode(file_.Read())) {
    if (e.origin == origin) return e.leader;
  }
  return {};
}

base::Error Certs::SetLeader(std::string_view origin, std::string_view name) {
  return file_.Update([&](const std::string& text) -> base::Result<std::optional<std::string>> {
    std::vector<Entry> entries = Decode(text);
    // Only the first matching entry changes; an unknown origin writes nothing and adds no entry.
    for (Entry& e : entries) {
      if (e.origin != origin) continue;
      if (e.leader == name) return std::optional<std::string>();
      e.leader = std::string(name);
      return std::optional<std::string>(Encode(entries));
    }
    return std::optional<std::string>();
  });
}

base::Error Certs::Delete(std::string_view origin) {
  return file_.Update([&](const std::string& text) -> base::Result<std::optional<std::string>> {
    std::vector<Entry> entries = Decode(text);
    std::vector<Entry> rest;
    for (auto& e : entries) {
      if (e.origin != origin) rest.push_back(std::move(e));
    }
    // Nothing matched, so the file is left as it is.
    if (rest.size() == entries.size()) return std::optional<std::string>();
    return std::optional<std::string>(Encode(rest));
  });
}

std::vector<KnownHub> Certs::Known() {
  std::vector<KnownHub> out;
  for (const Entry& e : Decode(file_.Read())) {
    std::string fingerprint;
    auto blocks = Blocks(e.pem);
    // Hashes the DER bytes, not the PEM text; the fingerprint stays empty unless the first block
    // is a certificate.
    if (!blocks.empty() && blocks.front().name == "CERTIFICATE") fingerprint = Sha256Hex(blocks.front().der);
    out.push_back(KnownHub{e.origin, e.leader, fingerprint, e.createdAt});
  }
  return out;
}

}  // namespace zelk::signal::tray
