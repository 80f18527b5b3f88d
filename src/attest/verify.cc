/*
 * Verifies a v0.3 Sigstore bundle as proof that a file with a given SHA-256 was built by an
 * accepted workflow identity. Verify parses the bundle into plain structs and then checks, in this
 * order: the in-toto statement and its subject, the certificate's DER, the DSSE signature, the
 * chain at the entry's integrated time, the embedded SCTs, the certificate's identity, the log
 * entry body against the envelope, the signed entry timestamp, the inclusion proof and the signed
 * checkpoint. The first check that fails gives the error returned, and an empty base::Error means
 * the bundle passed.
 */
#include "attest/verify.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <re2/re2.h>

#include <bit>
#include <charconv>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "attest/der.h"
#include "attest/error.h"
#include "attest/reader.h"
#include "attest/sct.h"
#include "attest/signature.h"
#include "base/base64.h"
#include "base/text.h"
#include "json/parse.h"
#include "url/url.h"

namespace zelk::attest {

namespace {

// This and the next line are the two accepted spellings of the v0.3 bundle media type.
constexpr std::string_view kBundleV03 = "application/vnd.dev.sigstore.bundle.v0.3+json";
constexpr std::string_view kBundleV03Old = "application/vnd.dev.sigstore.bundle+json;version=0.3";
constexpr std::string_view kInToto = "application/vnd.in-toto+json";
constexpr std::string_view kStatementV1 = "https://in-toto.io/Statement/v1";
constexpr std::string_view kStatementV01 = "https://in-toto.io/Statement/v0.1";
constexpr std::string_view kSLSAProvenanceV1 = "https://slsa.dev/provenance/v1";
// checkIdentity reads this one as a DER string and falls back to the legacy extension's raw bytes.
constexpr char kIssuerOID[] = "1.3.6.1.4.1.57264.1.8";
constexpr char kLegacyIssuerOID[] = "1.3.6.1.4.1.57264.1.1";
constexpr char kBuildConfigOID[] = "1.3.6.1.4.1.57264.1.18";
constexpr std::string_view kEmDashSpace = "\xe2\x80\x94 ";

// Numbers stay the JSON strings they arrived as: checkInclusion parses them, and checkCheckpoint
// compares treeSize as text.
struct Proof {
  std::string logIndex, treeSize;
  std::string rootHash;
  std::vector<std::string> hashes;
  std::string checkpoint;
};

// One tlog entry with its byte fields already decoded; integratedTime and logIndex stay text until
// they are used.
struct Entry {
  std::string logIndex;
  std::string logID;
  std::string kind, version;
  std::string integratedTime;
  std::optional<std::string> set;  // none without an inclusion promise
  std::optional<Proof> proof;
  std::string body;
};

// The two flags record presence apart from content, because an empty payload or certificate still
// counts as present.
struct Bundle {
  std::string mediaType;
  bool hasEnvelope = false, hasCertificate = false;
  std::string payload, payloadType;
  std::vector<std::string> signatures;
  std::string certificate;
  std::vector<Entry> entries;
};

// Returns nullopt on any JSON or reader error; only the shape is checked here, and Verify judges
// every value.
std::optional<Bundle> parseBundle(std::string_view text) {
  auto doc = json::Parse(std::string(text));
  if (!doc.ok() || !doc->root().IsObject()) return std::nullopt;
  const json::Value& root = doc->root();
  Reader r;
  Bundle b;
  b.mediaType = r.String(root, "mediaType");
  if (const json::Value* vm = r.Object(root, "verificationMaterial")) {
    if (const json::Value* cert = r.Object(*vm, "certificate")) {
      b.hasCertificate = true;
      b.certificate = r.Bytes(*cert, "rawBytes");
    }
    if (const json::Value* list = r.Array(*vm, "tlogEntries")) {
      for (const json::Value& item : list->Items()) {
        const json::Value* e = r.Item(item, "tlogEntries");
        // A bad item stops the loop, and the r.ok() check at the end then rejects the bundle.
        if (!e) break;
        Entry en;
        en.logIndex = r.String(*e, "logIndex");
        if (const json::Value* id = r.Object(*e, "logId")) en.logID = r.Bytes(*id, "keyId");
        if (const json::Value* kv = r.Object(*e, "kindVersion")) {
          en.kind = r.String(*kv, "kind");
          en.version = r.String(*kv, "version");
        }
        en.integratedTime = r.String(*e, "integratedTime");
        if (const json::Value* p = r.Object(*e, "inclusionPromise")) en.set = r.Bytes(*p, "signedEntryTimestamp");
        if (const json::Value* p = r.Object(*e, "inclusionProof")) {
          Proof pr;
          pr.logIndex = r.String(*p, "logIndex");
          pr.treeSize = r.String(*p, "treeSize");
          pr.rootHash = r.Bytes(*p, "rootHash");
          if (const json::Value* hs = r.Array(*p, "hashes")) {
            for (const json::Value& h : hs->Items()) {
              // Proof hashes are decoded here rather than through the reader, so a hash that isn't
              // a string or isn't base64 rejects the bundle at once.
              if (!h.IsString()) return std::nullopt;
              auto d = base::Base64Decode(h.GetString());
              if (!d.ok()) return std::nullopt;
              pr.hashes.push_back(*d);
            }
          }
          // The checkpoint text is kept as it is; an absent one stays empty, and checkCheckpoint
          // refuses it because it has no blank line.
          if (const json::Value* cp = r.Object(*p, "checkpoint")) pr.checkpoint = r.String(*cp, "envelope");
          en.proof = std::move(pr);
        }
        en.body = r.Bytes(*e, "canonicalizedBody");
        b.entries.push_back(std::move(en));
      }
    }
  }
  if (const json::Value* env = r.Object(root, "dsseEnvelope")) {
    b.hasEnvelope = true;
    b.payload = r.Bytes(*env, "payload");
    b.payloadType = r.String(*env, "payloadType");
    if (const json::Value* sigs = r.Array(*env, "signatures")) {
      for (const json::Value& item : sigs->Items()) {
        const json::Value* s = r.Item(item, "signatures");
        if (!s) break;
        b.signatures.push_back(r.Bytes(*s, "sig"));
      }
    }
  }
  if (!r.ok()) return std::nullopt;
  return b;
}

std::string lower(std::string_view s) { return base::AsciiLower(s); }

// Two lower-case digits per byte, so a 32-byte digest gives 64 characters.
std::string hex(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) out += fmt::format("{:02x}", c);
  return out;
}

std::string sha256(std::string_view data) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  return std::string(reinterpret_cast<char*>(md), sizeof md);
}

