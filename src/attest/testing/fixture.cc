/*
 * Builds a self-contained signing world for tests. World makes fresh root, intermediate,
 * transparency-log and CT-log keys plus a root and an intermediate CA certificate, and takes each
 * log ID as the SHA-256 of its SubjectPublicKeyInfo. Keys::leaf issues a signing certificate
 * shaped by BundleOptions and embeds SCTs signed by the CT key over the body without them. Bundle
 * wraps such a certificate in a DSSE envelope, a signed entry timestamp, a Merkle inclusion proof
 * and a signed checkpoint. TrustedRootJSON publishes the matching keys and chain, and the corrupt
 * or odd options steer single parts into failure.
 */
#include "attest/testing/fixture.h"

#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fmt/format.h>

#include "attest/der.h"
#include "base/base64.h"
#include "json/writer.h"

namespace zelk::attest::testing {

namespace {

constexpr char kRekorURL[] = "https://rekor.test";
constexpr char kRekorHost[] = "rekor.test";
constexpr char kCTURL[] = "https://ctlog.test";

using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using CertPtr = std::unique_ptr<X509, decltype(&X509_free)>;

// Each call makes a fresh EC key on the named curve, so every World and every leaf has its own
// key.
KeyPtr newKey(const char* curve = "P-256") {
  return KeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", curve), &EVP_PKEY_free);
}

// Copies n bytes from an OpenSSL-allocated buffer when n is positive, and frees the buffer in
// every case.
std::string take(unsigned char* p, int n) {
  std::string out;
  if (n > 0) out.assign(reinterpret_cast<char*>(p), static_cast<size_t>(n));
  OPENSSL_free(p);
  return out;
}

std::string spkiDER(EVP_PKEY* k) {
  unsigned char* p = nullptr;
  int n = i2d_PUBKEY(k, &p);
  return take(p, n);
}

std::string certDER(X509* c) {
  unsigned char* p = nullptr;
  int n = i2d_X509(c, &p);
  return take(p, n);
}

std::string certPEM(X509* c) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, c);
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(b);
  return out;
}

std::string sha256(std::string_view d) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(d.data()), d.size(), md);
  return std::string(reinterpret_cast<char*>(md), sizeof md);
}

std::string hex(std::string_view b) {
  std::string out;
  for (unsigned char c : b) out += fmt::format("{:02x}", c);
  return out;
}

// The first EVP_DigestSign call has no output buffer and reports the largest signature size. The
// second writes the signature and sets its real length, which for DER ECDSA can be smaller, hence
// the second resize. A setup failure yields an empty string.
std::string sign(EVP_PKEY* key, const EVP_MD* md, std::string_view data) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  size_t n = 0;
  std::string sig;
  if (EVP_DigestSignInit(ctx, nullptr, md, nullptr, key) == 1 &&
      EVP_DigestSign(ctx, nullptr, &n, reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1) {
    sig.resize(n);
    EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &n,
                   reinterpret_cast<const unsigned char*>(data.data()), data.size());
    sig.resize(n);
  }
  EVP_MD_CTX_free(ctx);
  return sig;
}

// Appends the low n bytes of v big-endian, so v of 258 with n of 3 appends 00 01 02.
void putUint(std::string& out, std::uint64_t v, size_t n) {
  for (size_t i = n; i > 0; i--) out += static_cast<char>((v >> (8 * (i - 1))) & 0xff);
}

