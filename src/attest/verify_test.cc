// Verification against a signing world made at test time: each case breaks
// one thing and must fail at the step that checks it, with its message.
#include "attest/verify.h"

#include <gtest/gtest.h>

#include <cctype>
#include <functional>

#include "attest/error.h"
#include "attest/testing/fixture.h"

namespace zelk::attest {
namespace {

using testing::BundleOptions;
using testing::WorkflowURI;

// Fixed hex SHA-256 that every test bundle is built for; cases that stand for another file pass a
// different digest to Verify, while the bundle keeps this one.
const std::string kDigest = "a0cfc71271d6e278e57cd332ff957c3f7043fdda354c4cbb190a30d56efa01bf";
// Pipeline is on and Workflows is empty, so this identity accepts only the shared pipeline called
// from the repository's build configuration workflow (its SANs() is empty, as IdentityTest shows).
const Identity kZelk{.Repo = "ondrax/zelk", .Ref = "refs/heads/main", .Pipeline = true};
// The build configuration URI that kZelk.BuildConfig() must match; a pipeline certificate naming
// any other configuration fails with "built by".
const std::string kBuildConfig = WorkflowURI("ondrax/zelk", "ci.yml", "refs/heads/main");

// Builds the shared pipeline's workflow URI at a tag. "v1.5.0" matches kPipelineRefPattern,
// "v1.5.0-rc1" fails because the whole ref must match, and "v2.0.0" fails on its major number.
std::string pipelineAt(const std::string& tag) {
  return WorkflowURI("ondrax/release-pipeline", "build.yml", "refs/tags/" + tag);
}

// Casting to unsigned char keeps std::toupper defined for bytes above 0x7F; the case uses it to
// show that the digest's case doesn't matter.
std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Starting options for each SignersAndSteps case: signed by the pipeline at v1.5.0 and built from
// kBuildConfig, which kZelk accepts, so each case's single change decides its outcome.
BundleOptions pipeline() {
  BundleOptions o;
  o.san = pipelineAt("v1.5.0");
  o.buildConfig = kBuildConfig;
  return o;
}

// Replaces the first `from` in `s`.
std::string replaced(std::string s, const std::string& from, const std::string& to) {
  // When `from` is absent the text is returned unchanged, so a BrokenBundles case whose needle
  // isn't found verifies the good bundle and shows up as an unexpected success.
  size_t i = s.find(from);
  if (i != std::string::npos) s.replace(i, from.size(), to);
  return s;
}

// Each test gets its own World and a trusted root parsed from that world's JSON, so bundles and
// root share keys.
class VerifyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto r = ParseTrustedRoot(world.TrustedRootJSON());
    // ASSERT in SetUp ends the test before any case can dereference an unset root.
    ASSERT_TRUE(r.ok()) << r.error();
    root = *r;
  }
  testing::World world;
  std::shared_ptr<const TrustedRoot> root;
};

