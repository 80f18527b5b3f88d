// The certificate-transparency step, against OpenSSL's own SCT validation
// where both judge the same thing, and on the list's edge cases.
#include "attest/sct.h"

#include <gtest/gtest.h>
#include <openssl/ct.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>

#include "attest/error.h"
#include "attest/testing/fixture.h"
#include "base/base64.h"
#include "json/parse.h"
#include "testkit/temp_dir.h"
#include "zelk_paths.h"

namespace {

// Outside the package's namespace, whose own SCT would hide OpenSSL's.
// Whether OpenSSL finds at least one valid SCT in `leaf`, issued by `issuer`.
bool opensslAccepts(X509* leaf, X509* issuer, const std::string& conf) {
  // Loads the written config as the log store. A load failure is recorded as a test failure, but
  // the check still runs.
  CTLOG_STORE* store = CTLOG_STORE_new();
  if (CTLOG_STORE_load_file(store, conf.c_str()) != 1) ADD_FAILURE() << "OpenSSL cannot read " << conf;
  CT_POLICY_EVAL_CTX* ctx = CT_POLICY_EVAL_CTX_new();
  CT_POLICY_EVAL_CTX_set1_cert(ctx, leaf);
  CT_POLICY_EVAL_CTX_set1_issuer(ctx, issuer);
  CT_POLICY_EVAL_CTX_set_shared_CTLOG_STORE(ctx, store);
  bool any = false;
  // OpenSSL decodes the SCT list itself, apart from ParseSCTs, and a certificate without one is
  // not accepted.
  auto* scts = static_cast<STACK_OF(SCT)*>(X509_get_ext_d2i(leaf, NID_ct_precert_scts, nullptr, nullptr));
  if (scts) {
    (void)SCT_LIST_validate(scts, ctx);
    for (int i = 0; i < sk_SCT_num(scts); i++) {
      if (SCT_get_validation_status(sk_SCT_value(scts, i)) == SCT_VALIDATION_STATUS_VALID) any = true;
    }
    SCT_LIST_free(scts);
  }
  CT_POLICY_EVAL_CTX_free(ctx);
  CTLOG_STORE_free(store);
  return any;
}

}  // namespace

namespace zelk::attest {
namespace {

using testing::BundleOptions;
using testing::SCTSpec;

namespace fs = std::filesystem;
const fs::path kSigstore = fs::path(ZELK_TESTDATA_DIR) / "sigstore";

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;
// Null when the bytes are not a DER certificate, which callers assert on.
X509Ptr parse(const std::string& der) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  return X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(der.size())), &X509_free);
}

// The certificate-transparency logs of a trusted-root document, whatever
// else it holds, as OpenSSL's log list and as ours.
struct CTLogs {
  std::string conf;  // OpenSSL's CT log list file
  TrustedRoot ours;
};
// Each ctlogs entry becomes a section log0, log1 and so on in OpenSSL's CT log list format, named
// in enabled_logs, and also a Log in ours built from the same base64 key. Both verifiers therefore
// trust identical keys. Our log ID is taken from the document's keyId, not derived from the key.
CTLogs ctLogs(const std::string& rootJSON, const std::string& dir) {
  CTLogs out;
  auto doc = json::Parse(rootJSON);
  std::string names, sections;
  int i = 0;
  for (const json::Value& l : doc->root().Find("ctlogs")->Items()) {
    std::string b64 = l.Find("publicKey")->Find("rawBytes")->GetString();
    std::string name = "log" + std::to_string(i++);
    names += (names.empty() ? "" : ",") + name;
    sections += "[" + name + "]\ndescription = " + name + "\nkey = " + b64 + "\n";
    std::string der = *base::Base64Decode(b64);
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    std::shared_ptr<EVP_PKEY> key(d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size())), &EVP_PKEY_free);
    out.ours.ctlogs.push_back(Log{l.Find("baseUrl")->GetString(),
                                  *base::Base64Decode(l.Find("logId")->Find("keyId")->GetString()), key,
                                  *ParseValidity("", "")});
  }
  out.conf = dir + "/ctlogs.cnf";
  // The temporary stream is flushed and closed at the end of this statement, before OpenSSL reads
  // the file.
  std::ofstream(out.conf) << "enabled_logs = " << names << "\n" << sections;
  return out;
}

TEST(SCTTest, AgreesWithOpenSSL) {
  testkit::TempDir dir("zelk-sct");
  testing::World world;
  CTLogs logs = ctLogs(world.TrustedRootJSON(), dir.path());
  // "a later version only" leaves ParseSCTs an empty vector, so CheckSCT has nothing to verify.
  // "SHA-384 only" names hash code 5, which CheckSCT passes over even though the fixture still
  // signs with SHA-256. "forged then good" needs the search to continue past a failing SCT.
  struct Case {
    std::string name;
    std::vector<SCTSpec> scts;
    bool valid;
  } cases[] = {
      {"one good", {SCTSpec{}}, true},
      {"one forged", {SCTSpec{.corruptSignature = true}}, false},
      {"forged then good", {SCTSpec{.corruptSignature = true}, SCTSpec{}}, true},
      {"with extensions", {SCTSpec{.extensions = std::string("\x00\x00\x05\x00\x00\x00\x00\x2a", 8)}}, true},
      {"a later version only", {SCTSpec{.version = 1}}, false},
      {"SHA-384 only", {SCTSpec{.hashAlg = 5, .corruptSignature = false}}, false},
  };
  for (const auto& c : cases) {
    BundleOptions o;
    o.san = "https://github.com/o/n/.github/workflows/release.yml@refs/heads/main";
    o.scts = c.scts;
    auto [leafDER, issuerDER] = world.Certificate(o);
    X509Ptr leaf = parse(leafDER), issuer = parse(issuerDER);
    ASSERT_TRUE(leaf && issuer) << c.name;
    // A set Error is truthy, so the negation means the SCT check passed.
    bool ours = !CheckSCT(leaf.get(), issuer.get(), logs.ours);
    EXPECT_EQ(ours, c.valid) << c.name;
    EXPECT_EQ(opensslAccepts(leaf.get(), issuer.get(), logs.conf), c.valid) << c.name;
  }
}