// The context names both issuer and subject, so values such as hash and keyid:always can read the
// needed keys.
void addConf(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// Adds a non-critical extension carrying exactly the given bytes, for OIDs with no OpenSSL config
// form.
void addRaw(X509* cert, const char* oid, std::string_view value) {
  ASN1_OBJECT* obj = OBJ_txt2obj(oid, 1);
  ASN1_OCTET_STRING* data = ASN1_OCTET_STRING_new();
  ASN1_OCTET_STRING_set(data, reinterpret_cast<const unsigned char*>(value.data()), static_cast<int>(value.size()));
  X509_EXTENSION* ext = X509_EXTENSION_create_by_OBJ(nullptr, obj, 0, data);
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
  ASN1_OCTET_STRING_free(data);
  ASN1_OBJECT_free(obj);
}

// Without an issuer the certificate names itself as issuer, and the caller passes its own key as
// issuerKey. The root allows one CA below it and the intermediate none.
CertPtr caCert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuerKey, long serial) {
  CertPtr c(X509_new(), &X509_free);
  X509_set_version(c.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c.get()), serial);
  ASN1_TIME_set(X509_getm_notBefore(c.get()), 1'577'836'800);  // 2020
  ASN1_TIME_set(X509_getm_notAfter(c.get()), 2'208'988'800);   // 2040
  X509_NAME* name = X509_get_subject_name(c.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("zelk test"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509_set_issuer_name(c.get(), issuer ? X509_get_subject_name(issuer) : name);
  X509_set_pubkey(c.get(), key);
  X509* iss = issuer ? issuer : c.get();
  addConf(c.get(), iss, NID_basic_constraints, issuer ? "critical,CA:TRUE,pathlen:0" : "critical,CA:TRUE,pathlen:1");
  addConf(c.get(), iss, NID_key_usage, "critical,keyCertSign,cRLSign");
  if (issuer) addConf(c.get(), iss, NID_ext_key_usage, "codeSigning");
  addConf(c.get(), iss, NID_subject_key_identifier, "hash");
  X509_sign(c.get(), issuerKey, EVP_sha256());
  return c;
}

// RFC 6962 Merkle tree hashes and audit paths over leaf hashes.
std::string node(std::string_view l, std::string_view r) {
  // Interior nodes hash a 0x01 byte followed by both children, while Bundle prefixes leaves with
  // 0x00, keeping the two kinds apart.
  std::string in(1, '\x01');
  in += l;
  in += r;
  return sha256(in);
}

// Returns the largest power of two below n for n of 2 or more. For 5, k goes 1, 2, 4 and stops
// because 8 is not below 5.
std::uint64_t split(std::uint64_t n) {
  std::uint64_t k = 1;
  while (k * 2 < n) k *= 2;
  return k;
}

// Leaves are already hashed, so a one-leaf range is its own hash; larger ranges split where split
// puts the boundary, as RFC 6962 does.
std::string treeHash(const std::vector<std::string>& leaves, std::uint64_t lo, std::uint64_t hi) {
  if (hi - lo == 1) return leaves[lo];
  std::uint64_t k = split(hi - lo);
  return node(treeHash(leaves, lo, lo + k), treeHash(leaves, lo + k, hi));
}

// m counts from lo. Siblings are appended after the recursion returns, so the path runs from the
// leaf upward. With 3 leaves and m of 0, k is 2 and then 1 inside the left half, giving leaf 1
// then leaf 2.
void auditPath(const std::vector<std::string>& leaves, std::uint64_t m, std::uint64_t lo, std::uint64_t hi,
               std::vector<std::string>& out) {
  if (hi - lo <= 1) return;
  std::uint64_t k = split(hi - lo);
  if (m < k) {
    auditPath(leaves, m, lo, lo + k, out);
    out.push_back(treeHash(leaves, lo + k, hi));
  } else {
    auditPath(leaves, m - k, lo + k, hi, out);
    out.push_back(treeHash(leaves, lo, lo + k));
  }
}

std::string q(std::string_view s) { return json::Quote(s, json::Html::kKeep); }
std::string b64(std::string_view s) { return base::Base64Encode(s); }

}  // namespace

struct World::Keys {
  KeyPtr root = newKey(), inter = newKey(), rekor = newKey(), ct = newKey();
  CertPtr rootCert{nullptr, &X509_free}, interCert{nullptr, &X509_free};
  // Each log ID is the SHA-256 of that log's DER SubjectPublicKeyInfo, the way RFC 6962 derives
  // log IDs.
  std::string rekorID, ctID;

  // A signing certificate as the bundle's, for `leafKey`.
  CertPtr leaf(const BundleOptions& o, EVP_PKEY* leafKey) const {
    CertPtr c(X509_new(), &X509_free);
    X509_set_version(c.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(c.get()), 0x5eed);
    // The leaf is valid for 600 seconds, starting 60 seconds before integratedTime; an
    // integratedTime of 1000 gives 940 to 1540.
    std::int64_t notBefore = o.integratedTime - 60;
    ASN1_TIME_set(X509_getm_notBefore(c.get()), static_cast<time_t>(notBefore));
    ASN1_TIME_set(X509_getm_notAfter(c.get()), static_cast<time_t>(notBefore + 600));
    X509_set_issuer_name(c.get(), X509_get_subject_name(interCert.get()));
    X509_set_pubkey(c.get(), leafKey);
    addConf(c.get(), interCert.get(), NID_key_usage, "critical,digitalSignature");
    if (o.codeSigning) addConf(c.get(), interCert.get(), NID_ext_key_usage, "codeSigning");
    // keyid:always reads the subject key identifier that caCert gave the intermediate.
    addConf(c.get(), interCert.get(), NID_authority_key_identifier, "keyid:always");
    GENERAL_NAMES* names = sk_GENERAL_NAME_new_null();
    std::vector<std::string> uris{o.san};
    uris.insert(uris.end(), o.extraURIs.begin(), o.extraURIs.end());
    for (const std::string& u : uris) {
      // Empty URIs are skipped, and when none are left no subject alternative name extension is
      // added.
      if (u.empty()) continue;
      GENERAL_NAME* n = GENERAL_NAME_new();
      ASN1_IA5STRING* s = ASN1_IA5STRING_new();
      ASN1_STRING_set(s, u.data(), static_cast<int>(u.size()));
      GENERAL_NAME_set0_value(n, GEN_URI, s);
      sk_GENERAL_NAME_push(names, n);
    }
    if (sk_GENERAL_NAME_num(names) > 0) X509_add1_ext_i2d(c.get(), NID_subject_alt_name, names, 1, X509V3_ADD_DEFAULT);
    GENERAL_NAMES_free(names);
    addRaw(c.get(), "1.3.6.1.4.1.57264.1.1", o.issuer);
    addRaw(c.get(), "1.3.6.1.4.1.57264.1.8", der::Encode(0x0c, o.issuer));
    if (o.buildConfig) addRaw(c.get(), "1.3.6.1.4.1.57264.1.18", der::Encode(0x0c, *o.buildConfig));
    // This first signing fills in the TBS signature algorithm, so the body encoded below for the
    // log matches the final certificate's body apart from the SCT extension.
    X509_sign(c.get(), inter.get(), EVP_sha256());

    // The log signs the body as it is without the timestamps themselves.
    unsigned char* p = nullptr;
    int tbsLength = i2d_re_X509_tbs(c.get(), &p);  // sets p: before take reads it
    std::string tbs = take(p, tbsLength);
    std::string issuerKeyHash = sha256(spkiDER(inter.get()));
    std::string entries;
    for (const SCTSpec& s : o.scts) {
      // Timestamp in milliseconds: a notBefore of 940 with a shiftMillis of 0 gives 940000.
      std::uint64_t ts = static_cast<std::uint64_t>(notBefore * 1000 + s.shiftMillis);
      std::string data;
      putUint(data, 0, 1);
      putUint(data, 0, 1);
      putUint(data, ts, 8);
      putUint(data, 1, 2);
      data += issuerKeyHash;
      putUint(data, tbs.size(), 3);
      data += tbs;
      putUint(data, s.extensions.size(), 2);
      data += s.extensions;
      std::string sig = sign(ct.get(), EVP_sha256(), data);
      // A well-formed signature over other bytes, so only verification fails.
      if (s.corruptSignature) sig = sign(ct.get(), EVP_sha256(), data + "x");
      // The serialized SCT holds version, log ID, timestamp, extensions, algorithm bytes and
      // signature, then any trailing bytes. It is framed by its own two-byte length.
      std::string e;
      putUint(e, s.version, 1);
      e += ctID;
      putUint(e, ts, 8);
      putUint(e, s.extensions.size(), 2);
      e += s.extensions;
      putUint(e, s.hashAlg, 1);
      putUint(e, s.sigAlg, 1);
      putUint(e, sig.size(), 2);
      e += sig;
      e += s.trailing;
      putUint(entries, e.size(), 2);
      entries += e;
    }
    std::string list;
    // sctListShort lowers the declared list length below the real one.
    putUint(list, entries.size() - static_cast<size_t>(o.sctListShort), 2);
    list += entries;
    // With no SCTs the extension is left out, and re-signing then covers whatever was added.
    if (!o.scts.empty()) addRaw(c.get(), "1.3.6.1.4.1.11129.2.4.2", der::Encode(0x04, list));
    X509_sign(c.get(), inter.get(), EVP_sha256());
    return c;
  }
};

// The root must exist before the intermediate, whose issuer name and signature come from it.
World::World() : k_(std::make_unique<Keys>()) {
  k_->rootCert = caCert(k_->root.get(), "zelk test fulcio", nullptr, k_->root.get(), 1);
  k_->interCert = caCert(k_->inter.get(), "zelk test fulcio intermediate", k_->rootCert.get(), k_->root.get(), 2);
  k_->rekorID = sha256(spkiDER(k_->rekor.get()));
  k_->ctID = sha256(spkiDER(k_->ct.get()));
}

World::~World() = default;

std::string World::TrustedRootJSON() const {
  // Each log entry carries the base64 DER public key and the base64 log ID, in the same shape for
  // the transparency log and the CT log.
  auto log = [](const char* url, EVP_PKEY* key, const std::string& id) {
    return fmt::format(
        R"({{"baseUrl":{},"hashAlgorithm":"SHA2_256","publicKey":{{"rawBytes":{},"keyDetails":"PKIX_ECDSA_P256_SHA_256","validFor":{{"start":"2021-01-01T00:00:00Z"}}}},"logId":{{"keyId":{}}}}})",
        q(url), q(b64(spkiDER(key))), q(b64(id)));
  };
  // The chain lists the intermediate before the root.
  return fmt::format(
      R"({{"mediaType":"application/vnd.dev.sigstore.trustedroot+json;version=0.1","tlogs":[{}],)"
      R"("certificateAuthorities":[{{"subject":{{"organization":"zelk test"}},"uri":"https://fulcio.test",)"
      R"("certChain":{{"certificates":[{{"rawBytes":{}}},{{"rawBytes":{}}}]}},"validFor":{{"start":"2021-01-01T00:00:00Z"}}}}],)"
      R"("ctlogs":[{}],"timestampAuthorities":[]}})",
      log(kRekorURL, k_->rekor.get(), k_->rekorID), q(b64(certDER(k_->interCert.get()))),
      q(b64(certDER(k_->rootCert.get()))), log(kCTURL, k_->ct.get(), k_->ctID));
}

std::pair<std::string, std::string> World::Certificate(const BundleOptions& o) const {
  // Uses a fresh leaf key per call, P-384 when requested, and returns the leaf and the
  // intermediate in DER.
  KeyPtr leafKey = newKey(o.p384 ? "P-384" : "P-256");
  CertPtr c = k_->leaf(o, leafKey.get());
  return {certDER(c.get()), certDER(k_->interCert.get())};
}

std::string World::CTLogPublicPEM() const {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_PUBKEY(b, k_->ct.get());
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(b);
  return out;
}

std::string World::Bundle(const std::string& digestHex, const BundleOptions& o) const {
  KeyPtr leafKey = newKey(o.p384 ? "P-384" : "P-256");
  CertPtr cert = k_->leaf(o, leafKey.get());
  std::string statement = fmt::format(
      R"({{"_type":{},"subject":[{{"name":"zelk","digest":{{"sha256":{}}}}}],"predicateType":{},"predicate":{{"buildDefinition":{{}}}}}})",
      q(o.statementType), q(digestHex), q(o.predicateType));
  // DSSE pre-authentication encoding, with the type and the payload each preceded by their byte
  // length; the envelope signature covers these bytes.
  std::string pae = fmt::format("DSSEv1 {} {} {} ", o.payloadType.size(), o.payloadType, statement.size()) + statement;
  std::string envSig = sign(leafKey.get(), o.p384 ? EVP_sha384() : EVP_sha256(), pae);

  // The log entry body records the hex SHA-256 of the statement, the envelope signature and the
  // leaf certificate as base64 PEM.
  std::string body = fmt::format(
      R"({{"apiVersion":"0.0.1","kind":"dsse","spec":{{"payloadHash":{{"algorithm":"sha256","value":{}}},"signatures":[{{"signature":{},"verifier":{}}}]}}}})",
      q(hex(sha256(statement))), q(b64(envSig)), q(b64(certPEM(cert.get()))));

  std::string setPayload = fmt::format(R"({{"body":{},"integratedTime":{},"logID":{},"logIndex":{}}})", q(b64(body)),
                                       o.integratedTime, q(hex(k_->rekorID)), o.logIndex);
  // corruptSET changes only the signed bytes, so the stored values no longer match the signature.
  std::string set = sign(k_->rekor.get(), EVP_sha256(), o.corruptSET ? setPayload + " " : setPayload);

  std::vector<std::string> leaves;
  // Each leaf is SHA-256 over a 0x00 byte and its entry. Only leafIndex holds the body, and the
  // others hash the text entry followed by their index.
  for (std::uint64_t i = 0; i < o.treeSize; i++) {
    leaves.push_back(sha256(std::string(1, '\0') + (i == o.leafIndex ? body : fmt::format("entry {}", i))));
  }
  std::string rootHash = treeHash(leaves, 0, o.treeSize);
  std::vector<std::string> path;
  auditPath(leaves, o.leafIndex, 0, o.treeSize, path);

  std::string origin = o.checkpointOrigin.empty() ? std::string(kRekorHost) + " - 1" : o.checkpointOrigin;
  std::string note = fmt::format("{}\n{}\n{}\n", origin, o.treeSize, b64(rootHash));
  std::string noteSig = sign(k_->rekor.get(), EVP_sha256(), o.corruptCheckpoint ? note + "x" : note);
  // The signature line carries the first four bytes of the log ID ahead of the signature,
  // base64-encoded together.
  std::string envelope =
      note + "\n" + "\xe2\x80\x94 " + kRekorHost + " " + b64(k_->rekorID.substr(0, 4) + noteSig) + "\n";

  std::string hashes;
  for (const std::string& h : path) hashes += (hashes.empty() ? "" : ",") + q(b64(h));
  std::string sigs = fmt::format(R"({{"sig":{},"keyid":""}})", q(b64(envSig)));
  if (o.extraEnvelopeSignature) sigs += "," + sigs;
  // 64-bit counts are written as quoted strings, as the protobuf JSON mapping does, while the
  // body, certificate and payload are base64.
  return fmt::format(
      R"({{"mediaType":"application/vnd.dev.sigstore.bundle.v0.3+json","verificationMaterial":{{"tlogEntries":[{{)"
      R"("logIndex":{},"logId":{{"keyId":{}}},"kindVersion":{{"kind":"dsse","version":"0.0.1"}},"integratedTime":{},)"
      R"("inclusionPromise":{{"signedEntryTimestamp":{}}},"inclusionProof":{{"logIndex":{},"rootHash":{},"treeSize":{},)"
      R"("hashes":[{}],"checkpoint":{{"envelope":{}}}}},"canonicalizedBody":{}}}],"certificate":{{"rawBytes":{}}}}},)"
      R"("dsseEnvelope":{{"payload":{},"payloadType":{},"signatures":[{}]}}}})",
      q(std::to_string(o.logIndex)), q(b64(k_->rekorID)), q(std::to_string(o.integratedTime)), q(b64(set)),
      q(std::to_string(o.leafIndex)), q(b64(rootHash)), q(std::to_string(o.treeSize)), hashes, q(envelope),
      q(b64(body)), q(b64(certDER(cert.get()))), q(b64(statement)), q(o.payloadType), sigs);
}

// Each bundle is already JSON and is inserted as an attestations entry without re-quoting.
std::string World::AttestationList(const std::vector<std::string>& bundles) {
  std::string items;
  for (const std::string& b : bundles) items += (items.empty() ? "" : ",") + fmt::format(R"({{"bundle":{}}})", b);
  return fmt::format(R"({{"attestations":[{}]}})", items);
}

std::string Sha256Hex(std::string_view data) { return hex(sha256(data)); }

std::string WorkflowURI(const std::string& repo, const std::string& workflow, const std::string& ref) {
  return fmt::format("https://github.com/{}/.github/workflows/{}@{}", repo, workflow, ref);
}

}  // namespace zelk::attest::testing