// The whole of s must be a base-10 number, with one leading '+' allowed; empty text, a lone '+',
// spaces, trailing characters or values out of range give nullopt. Negative values pass for a
// signed T, so callers check the sign.
template <class T>
std::optional<T> decimal(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  T v{};
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// ---- predicate and subject ----

base::Error checkStatement(const Bundle& b, std::string_view digestHex) {
  // The DSSE payload type is checked before the payload is parsed at all.
  if (b.payloadType != kInToto)
    return Fail("predicate", fmt::format("payload type {} isn't in-toto", base::Quote(b.payloadType)));
  auto doc = json::Parse(b.payload);
  if (!doc.ok() || !doc->root().IsObject()) return Fail("predicate", "the in-toto statement doesn't parse");
  const json::Value& st = doc->root();
  Reader r;
  std::string type = r.String(st, "_type");
  std::string predicate = r.String(st, "predicateType");
  std::vector<std::string> digests;
  if (const json::Value* subjects = r.Array(st, "subject")) {
    for (const json::Value& item : subjects->Items()) {
      const json::Value* s = r.Item(item, "subject");
      if (!s) break;
      if (const json::Value* d = r.Object(*s, "digest")) {
        for (const json::Member& m : d->Members()) {
          // Every member of a digest object must be a string, even those other than sha256.
          if (!m.value.IsString()) return Fail("predicate", "the in-toto statement doesn't parse");
        }
        // Only sha256 digests are collected; other algorithms are ignored.
        if (const json::Value* h = d->Find("sha256")) digests.push_back(h->GetString());
      }
    }
  }
  if (!r.ok()) return Fail("predicate", "the in-toto statement doesn't parse");
  if (type != kStatementV1 && type != kStatementV01)
    return Fail("predicate", fmt::format("statement type {}", base::Quote(type)));
  if (predicate != kSLSAProvenanceV1) {
    return Fail("predicate", fmt::format("predicate type {} isn't SLSA provenance v1", base::Quote(predicate)));
  }
  // Both sides are lower-cased, so an upper-case hex digest still matches, and an empty digestHex
  // never matches.
  std::string want = lower(digestHex);
  for (const std::string& d : digests) {
    if (!want.empty() && lower(d) == want) return {};
  }
  return Fail("subject", "no subject has the file's SHA-256");
}

// ---- dsse ----

std::string pae(std::string_view type, std::string_view payload) {
  // This is DSSE's pre-authentication encoding, with byte lengths written in decimal. Example:
  // type "t" and payload "ab" give "DSSEv1 1 t 2 ab".
  return fmt::format("DSSEv1 {} {} {} ", type.size(), type, payload.size()) + std::string(payload);
}

base::Error verifySignature(X509* cert, const Bundle& b) {
  // An extra envelope signature fails the bundle even when one of them verifies.
  if (b.signatures.size() != 1)
    return Fail("dsse", fmt::format("needs exactly one signature, has {}", b.signatures.size()));
  EVP_PKEY* key = X509_get0_pubkey(cert);
  const EVP_MD* md = nullptr;
  // The digest follows the key's curve: SHA-256 for P-256 and SHA-384 for P-384. A key that isn't
  // EC, or a curve that is neither of these, leaves md null and fails.
  if (key && EVP_PKEY_base_id(key) == EVP_PKEY_EC) {
    char curve[64] = {};
    size_t n = 0;
    if (EVP_PKEY_get_utf8_string_param(key, "group", curve, sizeof curve, &n) == 1) {
      std::string_view c(curve, n);
      if (c == "prime256v1" || c == "P-256") md = EVP_sha256();
      if (c == "secp384r1" || c == "P-384") md = EVP_sha384();
    }
  }
  if (!md || !VerifyECDSA(key, md, pae(b.payloadType, b.payload), b.signatures[0])) {
    return Fail("dsse", "the signature doesn't verify with the certificate's key");
  }
  return {};
}

// ---- certificate chain ----

using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;

// Also true for anyExtendedKeyUsage; a certificate without the extension, or with one that doesn't
// decode, gives false.
bool hasEKU(X509* cert, int nid) {
  auto* eku = static_cast<EXTENDED_KEY_USAGE*>(X509_get_ext_d2i(cert, NID_ext_key_usage, nullptr, nullptr));
  if (!eku) return false;
  bool found = false;
  for (int i = 0; i < sk_ASN1_OBJECT_num(eku); i++) {
    int n = OBJ_obj2nid(sk_ASN1_OBJECT_value(eku, i));
    if (n == nid || n == NID_anyExtendedKeyUsage) found = true;
  }
  EXTENDED_KEY_USAGE_free(eku);
  return found;
}

// OpenSSL 3.0 has no code-signing purpose: the signing certificate must name
// code signing, and each certificate above it that limits its uses must
// allow it.
bool codeSigningChain(STACK_OF(X509) * chain) {
  int n = sk_X509_num(chain);
  if (n < 1 || !hasEKU(sk_X509_value(chain, 0), NID_code_sign)) return false;
  for (int i = 1; i < n; i++) {
    X509* c = sk_X509_value(chain, i);
    // A certificate without the extension passes, while one that has it must list code signing or
    // any usage.
    if (X509_get_ext_by_NID(c, NID_ext_key_usage, -1) >= 0 && !hasEKU(c, NID_code_sign)) return false;
  }
  return true;
}

// The certificate that issued `leaf`, from the first authority whose window
// holds `t` and that verifies it as a code-signing certificate at `t`.
std::optional<X509Ptr> checkChain(X509* leaf, const TrustedRoot& root, Time t) {
  // Whole seconds are enough, because integrated times are whole seconds.
  time_t at = std::chrono::system_clock::to_time_t(t);
  for (const Authority& a : root.authorities) {
    // Authorities whose window misses t are skipped before any store is built.
    if (!a.valid.Covers(t)) continue;
    // A new store for each authority, so a chain can only end at that authority's own root.
    std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(), &X509_STORE_free);
    std::unique_ptr<STACK_OF(X509), void (*)(STACK_OF(X509)*)> untrusted(sk_X509_new_null(),
                                                                         [](STACK_OF(X509) * s) { sk_X509_free(s); });
    std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> ctx(X509_STORE_CTX_new(), &X509_STORE_CTX_free);
    // A setup failure only skips this authority; if none succeeds, the result is nullopt.
    if (!store || !untrusted || !ctx || X509_STORE_add_cert(store.get(), a.root.get()) != 1) continue;
    // The stack only borrows these certificates: its deleter frees the stack, and the Authority's
    // shared_ptrs own the certificates.
    for (const auto& i : a.intermediates) sk_X509_push(untrusted.get(), i.get());
    if (X509_STORE_CTX_init(ctx.get(), store.get(), leaf, untrusted.get()) != 1) continue;
    X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
    // Every certificate's validity is judged at the integrated time rather than now, so a
    // short-lived leaf still verifies after it has expired.
    X509_VERIFY_PARAM_set_time(param, at);
    // The authority's last certificate is the anchor, whether or not it is
    // self-signed.
    X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_PARTIAL_CHAIN);
    if (X509_verify_cert(ctx.get()) != 1) continue;
    STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(ctx.get());
    // The issuer returned below is the chain's second element, so a chain of one certificate is
    // skipped.
    if (sk_X509_num(chain) < 2 || !codeSigningChain(chain)) continue;
    X509* issuer = sk_X509_value(chain, 1);
    // The chain belongs to ctx, which is freed on return, so the issuer takes its own reference.
    X509_up_ref(issuer);
    return X509Ptr(issuer, &X509_free);
  }
  return std::nullopt;
}