// Real signing certificates of the public instance, one of them with an SCT
// that carries extensions.
TEST(SCTTest, AgreesWithOpenSSLOnPublishedCertificates) {
  testkit::TempDir dir("zelk-sct");
  // A second World has its own intermediate key, so its certificate acts as an issuer that did not
  // issue the leaf.
  testing::World other;
  BundleOptions o;
  o.san = "https://github.com/o/n/.github/workflows/release.yml@refs/heads/main";
  X509Ptr wrong = parse(other.Certificate(o).second);
  for (const char* name : {"happy-path-intoto-in-dsse-v3", "bundle-with-sct-with-extensions"}) {
    fs::path caseDir = kSigstore / "bundle-verify" / name;
    // A case's own trusted root is preferred over the shared one.
    std::string rootJSON = read(fs::exists(caseDir / "trusted_root.json") ? caseDir / "trusted_root.json"
                                                                          : kSigstore / "trusted_root.json");
    CTLogs logs = ctLogs(rootJSON, dir.path());
    auto bundle = json::Parse(read(caseDir / "bundle.sigstore.json"));
    X509Ptr leaf = parse(*base::Base64Decode(
        bundle->root().Find("verificationMaterial")->Find("certificate")->Find("rawBytes")->GetString()));
    ASSERT_TRUE(leaf) << name;
    // The issuer: the authority certificate whose subject names the leaf's issuer.
    X509Ptr issuer(nullptr, &X509_free);
    auto root = json::Parse(rootJSON);
    // X509_check_issued also confirms the signing relationship, and a later match replaces an
    // earlier one.
    for (const json::Value& ca : root->root().Find("certificateAuthorities")->Items()) {
      for (const json::Value& c : ca.Find("certChain")->Find("certificates")->Items()) {
        X509Ptr x = parse(*base::Base64Decode(c.Find("rawBytes")->GetString()));
        if (x && X509_NAME_cmp(X509_get_subject_name(x.get()), X509_get_issuer_name(leaf.get())) == 0 &&
            X509_check_issued(x.get(), leaf.get()) == X509_V_OK) {
          issuer = std::move(x);
        }
      }
    }
    ASSERT_TRUE(issuer) << name;
    EXPECT_FALSE(CheckSCT(leaf.get(), issuer.get(), logs.ours)) << name;
    EXPECT_TRUE(opensslAccepts(leaf.get(), issuer.get(), logs.conf)) << name;
    // Another issuer's key breaks both.
    EXPECT_TRUE(CheckSCT(leaf.get(), wrong.get(), logs.ours)) << name;
    EXPECT_FALSE(opensslAccepts(leaf.get(), wrong.get(), logs.conf)) << name;
  }
}

TEST(SCTTest, ListEdges) {
  testing::World world;
  auto root = ParseTrustedRoot(world.TrustedRootJSON());
  ASSERT_TRUE(root.ok());
  // Each change breaks one layer. One short leaves a byte over after the list, a trailing byte
  // leaves the entry not empty, and no SCTs makes the fixture leave the extension out entirely.
  struct Case {
    std::string name;
    std::function<void(BundleOptions&)> change;
    std::string want;
  } cases[] = {
      {"list length one short", [](BundleOptions& o) { o.sctListShort = 1; }, "the SCT list doesn't parse"},
      {"a byte left over in an entry", [](BundleOptions& o) { o.scts[0].trailing = "x"; }, "an SCT doesn't parse"},
      {"an empty list", [](BundleOptions& o) { o.scts = {}; }, "no embedded SCT"},
  };
  for (const auto& c : cases) {
    BundleOptions o;
    o.san = "https://github.com/o/n/.github/workflows/release.yml@refs/heads/main";
    c.change(o);
    auto [leafDER, issuerDER] = world.Certificate(o);
    X509Ptr leaf = parse(leafDER), issuer = parse(issuerDER);
    // The error text puts the step's prefix before the message.
    base::Error err = CheckSCT(leaf.get(), issuer.get(), **root);
    EXPECT_EQ(err.Text(), "attestation sct: " + c.want) << c.name;
  }
}

TEST(SCTTest, PrecertBodyDropsOnlyTheTimestamps) {
  testing::World world;
  BundleOptions o;
  o.san = "https://github.com/o/n/.github/workflows/release.yml@refs/heads/main";
  auto [leafDER, issuerDER] = world.Certificate(o);
  X509Ptr leaf = parse(leafDER);
  auto body = PrecertTBS(leaf.get());
  ASSERT_TRUE(body.ok()) << body.error();
  // OpenSSL's own way to the same body: delete the extension and re-encode.
  X509Ptr copy(X509_dup(leaf.get()), &X509_free);
  // The -1 finds the first extension with that NID. Deleting it and re-encoding with
  // i2d_re_X509_tbs gives OpenSSL's own version of the body.
  X509_EXTENSION_free(X509_delete_ext(copy.get(), X509_get_ext_by_NID(copy.get(), NID_ct_precert_scts, -1)));
  unsigned char* p = nullptr;
  int n = i2d_re_X509_tbs(copy.get(), &p);
  std::string want(reinterpret_cast<char*>(p), static_cast<size_t>(n));
  OPENSSL_free(p);
  EXPECT_EQ(*body, want);
}

}  // namespace
}  // namespace zelk::attest
