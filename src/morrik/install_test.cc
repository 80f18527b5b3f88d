// The install command against a fake release host on 127.0.0.1.
#include "morrik/install.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "morrik/testing/standin.h"
#include "testkit/page_server.h"

namespace zelk::morrik {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::TempDir;

std::string sha256(std::string_view d) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(d.data(), d.size(), md, &n, EVP_sha256(), nullptr);
  std::string out;
  for (unsigned int i = 0; i < n; i++) out += fmt::format("{:02x}", md[i]);
  return out;
}

void write(const std::string& path, std::string_view text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

std::string read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string AssetName() {
#if defined(__aarch64__)
  return "morrik-linux-arm64";
#else
  return "morrik-linux-amd64";
#endif
}

class InstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = testkit::PageServer::Start(host.path());
    ASSERT_TRUE(s.ok()) << s.error();
    server = std::move(*s);
    saved = getenv("XDG_DATA_HOME") ? std::optional<std::string>(getenv("XDG_DATA_HOME")) : std::nullopt;
    ::setenv("XDG_DATA_HOME", data.path().c_str(), 1);
    ::setenv("ZELK_UPDATE_API_BASE", (server->Url() + "api/").c_str(), 1);
    // A binary that leaves a mark if it is ever run.
    asset = "#!/bin/sh\ntouch " + data.path() + "/ran\necho zelk-morrik 0.6.3\n";
    Publish("v0.6.3", true, sha256(asset));
  }
  void TearDown() override {
    if (saved) {
      ::setenv("XDG_DATA_HOME", saved->c_str(), 1);
    } else {
      ::unsetenv("XDG_DATA_HOME");
    }
    ::unsetenv("ZELK_UPDATE_API_BASE");
  }
  void Publish(const std::string& tag, bool withAsset, const std::string& sum) {
    std::string name = AssetName();
    std::string assets = fmt::format(R"({{"name":"SHA256SUMS","browser_download_url":"{}"}})", server->Url("dl/SHA256SUMS"));
    if (withAsset) {
      assets += fmt::format(R"(,{{"name":"{}","browser_download_url":"{}"}})", name, server->Url("dl/" + name));
    }
    write(host.path() + "/api/repos/ondrax/zelk-morrik/releases/latest",
          fmt::format(R"({{"tag_name":"{}","assets":[{}]}})", tag, assets));
    write(host.path() + "/dl/" + name, asset);
    write(host.path() + "/dl/SHA256SUMS", sum + "  " + name + "\n" + std::string(64, '0') + "  other\n");
  }
  int Install(std::vector<std::string> args) {
    out.str("");
    err.str("");
    return RunInstall({}, args, out, err);
  }
  std::string Dest() const { return data.path() + "/zelk/bin/morrik"; }
  bool Ran() const { return std::filesystem::exists(data.path() + "/ran"); }

  TempDir host, data;
  std::unique_ptr<testkit::PageServer> server;
  std::optional<std::string> saved;
  std::string asset;
  std::ostringstream out, err;
};

TEST_F(InstallTest, NamesAndHelp) {
  EXPECT_EQ(Install({"--help"}), 0);
  EXPECT_THAT(out.str(), StartsWith("usage: zelk install morrik [--checksum-only]\n\n"));
  for (auto args : std::vector<std::vector<std::string>>{{}, {"--checksum-only", "morrik"}, {"other"}, {"morrik", "x"}}) {
    EXPECT_EQ(Install(args), 2);
    EXPECT_THAT(err.str(), StartsWith("zelk install: name morrik\n\nusage: zelk install morrik"));
  }
}

TEST_F(InstallTest, WithoutAnAttestationNothingIsInstalled) {
  EXPECT_EQ(Install({"morrik"}), 1);
  EXPECT_THAT(err.str(), HasSubstr("nothing was installed"));
  EXPECT_FALSE(std::filesystem::exists(Dest()));
}

TEST_F(InstallTest, ChecksumOnlyInstallsOnceAndNeverRunsTheDownload) {
  EXPECT_EQ(Install({"morrik", "--checksum-only"}), 0) << err.str();
  EXPECT_EQ(err.str(), "zelk install: warning: --checksum-only skips the attestation; only SHA256SUMS is checked\n");
  EXPECT_EQ(out.str(), fmt::format("installing morrik 0.6.3 from ondrax/zelk-morrik\n"
                                   "installed morrik 0.6.3 at {} (SHA256SUMS only; the attestation wasn't checked)\n",
                                   Dest()));
  EXPECT_EQ(read(Dest()), asset);
  struct stat st{};
  ASSERT_EQ(::stat(Dest().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  EXPECT_EQ(Install({"morrik", "--checksum-only"}), 0);
  EXPECT_EQ(out.str(), fmt::format("morrik 0.6.3 is already installed at {}\n", Dest()));
  EXPECT_FALSE(Ran());
}

TEST_F(InstallTest, RefusesBadReleases) {
  struct Case {
    std::string tag;
    bool withAsset;
    std::string sum, error;
  } cases[] = {
      {"v0.6.3", true, std::string(64, 'a'), "zelk install: " + AssetName() + " has SHA-256 "},
      {"v0.5.1", true, sha256(asset), "zelk install: ondrax/zelk-morrik 0.5.1 is older than 0.6.0, the first release zelk works with\n"},
      {"latest", true, sha256(asset), "zelk install: ondrax/zelk-morrik: the latest release has an unexpected tag \"latest\"\n"},
      {"v0.6.3", false, sha256(asset), "zelk install: ondrax/zelk-morrik: release 0.6.3 has no morrik-linux-"},
  };
  for (const auto& c : cases) {
    Publish(c.tag, c.withAsset, c.sum);
    EXPECT_EQ(Install({"morrik", "--checksum-only"}), 1) << c.tag;
    EXPECT_THAT(err.str(), HasSubstr(c.error)) << c.tag;
    EXPECT_FALSE(std::filesystem::exists(Dest())) << c.tag;
    EXPECT_FALSE(std::filesystem::exists(Dest() + ".new")) << c.tag;
  }
  EXPECT_FALSE(Ran());
  // No host answers.
  ::setenv("ZELK_UPDATE_API_BASE", "http://127.0.0.1:1", 1);
  EXPECT_EQ(Install({"morrik", "--checksum-only"}), 1);
  EXPECT_THAT(err.str(), HasSubstr("zelk install: ondrax/zelk-morrik: asking GitHub for the latest release: "));
}

TEST(VersionTest, IsNewer) {
  EXPECT_TRUE(IsNewer("0.6.0", "0.5.9"));
  EXPECT_TRUE(IsNewer("v0.10", " 0.9.9 "));
  EXPECT_FALSE(IsNewer("0.6.0", "0.6.0"));
  EXPECT_FALSE(IsNewer("0.6.x", "0.6.0"));
  EXPECT_FALSE(IsNewer("0.6", "0.6.0"));
}

}  // namespace
}  // namespace zelk::morrik