// ---- identity ----

std::string pipelineURI() {
  // The pipeline workflow's URI without an @ref; checkIdentity matches the ref separately against
  // kPipelineRefPattern.
  return fmt::format("{}/{}/.github/workflows/{}", kWebOrigin, kPipelineRepo, kPipelineWorkflow);
}

std::string workflowURI(std::string_view repo, std::string_view workflow, std::string_view ref) {
  return fmt::format("{}/{}/.github/workflows/{}@{}", kWebOrigin, repo, workflow, ref);
}

// The value of the last extension of `cert` with the dotted `oid`.
std::optional<std::string> extensionValue(X509* cert, const char* oid) {
  std::unique_ptr<ASN1_OBJECT, decltype(&ASN1_OBJECT_free)> obj(OBJ_txt2obj(oid, 1), &ASN1_OBJECT_free);
  std::optional<std::string> out;
  for (int i = 0; i < X509_get_ext_count(cert); i++) {
    X509_EXTENSION* ext = X509_get_ext(cert, i);
    if (OBJ_cmp(X509_EXTENSION_get_object(ext), obj.get()) != 0) continue;
    const ASN1_OCTET_STRING* v = X509_EXTENSION_get_data(ext);
    // These are the extension's raw content bytes, so for extensions that wrap a DER string the
    // caller still decodes them with der::String.
    out = std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(v)),
                      static_cast<size_t>(ASN1_STRING_length(v)));
  }
  return out;
}

