// The install command against a fake release host on 127.0.0.1 (TLS with a
// CA made at test time) whose attestations come from a signing world of its
// own, both named to the checker through the test hooks.
#include "morrik/install.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <sys/stat.h>

#include <filesystem>
#include <list>
#include <sstream>

#include "attest/testing/fixture.h"
#include "attest/trusted_root.h"
#include "testkit/env.h"
#include "testkit/fake_host.h"
#include "testkit/files.h"
#include "testkit/temp_dir.h"
#include "testkit/test_ca.h"
#include "update/checker.h"

namespace zelk::morrik {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The release asset name the test publishes, chosen by the CPU the test is built for.
std::string assetName() {
#if defined(__aarch64__)
  return "morrik-linux-arm64";
#else
  return "morrik-linux-amd64";
#endif
}

class InstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Start's result must be false, so a failure to start the fake host stops the test here.
    ASSERT_FALSE(web.Start());
    // The signing world's trusted root is written into the site folder and then named to the
    // attestation check.
    testkit::WriteFile(root, world.TrustedRootJSON());
    // Dest and Ran expect the data folder under this temp dir.
    env.emplace_back("XDG_DATA_HOME", data.path());
    env.emplace_back("SSL_CERT_FILE", ca.CAFile());
    update::SetReleaseHost(host->Url("api/"));
    attest::SetTrustedRootFile(root);
    // A companion that leaves a mark when it is run.
    asset = Companion("0.6.3");
  }
  void TearDown() override {
    // Both hooks are reset to "" so no later test inherits the fake host or its root.
    update::SetReleaseHost("");
    attest::SetTrustedRootFile("");
  }
  std::string Companion(const std::string& version) {
    // The script touches ran, so Ran tells whether the download was executed. It also prints a
    // line with a version for the probe to read.
    return "#!/bin/sh\ntouch " + data.path() + "/ran\necho zelk-morrik " + version + "\n";
  }
  // Publishes `tag` with `file` as the companion; SHA256SUMS lists `listed`
  // (the file's own digest by default).
  void Publish(const std::string& tag, const std::string& file, std::string listed = "") {
    // By default the file's own digest is listed; passing another digest makes the checksum
    // mismatch.
    if (listed.empty()) listed = attest::testing::Sha256Hex(file);
    testkit::WriteFile(site / ("dl/" + assetName()), file);
    // A second line under another name means the checker must pick the digest by asset name.
    testkit::WriteFile(site / "dl/SHA256SUMS", listed + "  " + assetName() + "\n" + std::string(64, '0') + "  other\n");
    // The latest-release JSON names the tag and the fake host URLs of both assets; the doubled
    // braces are fmt escapes for literal ones.
    testkit::WriteFile(site / "api/repos/ondrax/zelk-morrik/releases/latest",
                       fmt::format(R"({{"tag_name":"{}","assets":[{{"name":"SHA256SUMS","browser_download_url":"{}"}},)"
                                   R"({{"name":"{}","browser_download_url":"{}"}}]}})",
                                   tag, host->Url("dl/SHA256SUMS"), assetName(), host->Url("dl/" + assetName())));
  }
  // An attestation of `file` by the companion's release workflow.
  void Attest(const std::string& file) {
    attest::testing::BundleOptions o;
    // The subject is the release workflow on main, one of the workflows the companion lists.
    o.san = attest::testing::WorkflowURI("ondrax/zelk-morrik", "release.yml", "refs/heads/main");
    // Filed under the file's digest, so the attestation is found only for a download with that
    // same SHA-256.
    testkit::WriteFile(site / ("api/repos/ondrax/zelk-morrik/attestations/sha256:" + attest::testing::Sha256Hex(file)),
                       attest::testing::World::AttestationList({world.Bundle(attest::testing::Sha256Hex(file), o)}));
  }
  int Install(std::vector<std::string> args) {
    // Clearing both streams and the ran mark makes each check see only this call.
    out.str("");
    err.str("");
    fs::remove(data / "ran");
    // An empty context and no clock, so the steady clock times the probes.
    return RunInstall({}, args, out, err);
  }
  std::string Dest() const { return data.path() + "/zelk/bin/morrik"; }
  bool Ran() const { return fs::exists(data.path() + "/ran"); }
  // What the bin folder holds besides the companion.
  std::vector<std::string> Leftovers() const {
    std::vector<std::string> out;
    std::error_code ec;
    // The error_code form yields no entries, instead of throwing, when bin does not exist yet.
    for (const auto& e : fs::directory_iterator(data.path() + "/zelk/bin", ec)) {
      std::string name = e.path().filename();
      if (name != "morrik") out.push_back(name);
    }
    return out;
  }

  testkit::TempDir data{"zelk-morrik-data"};
  attest::testing::World world;
  testkit::TLSFakeHost web;
  testkit::TempDir& site = web.site;
  testkit::TestCA& ca = web.ca;
  std::unique_ptr<testkit::FakeHost>& host = web.host;
  // Members are initialized in declaration order, so web is built before site, and site before
  // root.
  std::string root = site / "trusted_root.json";
  std::list<testkit::ScopedEnv> env;
  std::string asset;
  std::ostringstream out, err;
};

