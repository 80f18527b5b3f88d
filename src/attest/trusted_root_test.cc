/*
 * Tests reading of trusted-root documents: the shape of the built-in root, the edges of Validity
 * windows, the exact error texts of documents ParseTrustedRoot refuses, and how DefaultRoot
 * chooses between the built-in root and a file named through SetTrustedRootFile. Documents to
 * refuse are built by splitting a testing::World root into its sections and changing one section
 * at a time.
 */
#include "attest/trusted_root.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "attest/testing/fixture.h"
#include "base/text.h"
#include "json/parse.h"
#include "json/writer.h"
#include "testkit/env.h"
#include "testkit/temp_dir.h"

namespace zelk::attest {
namespace {

// Assumes the text parses; it is only called with valid literals.
Time at(const char* rfc3339) { return *base::ParseRFC3339(rfc3339); }

// A root document with the given logs and authorities (JSON lists).
std::string rootWith(const std::string& tlogs, const std::string& ctlogs, const std::string& cas) {
  // Sections are spliced in as given, so each may be any JSON text.
  return R"({"mediaType":"application/vnd.dev.sigstore.trustedroot+json;version=0.1","tlogs":)" + tlogs +
         R"(,"ctlogs":)" + ctlogs + R"(,"certificateAuthorities":)" + cas + "}";
}

TEST(TrustedRootTest, TheBuiltInRoot) {
  // Pins the size of the embedded document, so any change to it is noticed.
  EXPECT_EQ(BuiltInRootDocument().size(), 6787u);
  auto r = ParseTrustedRoot(BuiltInRootDocument());
  ASSERT_TRUE(r.ok()) << r.error();
  const TrustedRoot& root = **r;
  ASSERT_EQ(root.tlogs.size(), 1u);  // the Ed25519 log is skipped
  EXPECT_EQ(root.tlogs[0].baseURL, "https://rekor.sigstore.dev");
  ASSERT_EQ(root.ctlogs.size(), 2u);
  EXPECT_EQ(root.ctlogs[0].valid.end, at("2022-10-31T23:59:59.999Z"));
  ASSERT_EQ(root.authorities.size(), 2u);
  EXPECT_TRUE(root.authorities[0].intermediates.empty());
  EXPECT_EQ(root.authorities[1].intermediates.size(), 1u);
  EXPECT_EQ(root.authorities[1].valid.end, Time{});
}

TEST(TrustedRootTest, Validity) {
  auto v = ParseValidity("", "");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->start, at("2021-01-01T00:00:00Z"));
  EXPECT_TRUE(v->Covers(at("2200-01-01T00:00:00Z")));
  EXPECT_FALSE(v->Covers(at("2020-12-31T23:59:59Z")));
  auto w = ParseValidity("2022-01-01T00:00:00.5Z", "2023-01-01T00:00:00Z");
  ASSERT_TRUE(w.ok());
  // Both ends are inclusive down to the nanosecond, and the half-second start shows that
  // fractional seconds survive parsing.
  EXPECT_TRUE(w->Covers(w->start));
  EXPECT_TRUE(w->Covers(w->end));
  EXPECT_FALSE(w->Covers(w->end + std::chrono::nanoseconds(1)));
  EXPECT_FALSE(w->Covers(w->start - std::chrono::nanoseconds(1)));
  EXPECT_FALSE(ParseValidity("yesterday", "").ok());
  // February 30 is refused, so parsing checks the calendar as well as the shape of the text.
  EXPECT_FALSE(ParseValidity("", "2023-02-30T00:00:00Z").ok());
}

TEST(TrustedRootTest, Refusals) {
  testing::World world;
  const std::string good = world.TrustedRootJSON();
  ASSERT_TRUE(ParseTrustedRoot(good).ok());
  auto doc = json::Parse(good);
  ASSERT_TRUE(doc.ok());
  // Each section is encoded again with its key order kept, ready to be spliced into rootWith.
  auto section = [&](const char* key) { return json::Encode(*doc->root().Find(key), {.sortKeys = false}); };
  const std::string tlogs = section("tlogs"), ctlogs = section("ctlogs"), cas = section("certificateAuthorities");
  std::string ed25519 = tlogs;
  // 23 is the length of the replaced key type, so every transparency log becomes an unsupported
  // kind and is skipped.
  ed25519.replace(ed25519.find("PKIX_ECDSA_P256_SHA_256"), 23, "PKIX_ED25519");
  std::string notEC = tlogs;  // key bytes that are no key at all
  // 12 is the length of "rawBytes":" so the first four base64 characters of the first log key are
  // overwritten and the bytes no longer parse as a public key.
  notEC.replace(notEC.find("\"rawBytes\":\"") + 12, 4, "AAAA");
  const std::string none =
      "attest: the trusted root has no usable transparency log, certificate transparency log or certificate authority";
  struct Case {
    std::string name, doc, want;
  } cases[] = {
      {"only Ed25519 logs", rootWith(ed25519, ctlogs, cas), none},
      {"empty chains only", rootWith(tlogs, ctlogs, R"([{"certChain":{"certificates":[]}}])"), none},
      {"no logs at all", rootWith("[]", ctlogs, cas), none},
      {"another media type", R"({"mediaType":"application/json"})",
       "attest: the trusted root has media type \"application/json\""},
      {"a log key that is not one", rootWith(notEC, ctlogs, cas),
       "attest: a log key in the trusted root doesn't parse"},
      {"not JSON", "{", "attest: the trusted root doesn't parse: unexpected end of JSON input"},
  };
  // Every case must fail, and its error text must match exactly.
  for (const auto& c : cases) {
    auto r = ParseTrustedRoot(c.doc);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().Text(), c.want) << c.name;
  }
  // Only the prefix of the error text is checked.
  auto bad = ParseTrustedRoot(rootWith(tlogs, ctlogs, R"([{"certChain":{"certificates":[{"rawBytes":"AAAA"}]}}])"));
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().Text().starts_with("attest: a certificate in the trusted root doesn't parse: "))
      << bad.error();
}