// Each case applies one change to the pipeline bundle and may swap the identity or digest. An
// empty want means Verify must succeed; otherwise the text names the step expected to fail first.
TEST_F(VerifyTest, SignersAndSteps) {
  // Defaults let a success case give only a name and a change; a failing case must also spell out
  // identity and digest, because want is the last field.
  struct Case {
    std::string name;
    std::function<void(BundleOptions&)> change;
    Identity identity = kZelk;
    std::string digest = kDigest;
    std::string want;  // "" for success
  } cases[] = {
      {"pipeline release", [](BundleOptions&) {}},
      {"P-384 signing key", [](BundleOptions& o) { o.p384 = true; }},
      {"in-toto 0.1, upper-case digest",
       [](BundleOptions& o) { o.statementType = "https://in-toto.io/Statement/v0.1"; }, kZelk, upper(kDigest)},
      {"listed workflow",
       [](BundleOptions& o) { o.san = WorkflowURI("ondrax/zelk-morrik", "ci.yml", "refs/heads/main"); },
       Identity{.Repo = "ondrax/zelk-morrik", .Ref = "refs/heads/main", .Workflows = {"release.yml", "ci.yml"}}},
      {"default workflow", [](BundleOptions& o) { o.san = WorkflowURI("ondrax/x", "release.yml", "refs/heads/main"); },
       Identity{.Repo = "ondrax/x", .Ref = "refs/heads/main"}},
      {"another workflow than the default",
       [](BundleOptions& o) { o.san = WorkflowURI("ondrax/x", "ci.yml", "refs/heads/main"); },
       Identity{.Repo = "ondrax/x", .Ref = "refs/heads/main"}, kDigest,
       "attestation identity: signed by https://github.com/ondrax/x/.github/workflows/ci.yml@refs/heads/main, want "
       "https://github.com/ondrax/x/.github/workflows/release.yml@refs/heads/main"},
      {"pipeline at a release candidate", [](BundleOptions& o) { o.san = pipelineAt("v1.5.0-rc1"); }, kZelk, kDigest,
       "attestation identity: signed by " + pipelineAt("v1.5.0-rc1") + ", want " +
           "https://github.com/ondrax/release-pipeline/.github/workflows/build.yml@refs/tags/v1.<minor>.<patch> called "
           "from " +
           kBuildConfig},
      {"pipeline at another major", [](BundleOptions& o) { o.san = pipelineAt("v2.0.0"); }, kZelk, kDigest,
       "attestation identity: signed by " + pipelineAt("v2.0.0") + ", want " +
           "https://github.com/ondrax/release-pipeline/.github/workflows/build.yml@refs/tags/v1.<minor>.<patch> called "
           "from " +
           kBuildConfig},
      {"pipeline called from another repository",
       [](BundleOptions& o) { o.buildConfig = WorkflowURI("mallory/zelk", "ci.yml", "refs/heads/main"); }, kZelk,
       kDigest,
       "attestation identity: built by \"https://github.com/mallory/zelk/.github/workflows/ci.yml@refs/heads/main\", "
       "want " +
           kBuildConfig},
      {"pipeline without a build configuration", [](BundleOptions& o) { o.buildConfig.reset(); }, kZelk, kDigest,
       "attestation identity: built by \"\", want " + kBuildConfig},
      {"another issuer", [](BundleOptions& o) { o.issuer = "https://accounts.example"; }, kZelk, kDigest,
       "attestation identity: issuer \"https://accounts.example\", want https://token.actions.githubusercontent.com"},
      {"two URIs", [](BundleOptions& o) { o.extraURIs = {"https://example.com/other"}; }, kZelk, kDigest,
       "attestation identity: the certificate needs exactly one URI subject alternative name"},
      {"no code signing", [](BundleOptions& o) { o.codeSigning = false; }, kZelk, kDigest,
       "attestation certificate: doesn't chain to a trusted Fulcio root at its integrated time 2025-06-15T15:06:40Z"},
      {"another payload type", [](BundleOptions& o) { o.payloadType = "text/plain"; }, kZelk, kDigest,
       "attestation predicate: payload type \"text/plain\" isn't in-toto"},
      {"another statement type", [](BundleOptions& o) { o.statementType = "https://example.com/x"; }, kZelk, kDigest,
       "attestation predicate: statement type \"https://example.com/x\""},
      {"another predicate", [](BundleOptions& o) { o.predicateType = "https://slsa.dev/provenance/v0.2"; }, kZelk,
       kDigest, "attestation predicate: predicate type \"https://slsa.dev/provenance/v0.2\" isn't SLSA provenance v1"},
      {"another file", [](BundleOptions&) {}, kZelk, std::string(64, '0'),
       "attestation subject: no subject has the file's SHA-256"},
      {"no file digest", [](BundleOptions&) {}, kZelk, "", "attestation subject: no subject has the file's SHA-256"},
      {"two envelope signatures", [](BundleOptions& o) { o.extraEnvelopeSignature = true; }, kZelk, kDigest,
       "attestation dsse: needs exactly one signature, has 2"},
      {"no integrated time", [](BundleOptions& o) { o.integratedTime = 0; }, kZelk, kDigest,
       "attestation tlog: no integrated time"},
      {"no timestamp", [](BundleOptions& o) { o.scts.clear(); }, kZelk, kDigest, "attestation sct: no embedded SCT"},
      {"timestamp signed wrongly", [](BundleOptions& o) { o.scts[0].corruptSignature = true; }, kZelk, kDigest,
       "attestation sct: no embedded SCT verifies with a trusted certificate transparency log"},
      {"bad signed entry timestamp", [](BundleOptions& o) { o.corruptSET = true; }, kZelk, kDigest,
       "attestation set: the signed entry timestamp doesn't verify with the log's key"},
      {"negative log index", [](BundleOptions& o) { o.logIndex = -1; }, kZelk, kDigest,
       "attestation set: no log index"},
      {"a tree of one",
       [](BundleOptions& o) {
         // A one-leaf tree at index 0 needs an empty proof: the root is the leaf hash itself, as
         // RootFromProofTest checks.
         o.treeSize = 1;
         o.leafIndex = 0;
       }},
      {"first leaf of many",
       [](BundleOptions& o) {
         // Index 0 of 1000 leaves: index XOR (size−1) = 999 has bit length 10 and no set bits
         // remain above it, so the proof has ten hashes, each a right sibling.
         o.treeSize = 1000;
         o.leafIndex = 0;
       }},
      {"checkpoint origin is the host alone", [](BundleOptions& o) { o.checkpointOrigin = "rekor.test"; }},
      {"checkpoint of another log", [](BundleOptions& o) { o.checkpointOrigin = "rekor.example - 1"; }, kZelk, kDigest,
       "attestation checkpoint: it isn't a checkpoint of https://rekor.test"},
      {"checkpoint signed wrongly", [](BundleOptions& o) { o.corruptCheckpoint = true; }, kZelk, kDigest,
       "attestation checkpoint: no signature by rekor.test verifies"},
  };
  // Each case starts from fresh pipeline() options, so changes never leak between cases. The
  // bundle is always built for kDigest, which makes the digest cases a mismatch on the verifying
  // side.
  for (const auto& c : cases) {
    BundleOptions o = pipeline();
    c.change(o);
    base::Error err = Verify(world.Bundle(kDigest, o), c.digest, *root, c.identity);
    EXPECT_EQ(err.Text(), c.want) << c.name;
    // Failures must also carry the attest error type; base::As yields null for any other error,
    // such as one passed up from a lower layer without wrapping.
    if (!c.want.empty()) {
      EXPECT_NE(base::As<Error>(err), nullptr) << c.name;
    }
  }
}