// The newer issuer extension counts only if its content decodes as a DER string; otherwise the
// legacy extension's raw bytes are used. Example: a newer extension with bytes that don't decode,
// next to a legacy one holding the accepted issuer, still passes.
base::Error checkIdentity(X509* cert, const Identity& id) {
  std::string issuer;
  auto v8 = extensionValue(cert, kIssuerOID);
  auto s8 = v8 ? der::String(*v8) : std::nullopt;
  if (s8) {
    issuer = *s8;
  } else if (auto v1 = extensionValue(cert, kLegacyIssuerOID)) {
    issuer = *v1;
  }
  if (issuer != kAcceptedIssuer)
    return Fail("identity", fmt::format("issuer {}, want {}", base::Quote(issuer), kAcceptedIssuer));

  // Only URI, e-mail, DNS and IP names are counted, and other name types are ignored. Exactly one
  // URI and none of the others is required, and signer ends up as that URI.
  int uris = 0, others = 0;
  std::string signer;
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; names && i < sk_GENERAL_NAME_num(names); i++) {
    const GENERAL_NAME* n = sk_GENERAL_NAME_value(names, i);
    if (n->type == GEN_URI) {
      uris++;
      signer.assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(n->d.uniformResourceIdentifier)),
                    static_cast<size_t>(ASN1_STRING_length(n->d.uniformResourceIdentifier)));
    } else if (n->type == GEN_EMAIL || n->type == GEN_DNS || n->type == GEN_IPADD) {
      others++;
    }
  }
  GENERAL_NAMES_free(names);
  if (uris != 1 || others != 0)
    return Fail("identity", "the certificate needs exactly one URI subject alternative name");

  // An exact match with any of the identity's workflow URIs at its ref is accepted.
  for (const std::string& san : id.SANs()) {
    if (signer == san) return {};
  }
  // Otherwise a pipeline identity accepts the shared pipeline workflow, split off at the first
  // '@', at any ref that fully matches kPipelineRefPattern, but only when the build-config
  // extension names this identity's build-config workflow at its ref.
  if (id.Pipeline) {
    if (size_t at = signer.find('@'); at != std::string::npos) {
      // Compiled once and kept for the life of the process.
      static const RE2* ref = new RE2(std::string(kPipelineRefPattern));
      if (signer.substr(0, at) == pipelineURI() && RE2::FullMatch(signer.substr(at + 1), *ref)) {
        std::string built;
        // A missing or undecodable extension compares as empty and fails.
        if (auto v = extensionValue(cert, kBuildConfigOID)) built = der::String(*v).value_or("");
        if (built == id.BuildConfig()) return {};
        return Fail("identity", fmt::format("built by {}, want {}", base::Quote(built), id.BuildConfig()));
      }
    }
  }
  // A signer of the pipeline form with the wrong build config has already returned above with its
  // own message; every other mismatch ends here.
  return Fail("identity", fmt::format("signed by {}, want {}", signer, id.String()));
}