TEST_F(InstallTest, NamesAndHelp) {
  EXPECT_EQ(Install({"--help"}), 0);
  EXPECT_THAT(out.str(), StartsWith("usage: zelk install morrik [--checksum-only]\n\n"));
  for (auto args :
       std::vector<std::vector<std::string>>{{}, {"--checksum-only", "morrik"}, {"other"}, {"morrik", "x"}}) {
    EXPECT_EQ(Install(args), 2);
    EXPECT_THAT(err.str(), StartsWith("zelk install: name morrik\n\nusage: zelk install morrik"));
  }
}

TEST_F(InstallTest, InstallsAVerifiedCompanionOnceItAnswers) {
  Publish("v0.6.3", asset);
  Attest(asset);
  // Streaming err.str() shows the failure text when the exit code is wrong.
  EXPECT_EQ(Install({"morrik"}), 0) << err.str();
  EXPECT_EQ(err.str(), "");
  EXPECT_EQ(out.str(),
            fmt::format("installing morrik 0.6.3 from ondrax/zelk-morrik\n"
                        "installed morrik 0.6.3 at {} (SHA256SUMS and the build provenance attestation by "
                        "https://github.com/ondrax/zelk-morrik/.github/workflows/release.yml@refs/heads/main "
                        "or https://github.com/ondrax/zelk-morrik/.github/workflows/ci.yml@refs/heads/main or "
                        "https://github.com/ondrax/release-pipeline/.github/workflows/build.yml@refs/tags/"
                        "v1.<minor>.<patch> called from "
                        "https://github.com/ondrax/zelk-morrik/.github/workflows/ci.yml@refs/heads/main)\n",
                        Dest()));
  // The installed bytes are the published script, it ran to answer --version, and no staging file
  // is left in bin.
  EXPECT_EQ(testkit::ReadFile(Dest()), asset);
  EXPECT_TRUE(Ran());  // its --version, once verified
  EXPECT_EQ(Leftovers(), std::vector<std::string>{});

  // A second run finds 0.6.3 already at Dest and stops before downloading.
  EXPECT_EQ(Install({"morrik"}), 0);
  EXPECT_EQ(out.str(), fmt::format("morrik 0.6.3 is already installed at {}\n", Dest()));
}