TEST_F(VerifyTest, BrokenBundles) {
  // The bundle is serialized JSON, and each case below edits its text directly.
  const std::string good = world.Bundle(kDigest, pipeline());
  // The unedited bundle must verify first, so every failure below comes from its edit alone.
  ASSERT_FALSE(Verify(good, kDigest, *root, kZelk));
  // The 15 skipped characters are the length of "\"tlogEntries\":[". The entry's text ends where
  // "],\"certificate\"" begins, which depends on the fixture writing the certificate right after
  // the entry array.
  std::string entry = good.substr(good.find("\"tlogEntries\":[") + 15);
  entry = entry.substr(0, entry.find("],\"certificate\""));
  // Skips the 11 characters of "\"hashes\":[\"" and takes 44, the padded Base64 length of a
  // 32-byte hash: 30 bytes give 40 characters and the last 2 give 4, one of them "=". The
  // replacement below has the same length and size, so it gets past the size check and fails only
  // in the proof arithmetic.
  std::string hash = good.substr(good.find("\"hashes\":[\"") + 11, 44);
  struct Case {
    std::string name, bundle, want;
  } cases[] = {
      {"not JSON", good.substr(0, good.size() / 2), "attestation bundle: doesn't parse"},
      {"bad Base64", replaced(good, "\"rawBytes\":\"", "\"rawBytes\":\"!"), "attestation bundle: doesn't parse"},
      {"v0.2",
       replaced(good, "application/vnd.dev.sigstore.bundle.v0.3+json",
                "application/vnd.dev.sigstore.bundle+json;version=0.2"),
       "attestation bundle: media type \"application/vnd.dev.sigstore.bundle+json;version=0.2\" isn't a v0.3 Sigstore "
       "bundle"},
      {"v0.3 by its older name",
       replaced(good, "application/vnd.dev.sigstore.bundle.v0.3+json",
                "application/vnd.dev.sigstore.bundle+json;version=0.3"),
       ""},
      {"two entries", replaced(good, "\"tlogEntries\":[" + entry, "\"tlogEntries\":[" + entry + "," + entry),
       "attestation bundle: needs one DSSE envelope, one certificate and one transparency log entry"},
      {"a key hint instead of a certificate",
       replaced(good, "\"certificate\":{\"rawBytes\"", "\"publicKey\":{\"hint\""),
       "attestation bundle: needs one DSSE envelope, one certificate and one transparency log entry"},
      {"a certificate that is not one",
       replaced(good, "\"certificate\":{\"rawBytes\":\"", "\"certificate\":{\"rawBytes\":\"AAAA"),
       "attestation certificate: doesn't parse"},
      {"another entry kind",
       replaced(good, "\"kind\":\"dsse\",\"version\":\"0.0.1\"", "\"kind\":\"intoto\",\"version\":\"0.0.2\""),
       "attestation tlog: entry kind intoto 0.0.2 isn't dsse 0.0.1"},
      {"a corrupted proof hash", replaced(good, hash, std::string(43, 'A') + "="),
       "attestation inclusion: the proof doesn't lead to the root hash"},
      {"no inclusion proof", replaced(good, "\"inclusionProof\":", "\"inclusionProofGone\":"),
       "attestation inclusion: no inclusion proof"},
      {"no promise", replaced(good, "\"inclusionPromise\":", "\"inclusionPromiseGone\":"),
       "attestation set: no signed entry timestamp"},
  };
  // Every broken bundle is checked against the same digest, root and identity that the good bundle
  // passed with.
  for (const auto& c : cases) EXPECT_EQ(Verify(c.bundle, kDigest, *root, kZelk).Text(), c.want) << c.name;
}