// ---- transparency log entry ----

std::string pemToDER(std::string_view pem) {
  // Reads only the first PEM block and returns its DER bytes whatever the block's label says; PEM
  // that can't be read gives empty text.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  std::string out;
  if (bio && PEM_read_bio(bio.get(), &name, &header, &data, &len) == 1) {
    out.assign(reinterpret_cast<char*>(data), static_cast<size_t>(len));
  }
  // OPENSSL_free accepts null, so these also run after a failed read.
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  return out;
}

base::Error checkBody(const Entry& e, const Bundle& b) {
  // Only dsse 0.0.1 entries are accepted, both in kindVersion and again in the body.
  if (e.kind != "dsse" || e.version != "0.0.1") {
    return Fail("tlog", fmt::format("entry kind {} {} isn't dsse 0.0.1", e.kind, e.version));
  }
  auto doc = json::Parse(e.body);
  Reader r;
  std::string apiVersion, kind, hashAlg, hashValue;
  std::vector<std::pair<std::string, std::string>> sigs;  // signature text, verifier bytes
  if (doc.ok() && doc->root().IsObject()) {
    apiVersion = r.String(doc->root(), "apiVersion");
    kind = r.String(doc->root(), "kind");
    if (const json::Value* spec = r.Object(doc->root(), "spec")) {
      if (const json::Value* ph = r.Object(*spec, "payloadHash")) {
        hashAlg = r.String(*ph, "algorithm");
        hashValue = r.String(*ph, "value");
      }
      if (const json::Value* list = r.Array(*spec, "signatures")) {
        for (const json::Value& item : list->Items()) {
          const json::Value* s = r.Item(item, "signatures");
          if (!s) break;
          sigs.emplace_back(r.String(*s, "signature"), r.Bytes(*s, "verifier"));
        }
      }
    }
  }
  // A parse or reader failure and any other apiVersion or kind all give the same refusal.
  if (!doc.ok() || !doc->root().IsObject() || !r.ok() || apiVersion != "0.0.1" || kind != "dsse") {
    return Fail("tlog", "the entry body isn't a dsse 0.0.1 entry");
  }
  // The body's payload hash must be the lower-case hex SHA-256 of the decoded DSSE payload, so an
  // upper-case value fails.
  if (hashAlg != "sha256" || hashValue != hex(sha256(b.payload))) {
    return Fail("tlog", "the entry's payload hash isn't the envelope's");
  }
  // The body holds the signature as base64 text, so the envelope's decoded signature is encoded
  // again and compared as text; the body must hold exactly one signature.
  if (sigs.size() != 1 || b.signatures.empty() || sigs[0].first != base::Base64Encode(b.signatures[0])) {
    return Fail("tlog", "the entry's signature isn't the envelope's");
  }
  // A verifier that isn't PEM gives empty DER, which can never equal the certificate, since that
  // certificate has already parsed.
  if (pemToDER(sigs[0].second) != b.certificate)
    return Fail("tlog", "the entry's verifier isn't the bundle's certificate");
  return {};
}