TEST_F(InstallTest, RefusesWhatDoesNotVerifyOrAnswer) {
  const std::string silent = "#!/bin/sh\ntouch " + data.path() + "/ran\nexit 1\n";
  // stranger prints text with no version in it.
  const std::string stranger = "#!/bin/sh\ntouch " + data.path() + "/ran\necho I am not morrik\n";
  struct Case {
    std::string name;
    std::function<void()> publish;
    std::string error;
    bool runs;  // whether the download ran (only ever after it verified)
    bool checksumOnly = false;
  } cases[] = {
      {"a tampered byte", [&] { Publish("v0.6.3", asset + "#", attest::testing::Sha256Hex(asset)); },
       "zelk install: " + assetName() + " does not match its SHA-256 in SHA256SUMS\n", false},
      {"no attestation", [&] { Publish("v0.6.3", asset); },
       "zelk install: fetching the attestation of " + assetName() + ": HTTP 404 (no attestation)\n", false},
      {"an attestation of another file",
       [&] {
         Publish("v0.6.3", asset);
         Attest(asset);
         // A consistent 0.6.4 file and checksum are published, and the 0.6.3 attestation is moved
         // to the 0.6.4 digest's path, so it is fetched but its subject does not match.
         testkit::WriteFile(site / ("dl/" + assetName()), Companion("0.6.4"));
         testkit::WriteFile(site / "dl/SHA256SUMS",
                            attest::testing::Sha256Hex(Companion("0.6.4")) + "  " + assetName() + "\n");
         fs::rename(site / ("api/repos/ondrax/zelk-morrik/attestations/sha256:" + attest::testing::Sha256Hex(asset)),
                    site / ("api/repos/ondrax/zelk-morrik/attestations/sha256:" +
                            attest::testing::Sha256Hex(Companion("0.6.4"))));
       },
       "attestation subject: no subject has the file's SHA-256\n", false},
      {"a binary that does not answer --version",
       [&] {
         // silent exits 1 and prints nothing, so the probe reads "".
         Publish("v0.6.3", silent);
         Attest(silent);
       },
       "zelk install: the downloaded binary reports version \"\", expected 0.6.3\n", true},
      {"a binary that reports another version",
       [&] {
         // This passes the checksum and the attestation but reports 0.6.2, so only the --version
         // check refuses it.
         Publish("v0.6.3", Companion("0.6.2"));
         Attest(Companion("0.6.2"));
       },
       "zelk install: the downloaded binary reports version \"0.6.2\", expected 0.6.3\n", true},
      // Skipping the attestation skips no other check.
      {"checksum-only, a binary that reports another version", [&] { Publish("v0.6.3", Companion("0.6.2")); },
       "zelk install: the downloaded binary reports version \"0.6.2\", expected 0.6.3\n", true, true},
      {"checksum-only, a binary that is not the companion", [&] { Publish("v0.6.3", stranger); },
       "zelk install: the downloaded binary reports version \"\", expected 0.6.3\n", true, true},
      {"an older release", [&] { Publish("v0.5.1", asset); },
       "zelk install: ondrax/zelk-morrik 0.5.1 is older than 0.6.0, the first release zelk works with\n", false},
      {"a tag that is no version", [&] { Publish("latest", asset); },
       "zelk install: ondrax/zelk-morrik: the latest release has an unexpected tag \"latest\"\n", false},
  };
  for (const auto& c : cases) {
    // Each case starts from an empty api and dl, while trusted_root.json in the site folder stays.
    fs::remove_all(site / "api");
    fs::remove_all(site / "dl");
    c.publish();
    std::vector<std::string> args = {"morrik"};
    if (c.checksumOnly) args.push_back("--checksum-only");
    // Every case fails with exit code 1 and leaves neither a companion nor leftovers in bin.
    EXPECT_EQ(Install(args), 1) << c.name;
    EXPECT_THAT(err.str(), HasSubstr(c.error)) << c.name;
    EXPECT_FALSE(fs::exists(Dest())) << c.name;
    EXPECT_EQ(Leftovers(), std::vector<std::string>{}) << c.name;
    // runs is true only in cases whose download got past the checksum and any attestation, up to
    // the version probe.
    EXPECT_EQ(Ran(), c.runs) << c.name;
  }
}

TEST_F(InstallTest, ChecksumOnlyInstallsOnceTheDownloadAnswers) {
  Publish("v0.6.3", asset);
  // The flag after the name turns on checksum-only mode.
  EXPECT_EQ(Install({"morrik", "--checksum-only"}), 0) << err.str();
  EXPECT_EQ(err.str(), "zelk install: warning: --checksum-only skips the attestation; only SHA256SUMS is checked\n");
  EXPECT_EQ(out.str(), fmt::format("installing morrik 0.6.3 from ondrax/zelk-morrik\n"
                                   "installed morrik 0.6.3 at {} (SHA256SUMS only; the attestation wasn't checked)\n",
                                   Dest()));
  EXPECT_EQ(testkit::ReadFile(Dest()), asset);
  EXPECT_TRUE(Ran());
  struct stat st {};
  ASSERT_EQ(::stat(Dest().c_str(), &st), 0);
  // The installed companion has permissions 0755.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  // No request asked for an attestation path.
  for (const auto& r : host->TakeRequests()) EXPECT_EQ(r.path.find("attestations"), std::string::npos) << r.path;
}

TEST_F(InstallTest, NoHost) {
  // Pointing the release host away from the fake host makes the latest-release lookup fail, and
  // the message names that step.
  update::SetReleaseHost("https://127.0.0.1:1");
  EXPECT_EQ(Install({"morrik"}), 1);
  EXPECT_THAT(err.str(), HasSubstr("zelk install: ondrax/zelk-morrik: asking GitHub for the latest release: "));
}

}  // namespace
}  // namespace zelk::morrik