// Moves validity windows in copies of the root around the entry's integrated time t. This shows
// that the current time plays no part and that window ends are inclusive.
TEST_F(VerifyTest, TrustIsJudgedAtTheIntegratedTime) {
  const std::string bundle = world.Bundle(kDigest, pipeline());
  // Integrated time is in seconds since the Unix epoch; pipeline() supplies the same value that
  // the bundle was built with.
  const Time t = Time{std::chrono::seconds(pipeline().integratedTime)};
  {
    // A copy, so this block's edits don't reach the fixture's shared root or the other blocks.
    TrustedRoot r = *root;
    // A log window ending one second before t rejects the entry at the tlog step; moving the end
    // to t then passes.
    r.tlogs[0].valid.end = t - std::chrono::seconds(1);
    EXPECT_EQ(Verify(bundle, kDigest, r, kZelk).Text(),
              "attestation tlog: the entry's log isn't a trusted transparency log at its integrated time");
    r.tlogs[0].valid.end = t;  // both ends count
    EXPECT_FALSE(Verify(bundle, kDigest, r, kZelk));
  }
  {
    TrustedRoot r = *root;
    // An authority whose window opens one second after t no longer vouches for the certificate, so
    // the chain check fails.
    r.authorities[0].valid.start = t + std::chrono::seconds(1);
    EXPECT_EQ(Verify(bundle, kDigest, r, kZelk).Text(),
              "attestation certificate: doesn't chain to a trusted Fulcio root at its integrated time "
              "2025-06-15T15:06:40Z");
  }
  {
    TrustedRoot r = *root;
    r.ctlogs[0].valid.start = t;  // the timestamp is the certificate's start, a minute earlier
    EXPECT_EQ(Verify(bundle, kDigest, r, kZelk).Text(),
              "attestation sct: no embedded SCT verifies with a trusted certificate transparency log");
  }
  {
    // Another world's authority and logs trust none of this.
    testing::World other;
    // Keys made by another World are unrelated to this bundle, so verification stops at the first
    // trust step, the certificate chain.
    auto r = ParseTrustedRoot(other.TrustedRootJSON());
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(Verify(bundle, kDigest, **r, kZelk).Text(),
              "attestation certificate: doesn't chain to a trusted Fulcio root at its integrated time "
              "2025-06-15T15:06:40Z");
  }
}

