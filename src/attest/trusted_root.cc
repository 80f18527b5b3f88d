/*
 * Reads a Sigstore trusted-root JSON document into a TrustedRoot made of transparency logs,
 * certificate-transparency logs and certificate authorities, each with a Validity window.
 * ParseTrustedRoot checks the media type, fills both log lists through parseLogs and the
 * authorities in its own loop, and checks one shared Reader's error state after each section. A
 * root left without any one of the three kinds fails. DefaultRoot chooses the document: the
 * built-in one, unless SetTrustedRootFile has stored a path in the mutex-guarded RootFile, in
 * which case that file is read and parsed again on every call.
 */
#include "attest/trusted_root.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "attest/reader.h"
#include "base/mutex.h"
#include "base/text.h"
#include "dirs/dirs.h"
#include "json/parse.h"

namespace zelk::attest {

namespace {

// Compared byte for byte; any other value is refused before any log or authority is read.
constexpr std::string_view kMediaType = "application/vnd.dev.sigstore.trustedroot+json;version=0.1";
// Used when a window has no start, so such windows open at this instant.
constexpr std::string_view kDefaultStart = "2021-01-01T00:00:00Z";
// Far above any real root (the public one is under 7 kB).
constexpr std::size_t kMaxRootFile = 4 << 20;

// The file a test names in place of the built-in root. Reached through a
// function: the test build names it before main, from another file's
// initialiser.
struct RootFile {
  // SetTrustedRootFile writes path under this lock, and DefaultRoot copies it under the same lock.
  base::Mutex mu;
  std::string path ZELK_GUARDED_BY(mu);
};
// Allocated once and never deleted, so it is usable from any static initialiser and stays alive
// through static destruction.
RootFile& rootFile() {
  static auto* f = new RootFile;
  return *f;
}

// When r.Object yields no validFor object, both texts are empty, which ParseValidity turns into
// the default start and an open end.
base::Result<Validity> validityOf(Reader& r, const json::Value& holder) {
  const json::Value* v = r.Object(holder, "validFor");
  std::string start = v ? r.String(*v, "start") : "";
  std::string end = v ? r.String(*v, "end") : "";
  return ParseValidity(start, end);
}

// No list under `key` gives an empty vector, and the caller reads any error from r. Entries whose
// keyDetails isn't PKIX_ECDSA_P256_SHA_256 are dropped before their key bytes are decoded, so a
// log of another kind never fails the document, while a P-256 entry whose bytes aren't an EC
// public key does.
base::Result<std::vector<Log>> parseLogs(Reader& r, const json::Value& doc, std::string_view key) {
  std::vector<Log> out;
  const json::Value* list = r.Array(doc, key);
  if (!list) return out;
  for (const json::Value& item : list->Items()) {
    const json::Value* lp = r.Item(item, key);
    if (!lp) return r.err();
    const json::Value& l = *lp;
    const json::Value* pk = r.Object(l, "publicKey");
    const json::Value* id = r.Object(l, "logId");
    std::string details = pk ? r.String(*pk, "keyDetails") : "";
    std::string raw = pk ? r.Bytes(*pk, "rawBytes") : "";
    std::string keyID = id ? r.Bytes(*id, "keyId") : "";
    std::string baseURL = r.String(l, "baseUrl");
    // A reader failure in any entry aborts the whole list, even for an entry the kind filter would
    // have dropped.
    if (!r.ok()) return r.err();
    if (details != "PKIX_ECDSA_P256_SHA_256") continue;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(raw.data());
    EVP_PKEY* key = d2i_PUBKEY(nullptr, &p, static_cast<long>(raw.size()));
    // Ownership is taken at once so the key is freed on every return path, and copies of the Log
    // share it.
    std::shared_ptr<EVP_PKEY> owned(key, &EVP_PKEY_free);
    if (!key || EVP_PKEY_base_id(key) != EVP_PKEY_EC) {
      return base::Error::New("attest: a log key in the trusted root doesn't parse");
    }
    // A log without a publicKey object gets the default window.
    auto valid = pk ? validityOf(r, *pk) : ParseValidity("", "");
    if (!valid.ok()) return valid.error();
    out.push_back(Log{baseURL, keyID, owned, *valid});
  }
  return out;
}

}  // namespace

// Both bounds are inclusive, so t equal to start or to end is covered; an end equal to Time{}
// means the window has no upper bound.
bool Validity::Covers(Time t) const {
  if (t < start) return false;
  if (end != Time{} && t > end) return false;
  return true;
}

// Example: ("", "") gives start 2021-01-01T00:00:00Z and end Time{}, and an unparsable text at
// either end fails the whole window.
base::Result<Validity> ParseValidity(std::string_view start, std::string_view end) {
  Validity v;
  auto s = base::ParseRFC3339(start.empty() ? kDefaultStart : start);
  if (!s.ok()) return s.error();
  v.start = *s;
  if (!end.empty()) {
    auto e = base::ParseRFC3339(end);
    if (!e.ok()) return e.error();
    v.end = *e;
  }
  return v;
}

// Reader failures are wrapped under one prefix, while errors from log keys, certificates and
// validity windows are returned unchanged.
base::Result<std::shared_ptr<const TrustedRoot>> ParseTrustedRoot(std::string_view document) {
  // json::Parse takes a std::string, so the view is copied.
  auto doc = json::Parse(std::string(document));
  if (!doc.ok()) return base::Wrap(doc.error(), "attest: the trusted root doesn't parse");
  const json::Value& root = doc->root();
  if (!root.IsObject()) return base::Error::New("attest: the trusted root doesn't parse: not a JSON object");
  Reader r;
  std::string mediaType = r.String(root, "mediaType");
  if (!r.ok()) return base::Wrap(r.err(), "attest: the trusted root doesn't parse");
  if (mediaType != kMediaType)
    return base::Errorf("attest: the trusted root has media type {}", base::Quote(mediaType));

  auto out = std::make_shared<TrustedRoot>();
  // parseLogs can return an ok result while r holds an error, so r is checked before the result.
  auto tlogs = parseLogs(r, root, "tlogs");
  if (!r.ok()) return base::Wrap(r.err(), "attest: the trusted root doesn't parse");
  if (!tlogs.ok()) return tlogs.error();
  out->tlogs = std::move(*tlogs);
  auto ctlogs = parseLogs(r, root, "ctlogs");
  if (!r.ok()) return base::Wrap(r.err(), "attest: the trusted root doesn't parse");
  if (!ctlogs.ok()) return ctlogs.error();
  out->ctlogs = std::move(*ctlogs);

  // A document without this list leaves authorities empty, and it fails at the end.
  if (const json::Value* cas = r.Array(root, "certificateAuthorities")) {
    for (const json::Value& item : cas->Items()) {
      const json::Value* cap = r.Item(item, "certificateAuthorities");
      if (!cap) return base::Wrap(r.err(), "attest: the trusted root doesn't parse");
      const json::Value& ca = *cap;
      const json::Value* chain = r.Object(ca, "certChain");
      const json::Value* certs = chain ? r.Array(*chain, "certificates") : nullptr;
      std::vector<std::string> ders;
      if (certs) {
        for (const json::Value& c : certs->Items()) {
          // An unreadable item adds no DER; the error that r.Item records is caught by the r.ok()
          // check below.
          if (const json::Value* cp = r.Item(c, "certificates")) ders.push_back(r.Bytes(*cp, "rawBytes"));
        }
      }
      if (!r.ok()) return base::Wrap(r.err(), "attest: the trusted root doesn't parse");
      // A CA whose chain is empty is skipped, not refused.
      if (ders.empty()) continue;
      std::vector<std::shared_ptr<X509>> parsed;
      for (const std::string& der : ders) {
        const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
        X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
        // The DER must be used up to its last byte, so trailing bytes after a valid certificate
        // also fail; X509_free accepts a null x.
        if (!x || p != reinterpret_cast<const unsigned char*>(der.data() + der.size())) {
          X509_free(x);
          return base::Error::New(
              "attest: a certificate in the trusted root doesn't parse: x509: malformed certificate");
        }
        parsed.emplace_back(x, &X509_free);
      }
      auto valid = validityOf(r, ca);
      if (!valid.ok()) return valid.error();
      Authority a;
      // The last certificate becomes the trust anchor and the ones before it become intermediates
      // in document order; a one-certificate chain leaves intermediates empty.
      a.root = parsed.back();
      parsed.pop_back();
      a.intermediates = std::move(parsed);
      a.valid = *valid;
      out->authorities.push_back(std::move(a));
    }
  }
  if (!r.ok()) return base::Wrap(r.err(), "attest: the trusted root doesn't parse");
  // Checked after the kind filter, so a root whose logs were all skipped fails here.
  if (out->tlogs.empty() || out->ctlogs.empty() || out->authorities.empty()) {
    return base::Error::New(
        "attest: the trusted root has no usable transparency log, certificate transparency log or certificate "
        "authority");
  }
  return std::shared_ptr<const TrustedRoot>(std::move(out));
}

// The new path takes effect on the next DefaultRoot call.
void SetTrustedRootFile(std::string path) {
  RootFile& f = rootFile();
  base::MutexLock lock(f.mu);
  f.path = std::move(path);
}

// The path is copied and the lock released before any file is touched, so a slow read never blocks
// SetTrustedRootFile.
base::Result<std::shared_ptr<const TrustedRoot>> DefaultRoot() {
  std::string path;
  {
    RootFile& f = rootFile();
    base::MutexLock lock(f.mu);
    path = f.path;
  }
  if (path.empty()) return ParseTrustedRoot(BuiltInRootDocument());
  // The name may be anything: a FIFO, a device, a huge file.
  auto text = dirs::ReadRegular(path, kMaxRootFile);
  // ReadRegular's errors, such as a missing file or a FIFO, are returned without a prefix.
  if (!text.ok()) return text.error();
  return ParseTrustedRoot(*text);
}

}  // namespace zelk::attest
