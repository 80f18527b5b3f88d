/*
 * Verifies the certificate-transparency timestamps embedded in a signing certificate. ParseSCTs
 * decodes the SCT list extension and PrecertTBS rebuilds the TBSCertificate without that
 * extension. CheckSCT joins both with a SHA-256 of the issuer's SubjectPublicKeyInfo into the RFC
 * 6962 signed structure and tries it against each matching trusted log. DER elements are read
 * through the der helpers. The list's length-prefixed fields go through Cursor, which fails rather
 * than read past its input.
 */
#include "attest/sct.h"

#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <memory>
#include <optional>

#include "attest/der.h"
#include "attest/error.h"
#include "attest/signature.h"

namespace zelk::attest {

namespace {

constexpr char kSCTListOID[] = "1.3.6.1.4.1.11129.2.4.2";
// Nanoseconds since the epoch fit a 64-bit count until the year 2262.
constexpr std::uint64_t kMaxMillis = 9'000'000'000'000'000'000ull / 1'000'000;

const ASN1_OBJECT* sctListObject() {
  // With 1, OBJ_txt2obj takes only the dotted numeric form; the object is made on first use and
  // kept for the life of the process.
  static const ASN1_OBJECT* obj = OBJ_txt2obj(kSCTListOID, 1);
  return obj;
}

// The DER encoding of the SCT list OID's content octets.
const std::string& sctListOIDContent() {
  static const std::string content = [] {
    const ASN1_OBJECT* obj = sctListObject();
    return std::string(reinterpret_cast<const char*>(OBJ_get0_data(obj)), OBJ_length(obj));
  }();
  return content;
}

// Reads big-endian numbers and length-prefixed fields, never past its input.
class Cursor {
 public:
  explicit Cursor(std::string_view in) : in_(in) {}
  // Big-endian, so bytes 01 02 with n of 2 give 258. Callers pass n of 1, 2 or 8, and on short
  // input nothing is consumed.
  bool Uint(size_t n, std::uint64_t& out) {
    if (in_.size() < n) return false;
    out = 0;
    for (size_t i = 0; i < n; i++) out = (out << 8) | static_cast<std::uint8_t>(in_[i]);
    in_.remove_prefix(n);
    return true;
  }
  bool Bytes(size_t n, std::string_view& out) {
    if (in_.size() < n) return false;
    out = in_.substr(0, n);
    in_.remove_prefix(n);
    return true;
  }
  // Two length bytes allow at most 65535. If the body is short, the length bytes stay consumed and
  // the call fails.
  bool Prefixed(size_t lenBytes, std::string_view& out) {
    std::uint64_t n = 0;
    return Uint(lenBytes, n) && Bytes(static_cast<size_t>(n), out);
  }
  bool Empty() const { return in_.empty(); }

 private:
  std::string_view in_;
};

std::string certDER(X509* cert) {
  unsigned char* p = nullptr;
  int n = i2d_X509(cert, &p);
  if (n <= 0) return {};
  std::string out(reinterpret_cast<char*>(p), static_cast<size_t>(n));
  OPENSSL_free(p);
  return out;
}

// The certificate's TBSCertificate as it was signed, byte for byte.
std::optional<std::string_view> rawTBS(std::string_view certificate) {
  auto outer = der::One(certificate);
  if (!outer || outer->tag != 0x30) return std::nullopt;
  std::string_view in = outer->content;
  // whole keeps the TBSCertificate's own tag and length, so these bytes are exactly the ones the
  // issuer signed.
  auto tbs = der::Next(in);
  if (!tbs) return std::nullopt;
  return tbs->whole;
}

// The certificate's SubjectPublicKeyInfo as it was signed.
std::optional<std::string_view> rawSPKI(std::string_view certificate) {
  auto tbs = rawTBS(certificate);
  if (!tbs) return std::nullopt;
  auto seq = der::One(*tbs);
  if (!seq) return std::nullopt;
  std::string_view in = seq->content;
  auto el = der::Next(in);
  // Stepping over an optional [0] version leaves the serial in el either way, so five more steps
  // land on the SubjectPublicKeyInfo.
  if (el && el->tag == 0xa0) el = der::Next(in);  // the version
  // serial, signature, issuer, validity, subject, then the key
  for (int i = 0; i < 5 && el; i++) el = der::Next(in);
  if (!el || el->tag != 0x30) return std::nullopt;
  return el->whole;
}

std::string sha256(std::string_view data) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  return std::string(reinterpret_cast<char*>(md), sizeof md);
}

void putUint(std::string& out, std::uint64_t v, size_t n) {
  for (size_t i = n; i > 0; i--) out += static_cast<char>((v >> (8 * (i - 1))) & 0xff);
}

}  // namespace