// The shipped program trusts the built-in root whatever its environment
// says; a test names its own signing world's root through the hook.
TEST(TrustedRootTest, DefaultRootIsBuiltInUnlessATestNamesAFile) {
  testkit::TempDir dir("zelk-root");
  testing::World world;
  std::ofstream(dir / "root.json") << world.TrustedRootJSON();
  // A FIFO with no writer; opening it for reading would block, so the case below shows that it is
  // refused without waiting.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  struct Case {
    std::string file;  // named through the hook; empty: none
    std::string want;  // the first log's URL, or the failure
    bool ok;
  } cases[] = {
      {"", "https://rekor.sigstore.dev", true},
      {dir / "root.json", "https://rekor.test", true},
      {dir / "missing.json", "open " + (dir / "missing.json") + ": no such file or directory", false},
      // A FIFO nobody writes to is refused at once instead of waited on.
      {dir / "fifo", "read " + (dir / "fifo") + ": not a regular file", false},
  };
  // Read by older builds; nothing of the environment counts now.
  testkit::ScopedEnv env("ZELK_SIGSTORE_TRUSTED_ROOT", dir / "root.json");
  for (const auto& c : cases) {
    // The hook is cleared before the assertions, so a failing case can't leave a file named for
    // later cases or tests.
    SetTrustedRootFile(c.file);
    auto r = DefaultRoot();
    SetTrustedRootFile("");
    ASSERT_EQ(r.ok(), c.ok) << c.file;
    if (c.ok) {
      // The URL of the first transparency log tells the built-in root apart from the world's root.
      EXPECT_EQ((*r)->tlogs[0].baseURL, c.want) << c.file;
    } else {
      EXPECT_EQ(r.error().Text(), c.want);
    }
  }
}

}  // namespace
}  // namespace zelk::attest
