// The public Sigstore conformance cases: each folder holds a bundle whose
// name says whether it must verify ("_fail" when not), the signed file
// (else a.txt beside the folders) and sometimes a trusted root of its own
// (else the public instance's).
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include <fmt/format.h>

#include "attest/error.h"
#include "attest/verify.h"
#include "zelk_paths.h"

namespace zelk::attest {
namespace {

namespace fs = std::filesystem;

const fs::path kCases = fs::path(ZELK_TESTDATA_DIR) / "sigstore" / "bundle-verify";

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string sha256Hex(const std::string& data) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  std::string out;
  for (unsigned char c : md) out += fmt::format("{:02x}", c);
  return out;
}

// The signer every case expects unless its folder names another.
const Identity kConformanceSigner{
    .Repo = "sigstore-conformance/extremely-dangerous-public-oidc-beacon",
    .Ref = "refs/heads/main",
    .Workflows = {"extremely-dangerous-oidc-beacon.yml"},
};

// The cases this verifier covers (a v0.3 bundle with an in-toto statement in
// a DSSE envelope, logged as a dsse 0.0.1 entry with an integrated time, and
// bundles refused before their content matters), with the step each failing
// one must fail at.
const std::map<std::string, std::string> kCovered = {
    {"bundle-malformed-json_fail", "bundle"}, {"bundle-unknown-version_fail", "bundle"},
    {"happy-path-intoto-in-dsse-v3", ""},     {"dsse-invalid-sig_fail", "dsse"},
    {"dsse-mismatch-envelope_fail", "tlog"},  {"dsse-mismatch-sig_fail", "tlog"},
};

TEST(ConformanceTest, EveryCaseVerifiesOrFailsAsNamed) {
  ASSERT_TRUE(fs::is_directory(kCases)) << kCases;
  int covered = 0;
  for (const auto& dir : fs::directory_iterator(kCases)) {
    if (!dir.is_directory()) continue;
    std::string name = dir.path().filename().string();
    bool mustFail = name.ends_with("_fail");
    fs::path artifact = fs::exists(dir.path() / "artifact") ? dir.path() / "artifact" : kCases / "a.txt";
    fs::path rootFile = fs::exists(dir.path() / "trusted_root.json") ? dir.path() / "trusted_root.json"
                                                                     : kCases.parent_path() / "trusted_root.json";
    auto root = ParseTrustedRoot(read(rootFile));
    base::Error err;
    if (!root.ok()) {
      err = root.error();
    } else {
      err = Verify(read(dir.path() / "bundle.sigstore.json"), sha256Hex(read(artifact)), **root, kConformanceSigner);
    }
    auto it = kCovered.find(name);
    if (it == kCovered.end()) {
      // Outside what the verifier covers: never accepted.
      EXPECT_TRUE(err) << name << " verified, but this verifier does not cover it";
      continue;
    }
    covered++;
    if (!mustFail) {
      EXPECT_FALSE(err) << name << ": " << err;
      continue;
    }
    ASSERT_TRUE(err) << name << " verified";
    const auto* detail = base::As<Error>(err);
    ASSERT_NE(detail, nullptr) << name << ": " << err;
    EXPECT_EQ(detail->Step(), it->second) << name << ": " << err;
  }
  EXPECT_EQ(covered, static_cast<int>(kCovered.size()));
}

}  // namespace
}  // namespace zelk::attest