// Matches on key ID and on the log's window at t, and the first match wins; baseURL plays no part.
const Log* findLog(const Entry& e, const TrustedRoot& root, Time t) {
  for (const Log& log : root.tlogs) {
    if (log.keyID == e.logID && log.valid.Covers(t)) return &log;
  }
  return nullptr;
}

base::Error checkSET(const Entry& e, const Log& log, std::int64_t integratedTime) {
  if (!e.set) return Fail("set", "no signed entry timestamp");
  auto index = decimal<std::int64_t>(e.logIndex);
  // A negative index is refused before any signed text is built.
  if (!index || *index < 0) return Fail("set", "no log index");
  // Rebuilds the exact text the log signed: these keys in this fixed order, body in base64, logID
  // in lower-case hex and numbers in decimal. The signature covers these bytes, so a different
  // order or spacing fails. Example: a logIndex of "+4242" is signed as 4242.
  std::string payload = fmt::format(R"({{"body":"{}","integratedTime":{},"logID":"{}","logIndex":{}}})",
                                    base::Base64Encode(e.body), integratedTime, hex(log.keyID), *index);
  if (!VerifyECDSA(log.key.get(), EVP_sha256(), payload, *e.set)) {
    return Fail("set", "the signed entry timestamp doesn't verify with the log's key");
  }
  return {};
}

// Interior nodes hash 0x01, left, right, while leaves hash 0x00 and the body (see checkInclusion),
// so a leaf hash can't be passed off as a node.
std::string hashChildren(std::string_view left, std::string_view right) {
  std::string in(1, '\x01');
  in += left;
  in += right;
  return sha256(in);
}

// Uses the proof's own logIndex and treeSize, not the entry's logIndex.
base::Error checkInclusion(const Entry& e) {
  if (!e.proof) return Fail("inclusion", "no inclusion proof");
  auto index = decimal<std::uint64_t>(e.proof->logIndex);
  auto size = decimal<std::uint64_t>(e.proof->treeSize);
  if (!index || !size) return Fail("inclusion", "no log index or tree size");
  std::string leaf = sha256(std::string(1, '\0') + e.body);
  auto root = RootFromProof(*index, *size, leaf, e.proof->hashes);
  if (!root.ok()) return Fail("inclusion", root.error().Text());
  // checkCheckpoint then ties this root hash to a signature by the log.
  if (*root != e.proof->rootHash) return Fail("inclusion", "the proof doesn't lead to the root hash");
  return {};
}

// Always returns at least one piece: empty input gives one empty piece, and a trailing separator
// gives an empty last piece.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    size_t i = s.find(sep);
    out.push_back(s.substr(0, i));
    if (i == std::string_view::npos) return out;
    s.remove_prefix(i + 1);
  }
}