base::Result<std::vector<SCT>> ParseSCTs(X509* cert) {
  std::optional<std::string> list;
  // A later SCT list extension replaces an earlier one, and a value that is not a DER OCTET STRING
  // fails at once.
  for (int i = 0; i < X509_get_ext_count(cert); i++) {
    X509_EXTENSION* ext = X509_get_ext(cert, i);
    if (OBJ_cmp(X509_EXTENSION_get_object(ext), sctListObject()) != 0) continue;
    const ASN1_OCTET_STRING* value = X509_EXTENSION_get_data(ext);
    std::string_view raw(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)),
                         static_cast<size_t>(ASN1_STRING_length(value)));
    auto inner = der::One(raw);
    if (!inner || inner->tag != 0x04) return Fail("sct", "the SCT list doesn't parse");
    list = std::string(inner->content);
  }
  if (!list) return Fail("sct", "no embedded SCT");

  Cursor outer(*list);
  std::string_view entries;
  // The list's length must cover the remaining bytes exactly, so a prefix one short leaves a byte
  // over and fails.
  if (!outer.Prefixed(2, entries) || !outer.Empty()) return Fail("sct", "the SCT list doesn't parse");
  std::vector<SCT> out;
  Cursor c(entries);
  while (!c.Empty()) {
    std::string_view entry;
    if (!c.Prefixed(2, entry)) return Fail("sct", "an SCT doesn't parse");
    Cursor e(entry);
    std::uint64_t version = 0, hash = 0, sig = 0;
    SCT s;
    std::string_view logID, exts, signature;
    if (!e.Uint(1, version)) return Fail("sct", "an SCT doesn't parse");
    // The entry was already cut out by its own length prefix, so it can be skipped whole; a list
    // of only other versions gives an empty vector.
    if (version != 0) continue;  // not SCT v1
    // Field order: 32-byte log ID, 8-byte timestamp, extensions with a two-byte length, hash and
    // signature algorithm bytes, then the signature with a two-byte length. No byte may follow the
    // signature.
    if (!e.Bytes(32, logID) || !e.Uint(8, s.timestamp) || !e.Prefixed(2, exts) || !e.Uint(1, hash) || !e.Uint(1, sig) ||
        !e.Prefixed(2, signature) || !e.Empty()) {
      return Fail("sct", "an SCT doesn't parse");
    }
    s.logID = std::string(logID);
    s.extensions = std::string(exts);
    s.hashAlg = static_cast<std::uint8_t>(hash);
    s.sigAlg = static_cast<std::uint8_t>(sig);
    s.signature = std::string(signature);
    out.push_back(std::move(s));
  }
  return out;
}

base::Result<std::string> PrecertTBS(X509* cert) {
  std::string whole = certDER(cert);
  auto tbs = rawTBS(whole);
  auto seq = tbs ? der::One(*tbs) : std::nullopt;
  if (!seq || seq->tag != 0x30) return Fail("sct", "the certificate body doesn't parse");
  std::string body;
  bool sawSCT = false;
  std::string_view rest = seq->content;
  while (!rest.empty()) {
    auto el = der::Next(rest);
    if (!el) return Fail("sct", "the certificate body doesn't parse");
    if (el->tag != 0xa3) {
      body += el->whole;
      continue;
    }
    auto exts = der::One(el->content);
    if (!exts) return Fail("sct", "the certificate extensions don't parse");
    std::string kept;
    std::string_view list = exts->content;
    while (!list.empty()) {
      auto ext = der::Next(list);
      if (!ext) return Fail("sct", "an extension doesn't parse");
      std::string_view inner = ext->content;
      // Each Extension is a SEQUENCE led by its OID. Matching on content octets drops every SCT
      // list extension, however many there are.
      auto oid = der::Next(inner);
      if (oid && oid->tag == 0x06 && oid->content == sctListOIDContent()) {
        sawSCT = true;
        continue;
      }
      kept += ext->whole;
    }
    // Removing an extension changes the enclosing lengths, so [3], its SEQUENCE and the outer
    // SEQUENCE are re-encoded rather than copied.
    body += der::Encode(0xa3, der::Encode(0x30, kept));
  }
  if (!sawSCT) return Fail("sct", "no embedded SCT");
  return der::Encode(0x30, body);
}

base::Error CheckSCT(X509* leaf, X509* issuer, const TrustedRoot& root) {
  auto scts = ParseSCTs(leaf);
  if (!scts.ok()) return scts.error();
  auto tbs = PrecertTBS(leaf);
  if (!tbs.ok()) return tbs.error();
  std::string issuerDER = certDER(issuer);
  auto spki = rawSPKI(issuerDER);
  // If the issuer's SPKI is not found, an empty view is hashed and verification goes on with that
  // hash.
  std::string issuerKeyHash = sha256(spki ? *spki : std::string_view());
  for (const SCT& s : *scts) {
    // In the TLS algorithm registries 4 is SHA-256 and 3 is ECDSA; any other SCT is passed over,
    // not failed.
    if (s.hashAlg != 4 || s.sigAlg != 3) continue;
    // Beyond what the clock can hold (the year 2262): no window covers it.
    if (s.timestamp > kMaxMillis) continue;
    Time t{std::chrono::milliseconds(static_cast<std::int64_t>(s.timestamp))};
    for (const Log& log : root.ctlogs) {
      // Every log whose key ID matches and whose window covers the time is tried, so logs sharing
      // an ID are all checked.
      if (log.keyID != s.logID || !log.valid.Covers(t)) continue;
      // The RFC 6962 precertificate entry as the log signed it. The TBS goes under a three-byte
      // length and the extensions under a two-byte one, the same bytes the fixture builds.
      std::string signed_;
      putUint(signed_, 0, 1);  // version v1
      putUint(signed_, 0, 1);  // certificate timestamp
      putUint(signed_, s.timestamp, 8);
      putUint(signed_, 1, 2);  // precertificate entry
      signed_ += issuerKeyHash;
      putUint(signed_, tbs->size(), 3);
      signed_ += *tbs;
      putUint(signed_, s.extensions.size(), 2);
      signed_ += s.extensions;
      if (VerifyECDSA(log.key.get(), EVP_sha256(), signed_, s.signature)) return {};
    }
  }
  return Fail("sct", "no embedded SCT verifies with a trusted certificate transparency log");
}

}  // namespace zelk::attest