// String() lists the accepted signers: listed or default workflows first, then the pipeline clause
// when Pipeline is on. SANs() holds only the plain workflow URIs.
TEST(IdentityTest, Texts) {
  EXPECT_EQ(kZelk.String(),
            "https://github.com/ondrax/release-pipeline/.github/workflows/build.yml@refs/tags/v1.<minor>.<patch> "
            "called from https://github.com/ondrax/zelk/.github/workflows/ci.yml@refs/heads/main");
  // workflows() falls back to the default only when Pipeline is off, so kZelk accepts no direct
  // workflow.
  EXPECT_TRUE(kZelk.SANs().empty());
  Identity morrik{
      .Repo = "ondrax/zelk-morrik", .Ref = "refs/heads/main", .Pipeline = true, .Workflows = {"release.yml", "ci.yml"}};
  EXPECT_EQ(morrik.String(),
            "https://github.com/ondrax/zelk-morrik/.github/workflows/release.yml@refs/heads/main or "
            "https://github.com/ondrax/zelk-morrik/.github/workflows/ci.yml@refs/heads/main or "
            "https://github.com/ondrax/release-pipeline/.github/workflows/build.yml@refs/tags/v1.<minor>.<patch> "
            "called from https://github.com/ondrax/zelk-morrik/.github/workflows/ci.yml@refs/heads/main");
  // With Pipeline off and no Workflows, the one accepted URI uses kDefaultWorkflow.
  Identity plain{.Repo = "o/n", .Ref = "refs/heads/main"};
  EXPECT_EQ(plain.SANs(),
            std::vector<std::string>{"https://github.com/o/n/.github/workflows/release.yml@refs/heads/main"});
}

// The proof length is inner + border, where inner is the bit length of index XOR (size−1) and
// border is the count of set bits of index above inner. For index 5 and size 6: 5 XOR 5 = 0, so
// inner is 0 and border is popcount(5) = 2, giving two hashes.
TEST(RootFromProofTest, Shapes) {
  const std::string leaf(32, 'L');
  auto one = RootFromProof(0, 1, leaf, {});
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(*one, leaf);
  const std::string h(32, 'h');
  // Two 32-byte hashes match the length that index 5 of 6 needs, so the call succeeds whatever
  // their values.
  EXPECT_TRUE(RootFromProof(5, 6, leaf, {h, h}).ok());
  struct Case {
    std::uint64_t index, size;
    std::vector<std::string> proof;
    std::string want;
  } cases[] = {
      {5, 6, {h, h, h}, "the proof has 3 hashes, want 2"},
      {6, 6, {}, "index 6 is past the tree size 6"},
      {0, 0, {}, "index 0 is past the tree size 0"},
      {5, 6, {h, std::string(31, 'h')}, "a proof hash has 31 bytes"},
      {0, 2, {}, "the proof has 0 hashes, want 1"},
  };
  for (const auto& c : cases) {
    auto r = RootFromProof(c.index, c.size, leaf, c.proof);
    ASSERT_FALSE(r.ok()) << c.want;
    EXPECT_EQ(r.error().Text(), c.want);
  }
  // The largest tree: nothing overflows.
  std::uint64_t max = ~std::uint64_t{0};
  // Index max−1 with size max gives inner 0 and border popcount(max−1) = 63, hence 63 hashes.
  auto r = RootFromProof(max - 1, max, leaf, std::vector<std::string>(63, h));
  EXPECT_TRUE(r.ok()) << r.error();
}

}  // namespace
}  // namespace zelk::attest