base::Error checkCheckpoint(const Proof& p, const Log& log) {
  // The signed note is everything before the first blank line plus one newline, and the block
  // after the blank line holds the signature lines.
  size_t blank = p.checkpoint.find("\n\n");
  if (blank == std::string::npos) return Fail("checkpoint", "no signature block");
  std::string note = p.checkpoint.substr(0, blank) + "\n";
  std::string_view block = std::string_view(p.checkpoint).substr(blank + 2);
  // These are the note's lines without its final newline: origin, tree size and root hash,
  // followed by any extra lines, which are ignored.
  std::vector<std::string_view> lines = split(std::string_view(note).substr(0, note.size() - 1), '\n');
  std::string host;
  if (auto u = url::Parse(log.baseURL); u.ok()) host = u->HostPort();
  // The origin must be the log's HostPort() value, either alone or followed by " - "; for the host
  // rekor.test, "rekor.test - 1" passes but "rekor.test2" doesn't.
  if (lines.size() < 3 || host.empty() || !(lines[0] == host || lines[0].starts_with(host + " - "))) {
    return Fail("checkpoint", fmt::format("it isn't a checkpoint of {}", log.baseURL));
  }
  // The tree size is compared as text with the proof's value, and the root hash through its base64
  // form.
  if (lines[1] != p.treeSize || lines[2] != base::Base64Encode(p.rootHash)) {
    return Fail("checkpoint", "its tree size or root hash isn't the proof's");
  }
  if (block.ends_with('\n')) block.remove_suffix(1);
  for (std::string_view line : split(block, '\n')) {
    if (!line.starts_with(kEmDashSpace)) continue;
    line.remove_prefix(kEmDashSpace.size());
    size_t sp = line.find(' ');
    if (sp == std::string_view::npos || line.substr(0, sp) != host) continue;
    auto sig = base::Base64Decode(line.substr(sp + 1));
    // Each line holds a name, a space and base64; the decoded bytes start with the first four
    // bytes of the log's key ID, followed by the signature. Lines with another name or key hint
    // are skipped, and the first line that verifies is accepted.
    if (!sig.ok() || sig->size() < 5 || log.keyID.size() < 4 || sig->compare(0, 4, log.keyID, 0, 4) != 0) continue;
    if (VerifyECDSA(log.key.get(), EVP_sha256(), note, std::string_view(*sig).substr(4))) return {};
  }
  return Fail("checkpoint", fmt::format("no signature by {} verifies", host));
}

}  // namespace

// With no workflows and no pipeline, the default workflow is used; a pipeline identity with no
// workflows gets no direct SANs and can only match through the pipeline path.
std::vector<std::string> Identity::workflows() const {
  if (Workflows.empty() && !Pipeline) return {std::string(kDefaultWorkflow)};
  return Workflows;
}

std::vector<std::string> Identity::SANs() const {
  std::vector<std::string> out;
  // Example: repo o/r, workflow w.yml and ref refs/tags/v1 give kWebOrigin followed by
  // /o/r/.github/workflows/w.yml@refs/tags/v1.
  for (const std::string& w : workflows()) out.push_back(workflowURI(Repo, w, Ref));
  return out;
}

std::string Identity::BuildConfig() const { return workflowURI(Repo, kBuildConfigWorkflow, Ref); }

std::string Identity::String() const {
  std::vector<std::string> forms = SANs();
  // Used in error messages; it lists every accepted form, joined by " or ".
  if (Pipeline) forms.push_back(fmt::format("{}@{} called from {}", pipelineURI(), kPipelineRefDisplay, BuildConfig()));
  return fmt::format("{}", fmt::join(forms, " or "));
}

base::Result<std::string> RootFromProof(std::uint64_t index, std::uint64_t size, std::string_view leafHash,
                                        const std::vector<std::string>& proof) {
  // Example: index 5 and size 6 give 5 ^ 5 = 0, so inner is 0 and border is popcount(5) = 2, which
  // means two hashes, both on the left. Index 2 and size 8 give 2 ^ 7 = 5, so inner is 3 and
  // border is 0; the bits of 2, read from the lowest, put proof[1] on the left and proof[0] and
  // proof[2] on the right.
  if (index >= size) return base::Errorf("index {} is past the tree size {}", index, size);
  int inner = std::bit_width(index ^ (size - 1));
  // inner reaches 64 when index ^ (size - 1) has bit 63 set, and shifting a 64-bit value by 64 is
  // undefined, so that case counts as zero border hashes.
  int border = std::popcount(inner >= 64 ? 0 : index >> inner);
  size_t want = static_cast<size_t>(inner + border);
  if (proof.size() != want) return base::Errorf("the proof has {} hashes, want {}", proof.size(), want);
  for (const std::string& h : proof) {
    if (h.size() != 32) return base::Errorf("a proof hash has {} bytes", h.size());
  }
  std::string node(leafHash);
  for (int i = 0; i < inner; i++) {
    node = ((index >> i) & 1) ? hashChildren(proof[static_cast<size_t>(i)], node)
                              : hashChildren(node, proof[static_cast<size_t>(i)]);
  }
  // Border hashes are always left siblings of the running node.
  for (size_t i = static_cast<size_t>(inner); i < proof.size(); i++) node = hashChildren(proof[i], node);
  return node;
}

base::Error Verify(std::string_view bundleText, std::string_view digestHex, const TrustedRoot& root,
                   const Identity& identity) {
  // Every bundle parse failure gives this one message.
  auto bundle = parseBundle(bundleText);
  if (!bundle) return Fail("bundle", "doesn't parse");
  const Bundle& b = *bundle;
  if (b.mediaType != kBundleV03 && b.mediaType != kBundleV03Old) {
    return Fail("bundle", fmt::format("media type {} isn't a v0.3 Sigstore bundle", base::Quote(b.mediaType)));
  }
  // Exactly one tlog entry is required; a bundle with several entries is refused, not searched.
  if (!b.hasEnvelope || !b.hasCertificate || b.entries.size() != 1) {
    return Fail("bundle", "needs one DSSE envelope, one certificate and one transparency log entry");
  }
  const Entry& entry = b.entries[0];

  // Runs before any certificate work, so a bundle for another file fails on its subject.
  if (auto err = checkStatement(b, digestHex)) return err;

  const unsigned char* p = reinterpret_cast<const unsigned char*>(b.certificate.data());
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(b.certificate.size())), &X509_free);
  // Trailing bytes after the certificate count as a parse failure.
  if (!cert || p != reinterpret_cast<const unsigned char*>(b.certificate.data() + b.certificate.size())) {
    return Fail("certificate", "doesn't parse");
  }

  if (auto err = verifySignature(cert.get(), b)) return err;

  // integratedTime must be a positive decimal; zero, negative or non-numeric text fails.
  auto integrated = decimal<std::int64_t>(entry.integratedTime);
  if (!integrated || *integrated <= 0) return Fail("tlog", "no integrated time");
  // Whole seconds; beyond the clock's range no window covers it.
  if (*integrated > 9'000'000'000ll) return Fail("tlog", "no integrated time");
  // The fixture's default of 1750000000 seconds since the epoch becomes the single instant at
  // which the chain, the log's window and the certificates are judged.
  Time t{std::chrono::seconds(*integrated)};

  auto issuer = checkChain(cert.get(), root, t);
  if (!issuer) {
    return Fail("certificate", fmt::format("doesn't chain to a trusted Fulcio root at its integrated time {}",
                                           base::FormatRFC3339(t)));
  }
  // CheckSCT takes the issuer that checkChain found, so the chain has to be checked first.
  if (auto err = CheckSCT(cert.get(), issuer->get(), root)) return err;
  if (auto err = checkIdentity(cert.get(), identity)) return err;
  if (auto err = checkBody(entry, b)) return err;
  const Log* log = findLog(entry, root, t);
  // The log must be trusted at the same instant t that the chain was checked at.
  if (!log) return Fail("tlog", "the entry's log isn't a trusted transparency log at its integrated time");
  // The SET is checked against the integer already parsed, not the entry's raw text.
  if (auto err = checkSET(entry, *log, *integrated)) return err;
  if (auto err = checkInclusion(entry)) return err;
  // checkInclusion has already refused an entry without a proof, so entry.proof is set here, and
  // the checkpoint must be signed by the same log that signed the SET.
  return checkCheckpoint(*entry.proof, *log);
}

}  // namespace zelk::attest
