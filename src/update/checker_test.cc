// The release checker against a fake release host on 127.0.0.1 (TLS with a
// CA made at test time) and a signing world of its own.
#include "update/checker.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <fmt/format.h>

#include "attest/testing/fixture.h"
#include "loop/loop.h"
#include "testkit/env.h"
#include "testkit/fake_host.h"
#include "testkit/files.h"
#include "testkit/processes.h"
#include "testkit/temp_dir.h"
#include "testkit/test_ca.h"
#include "testkit/wait.h"
#include "update/staging.h"

namespace zelk::update {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

attest::testing::BundleOptions zelkSigner() {
  attest::testing::BundleOptions o;
  o.san = attest::testing::WorkflowURI("ondrax/release-pipeline", "build.yml", "refs/tags/v1.5.0");
  o.buildConfig = attest::testing::WorkflowURI("ondrax/zelk", "ci.yml", "refs/heads/main");
  return o;
}

class CheckerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(web.Start());
    auto r = attest::ParseTrustedRoot(world.TrustedRootJSON());
    ASSERT_TRUE(r.ok());
    checker = NewChecker();
    checker.APIBase = host->Url("api");
    checker.HTTP.caPem = ca.CAPem();
    checker.Root = *r;
    checker.OS = "linux";
    checker.Arch = "amd64";
    checker.Verify = [this](base::Context, std::string path, std::string version) -> loop::Task<base::Error> {
      ran.push_back(path + " " + version);
      co_return base::Error();
    };
    exe = bin.path() + "/zelk";
    testkit::WriteFile(exe, "old binary");
  }

  std::string attestationPath(const std::string& digest) {
    return "api/repos/ondrax/zelk/attestations/sha256:" + digest;
  }

  // Publishes release `tag` whose file holds `asset`; SHA256SUMS names
  // `listed` for it (its real digest by default).
  void Publish(const std::string& tag, const std::string& asset, std::string listed = "") {
    if (listed.empty()) listed = attest::testing::Sha256Hex(asset);
    sums = fmt::format("{}  *zelk-linux-amd64\n{}  zelk-windows-amd64.exe\n", listed, std::string(64, 'b'));
    testkit::WriteFile(site / "dl/zelk-linux-amd64", asset);
    testkit::WriteFile(site / "dl/SHA256SUMS", sums);
    testkit::WriteFile(site / "api/repos/ondrax/zelk/releases/latest",
                       fmt::format(R"({{"tag_name":"{}","assets":[{{"name":"SHA256SUMS","browser_download_url":"{}"}},)"
                                   R"({{"name":"zelk-linux-amd64","browser_download_url":"{}"}}]}})",
                                   tag, host->Url("dl/SHA256SUMS"), host->Url("dl/zelk-linux-amd64")));
  }
  void Attest(const std::string& digest, std::vector<std::string> bundles) {
    testkit::WriteFile(site / attestationPath(digest), attest::testing::World::AttestationList(bundles));
  }

  base::Result<Release> latest() { return loop::BlockOn(checker.Latest(base::Context::Background())); }
  base::Error apply() {
    auto r = latest();
    if (!r.ok()) return r.error();
    return loop::BlockOn(checker.Apply(base::Context::Background(), *r, exe));
  }
  // The paths the host was asked for, in order.
  std::vector<std::string> asked() {
    std::vector<std::string> out;
    for (const auto& r : host->TakeRequests()) out.push_back(r.path);
    return out;
  }

  testkit::TempDir bin{"zelk-bin"};
  attest::testing::World world;
  testkit::TLSFakeHost web;
  testkit::TempDir& site = web.site;
  testkit::TestCA& ca = web.ca;
  std::unique_ptr<testkit::FakeHost>& host = web.host;
  Checker checker;
  std::string exe;
  std::string sums;
  std::vector<std::string> ran;
};

TEST_F(CheckerTest, LatestRelease) {
  Publish("v1.62.0", "new");
  auto r = latest();
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->Version, "1.62.0");
  EXPECT_EQ(r->AssetName, "zelk-linux-amd64");
  EXPECT_EQ(r->AssetURL, host->Url("dl/zelk-linux-amd64"));
  EXPECT_EQ(r->ChecksumsURL, host->Url("dl/SHA256SUMS"));
  auto req = host->NextRequest();
  ASSERT_TRUE(req);
  EXPECT_EQ(req->path, "/api/repos/ondrax/zelk/releases/latest");
  EXPECT_EQ(req->userAgent, "zelk-cli");
  EXPECT_EQ(req->accept, "application/vnd.github+json");
}

TEST_F(CheckerTest, LatestReleaseRefusals) {
  const std::string latestPath = site / "api/repos/ondrax/zelk/releases/latest";
  struct Case {
    std::string name;
    std::function<void()> publish;
    std::string want;
  } cases[] = {
      {"a tag with a suffix", [&] { Publish("1.62.0-beta", "x"); },
       "the latest release has an unexpected tag \"1.62.0-beta\""},
      {"no file for this platform",
       [&] {
         testkit::WriteFile(latestPath,
                            R"({"tag_name":"v2.0.1","assets":[{"name":"SHA256SUMS","browser_download_url":"u"}]})");
       },
       "release 2.0.1 has no zelk-linux-amd64"},
      {"no SHA256SUMS",
       [&] {
         testkit::WriteFile(
             latestPath, R"({"tag_name":"v2.0.1","assets":[{"name":"zelk-linux-amd64","browser_download_url":"u"}]})");
       },
       "release 2.0.1 has no SHA256SUMS"},
      {"no release", [&] { fs::remove(latestPath); }, "asking GitHub for the latest release: HTTP 404"},
      {"not JSON", [&] { testkit::WriteFile(latestPath, "<html>"); },
       "decoding the latest release: invalid character '<' looking for beginning of value"},
      {"a document over the limit", [&] { testkit::WriteFile(latestPath, "{}" + std::string(kMaxDocument - 1, ' ')); },
       "asking GitHub for the latest release: response larger than 1048576 bytes"},
  };
  for (const auto& c : cases) {
    c.publish();
    auto r = latest();
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().Text(), c.want) << c.name;
  }
  // Exactly at the limit is fine.
  testkit::WriteFile(latestPath, R"({"tag_name":"v3","assets":[]})");
  std::string doc = testkit::ReadFile(latestPath);
  testkit::WriteFile(latestPath, doc + std::string(kMaxDocument - doc.size(), ' '));
  auto r = latest();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "release 3 has no zelk-linux-amd64");
}

TEST_F(CheckerTest, AStalledHostIsGivenUpOn) {
  Publish("v1.62.0", "new");
  testkit::WriteFile(site / "api/repos/ondrax/zelk/releases/latest.hang", "");
  checker.HTTP.limit = 500ms;
  auto start = std::chrono::steady_clock::now();
  auto r = latest();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(base::IsTimeout(r.error())) << r.error();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST_F(CheckerTest, AppliesAVerifiedRelease) {
  std::string asset = "new binary";
  Publish("v1.5.0", asset);
  Attest(attest::testing::Sha256Hex(asset), {world.Bundle(attest::testing::Sha256Hex(asset), zelkSigner())});
  ASSERT_FALSE(apply());
  EXPECT_EQ(testkit::ReadFile(exe), asset);
  EXPECT_FALSE(fs::exists(exe + ".new"));
  EXPECT_EQ(ran, std::vector<std::string>{exe + ".new 1.5.0"});
  EXPECT_EQ(fs::status(exe).permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
  std::vector<std::string> want = {"/api/repos/ondrax/zelk/releases/latest", "/dl/SHA256SUMS", "/dl/zelk-linux-amd64",
                                   "/" + attestationPath(attest::testing::Sha256Hex(asset))};
  EXPECT_EQ(asked(), want);
}

TEST_F(CheckerTest, FollowsRedirectsToTheFile) {
  std::string asset = "redirected binary";
  Publish("v1.5.0", asset);
  testkit::WriteFile(site / "cdn/zelk", asset);
  fs::remove(site / "dl/zelk-linux-amd64");
  testkit::WriteFile(site / "dl/zelk-linux-amd64.redirect", host->Url("cdn/zelk"));
  Attest(attest::testing::Sha256Hex(asset), {world.Bundle(attest::testing::Sha256Hex(asset), zelkSigner())});
  ASSERT_FALSE(apply());
  EXPECT_EQ(testkit::ReadFile(exe), asset);
}

TEST_F(CheckerTest, RefusesWhatDoesNotVerify) {
  const std::string asset = "new binary";
  const std::string digest = attest::testing::Sha256Hex(asset);
  attest::testing::BundleOptions stranger = zelkSigner();
  stranger.buildConfig = attest::testing::WorkflowURI("mallory/zelk", "ci.yml", "refs/heads/main");
  struct Case {
    std::string name;
    std::function<void()> publish;
    std::string want;
    int attestations;  // asked for: 0 none, 1 the file's, 2 the file's then SHA256SUMS'
  } cases[] = {
      {"a byte changed on the way", [&] { Publish("v1.5.0", asset, attest::testing::Sha256Hex("new binarY")); },
       "zelk-linux-amd64 does not match its SHA-256 in SHA256SUMS", 0},
      {"no entry in SHA256SUMS",
       [&] {
         Publish("v1.5.0", asset);
         testkit::WriteFile(site / "dl/SHA256SUMS", "0000  other\n");
       },
       "SHA256SUMS has no entry for zelk-linux-amd64", 0},
      {"no attestation at all", [&] { Publish("v1.5.0", asset); },
       "fetching the attestation of zelk-linux-amd64: HTTP 404 (no attestation)", 2},
      {"an empty attestation list",
       [&] {
         Publish("v1.5.0", asset);
         Attest(digest, {});
       },
       "zelk-linux-amd64 has no attestation (no attestation)", 2},
      {"an attestation by someone else",
       [&] {
         Publish("v1.5.0", asset);
         Attest(digest, {world.Bundle(digest, stranger)});
         Attest(attest::testing::Sha256Hex(sums), {world.Bundle(attest::testing::Sha256Hex(sums), zelkSigner())});
       },
       "no attestation of zelk-linux-amd64 by " + checker.Identity().String() +
           " verifies: attestation identity: built by \"https://github.com/mallory/zelk/.github/workflows/ci.yml@refs/"
           "heads/main\", want https://github.com/ondrax/zelk/.github/workflows/ci.yml@refs/heads/main",
       1},
      {"a bad attestation of SHA256SUMS",
       [&] {
         Publish("v1.5.0", asset);
         Attest(attest::testing::Sha256Hex(sums), {world.Bundle(attest::testing::Sha256Hex(asset), zelkSigner())});
       },
       "no attestation of SHA256SUMS by " + checker.Identity().String() +
           " verifies: attestation subject: no subject has the file's SHA-256",
       2},
  };
  for (const auto& c : cases) {
    fs::remove_all(site / "api");
    fs::remove_all(site / "dl");
    c.publish();
    (void)asked();
    EXPECT_EQ(apply().Text(), c.want) << c.name;
    EXPECT_EQ(testkit::ReadFile(exe), "old binary") << c.name;
    EXPECT_FALSE(fs::exists(exe + ".new")) << c.name;
    EXPECT_TRUE(ran.empty()) << c.name << ": the download was run";
    std::vector<std::string> want;
    if (c.attestations >= 1) want.push_back(digest);
    if (c.attestations == 2) want.push_back(attest::testing::Sha256Hex(sums));
    // The host logs a request on a thread of its own, so the last line can
    // come in after the checker has its answer.
    std::vector<std::string> attestations;
    (void)testkit::WaitUntil(
        [&] {
          for (const std::string& p : asked()) {
            if (p.find("/attestations/sha256:") != std::string::npos)
              attestations.push_back(p.substr(p.rfind(':') + 1));
          }
          return attestations.size() >= want.size();
        },
        "the host's log of the attestation requests");
    EXPECT_EQ(attestations, want) << c.name;
  }
}

TEST_F(CheckerTest, FallsBackToTheAttestationOfSHA256SUMS) {
  const std::string asset = "new binary";
  Publish("v1.5.0", asset);
  Attest(attest::testing::Sha256Hex(sums), {world.Bundle(attest::testing::Sha256Hex(sums), zelkSigner())});
  ASSERT_FALSE(apply());
  EXPECT_EQ(testkit::ReadFile(exe), asset);
}

TEST_F(CheckerTest, ChecksumOnlyNeitherAsksForAttestationsNorRunsTheDownload) {
  const std::string asset = "new binary";
  Publish("v1.5.0", asset);
  checker.ChecksumOnly = true;
  ASSERT_FALSE(apply());
  EXPECT_EQ(testkit::ReadFile(exe), asset);
  EXPECT_TRUE(ran.empty());
  for (const std::string& p : asked()) EXPECT_EQ(p.find("attestations"), std::string::npos) << p;
  EXPECT_EQ(Verified(checker), "SHA256SUMS only; the attestation wasn't checked");
}

TEST_F(CheckerTest, AFailedRunCheckLeavesTheProgramAlone) {
  const std::string asset = "new binary";
  Publish("v1.5.0", asset);
  Attest(attest::testing::Sha256Hex(asset), {world.Bundle(attest::testing::Sha256Hex(asset), zelkSigner())});
  checker.Verify = [](base::Context, std::string, std::string) -> loop::Task<base::Error> {
    co_return base::Error::New("the downloaded binary reports \"zelk 1.4.0\", expected \"zelk 1.5.0\"");
  };
  EXPECT_EQ(apply().Text(), "the downloaded binary reports \"zelk 1.4.0\", expected \"zelk 1.5.0\"");
  EXPECT_EQ(testkit::ReadFile(exe), "old binary");
  EXPECT_FALSE(fs::exists(exe + ".new"));
}

// Whatever stands at the staging path (here a link to a file of someone
// else's) is replaced, never written through.
TEST_F(CheckerTest, TheStagingFileIsNeverWrittenThroughALink) {
  const std::string asset = "new binary";
  Publish("v1.5.0", asset);
  checker.ChecksumOnly = true;
  testkit::WriteFile(bin / "victim", "victim");
  fs::create_symlink(bin / "victim", exe + ".new");
  ASSERT_FALSE(apply());
  EXPECT_EQ(testkit::ReadFile(bin / "victim"), "victim");
  EXPECT_EQ(testkit::ReadFile(exe), asset);
}

// What a hostile or broken release host can do to the transfers: each ends
// in a clear failure with the program and its folder as they were.
TEST_F(CheckerTest, AHostileHostPutsNothingInPlace) {
  const std::string asset = "new binary";
  const std::string digest = attest::testing::Sha256Hex(asset);
  testkit::TempDir plainSite("zelk-plain-host");
  auto plain = testkit::FakeHost::Start(plainSite.path());
  ASSERT_TRUE(plain.ok()) << plain.error();
  testkit::WriteFile(plainSite / "zelk", asset);
  const fs::path file = site / "dl/zelk-linux-amd64";
  struct Case {
    std::string name;
    std::function<void()> publish;
    std::string want;  // the start of the failure
  } cases[] = {
      {"a file cut short", [&] { testkit::WriteFile(file.string() + ".truncate", ""); },
       "downloading zelk-linux-amd64: "},
      {"SHA256SUMS cut short", [&] { testkit::WriteFile(site / "dl/SHA256SUMS.truncate", ""); },
       "downloading SHA256SUMS: "},
      {"a redirect loop", [&] { testkit::WriteFile(file.string() + ".redirect", host->Url("dl/zelk-linux-amd64")); },
       "downloading zelk-linux-amd64: "},
      // The file is the right one: only the way it would travel is wrong.
      {"a redirect out of TLS", [&] { testkit::WriteFile(file.string() + ".redirect", (*plain)->Url("zelk")); },
       "downloading zelk-linux-amd64: "},
      {"a redirect to a local file", [&] { testkit::WriteFile(file.string() + ".redirect", "file://" + exe); },
       "downloading zelk-linux-amd64: "},
      {"an attestation list over its limit",
       [&] {
         testkit::WriteFile(site / attestationPath(digest),
                            R"({"attestations":[)" + std::string(kMaxAttestations, ' ') + "]}");
       },
       "fetching the attestation of zelk-linux-amd64: response larger than 8388608 bytes (no attestation)"},
      {"attestations that are not bundles",
       [&] { testkit::WriteFile(site / attestationPath(digest), R"({"attestations":[5,{},{"bundle":"x"}]})"); },
       "no attestation of zelk-linux-amd64 by " + checker.Identity().String() +
           " verifies: attestation bundle: "
           "doesn't parse"},
  };
  for (const auto& c : cases) {
    fs::remove_all(site / "api");
    fs::remove_all(site / "dl");
    Publish("v1.5.0", asset);
    Attest(digest, {world.Bundle(digest, zelkSigner())});
    c.publish();
    std::string got = apply().Text();
    EXPECT_TRUE(got.starts_with(c.want)) << c.name << ": " << got;
    EXPECT_EQ(testkit::ReadFile(exe), "old binary") << c.name;
    EXPECT_FALSE(fs::exists(exe + ".new")) << c.name;
    EXPECT_TRUE(ran.empty()) << c.name << ": the download was run";
  }
}

TEST(ChecksumsTest, Lines) {
  auto m = ParseChecksums(
      "ABCDEF  *zelk-linux-amd64\r\n"
      "0123 three fields here\n"
      "\n"
      "aaaa  zelk-linux-arm64\n"
      "bbbb  zelk-linux-arm64\n"
      "cccc\tlast-without-newline");
  std::map<std::string, std::string> want = {
      {"zelk-linux-amd64", "abcdef"}, {"zelk-linux-arm64", "bbbb"}, {"last-without-newline", "cccc"}};
  EXPECT_EQ(m, want);
  // A line too long to be one ends the reading; what came before stays.
  auto cut = ParseChecksums("aaaa  one\n" + std::string(70000, 'x') + "\nbbbb  two\n");
  EXPECT_EQ(cut, (std::map<std::string, std::string>{{"one", "aaaa"}}));
}

TEST(StagingPathTest, BeforeTheExtension) {
  EXPECT_EQ(StagingPath("/opt/zelk/zelk"), "/opt/zelk/zelk.new");
  EXPECT_EQ(StagingPath("C:\\tools\\zelk.exe"), "C:\\tools\\zelk.new.exe");
  EXPECT_EQ(StagingPath("/home/a.b/zelk"), "/home/a.b/zelk.new");
  EXPECT_EQ(StagingPath("/x/morrik.exe"), "/x/morrik.new.exe");
  EXPECT_EQ(NamedAsset("zelk", "windows", "amd64"), "zelk-windows-amd64.exe");
  EXPECT_EQ(NamedAsset("morrik", "linux", "arm64"), "morrik-linux-arm64");
}

TEST(SwapTest, RenamesAndRollsBack) {
  testkit::TempDir dir("zelk-swap");
  const std::string target = dir / "zelk", staged = dir / "zelk.new";
  testkit::WriteFile(target, "v1");
  testkit::WriteFile(staged, "v2");
  ASSERT_FALSE(Swap("linux", staged, target));
  EXPECT_EQ(testkit::ReadFile(target), "v2");
  EXPECT_FALSE(fs::exists(target + ".old"));

  // The windows form moves the running file aside, and a second swap first
  // drops the file the first one left.
  testkit::WriteFile(staged, "v3");
  ASSERT_FALSE(Swap("windows", staged, target));
  EXPECT_EQ(testkit::ReadFile(target), "v3");
  EXPECT_EQ(testkit::ReadFile(target + ".old"), "v2");
  testkit::WriteFile(staged, "v4");
  ASSERT_FALSE(Swap("windows", staged, target));
  EXPECT_EQ(testkit::ReadFile(target + ".old"), "v3");

  // A failed swap puts the old binary back and drops the staged one.
  testkit::WriteFile(staged, "v5");
  int calls = 0;
  auto failSecond = [&](const char* a, const char* b) {
    if (++calls == 2) {
      errno = EACCES;
      return -1;
    }
    return ::rename(a, b);
  };
  EXPECT_EQ(Swap("windows", staged, target, failSecond).Text(), "replacing the binary: permission denied");
  EXPECT_EQ(testkit::ReadFile(target), "v4");
  EXPECT_FALSE(fs::exists(staged));
  testkit::WriteFile(staged, "v6");
  auto failFirst = [](const char*, const char*) {
    errno = EBUSY;
    return -1;
  };
  EXPECT_EQ(Swap("windows", staged, target, failFirst).Text(),
            "moving the running binary aside: device or resource busy");
  EXPECT_EQ(testkit::ReadFile(target), "v4");
  EXPECT_FALSE(fs::exists(staged));
}

class VersionRunTest : public ::testing::Test {
 protected:
  std::string script(const std::string& body) {
    std::string p = dir / "zelk-candidate";
    testkit::WriteFile(p, "#!/bin/sh\n" + body + "\n");
    fs::permissions(p, fs::perms::owner_all);
    return p;
  }
  base::Error run(const std::string& path, base::Context ctx = base::Context::Background()) {
    return loop::BlockOn(VerifyVersion(ctx, path, "v1.5.0"));
  }
  testkit::TempDir dir{"zelk-version-run"};
};

TEST_F(VersionRunTest, WantsTheReleaseVersion) {
  struct Case {
    std::string body, want;
  } cases[] = {
      {"echo zelk 1.5.0", ""},
      {"printf '  zelk 1.5.0\\n\\n'", ""},
      {"echo zelk v1.5.0", "the downloaded binary reports \"zelk v1.5.0\", expected \"zelk 1.5.0\""},
      {"echo zelk 1.4.0", "the downloaded binary reports \"zelk 1.4.0\", expected \"zelk 1.5.0\""},
      {"echo zelk 1.5.0; exit 3", "the downloaded binary failed to run --version: exit status 3"},
      {"kill -9 $$", "the downloaded binary failed to run --version: killed by a signal"},
      {"echo zelk 1.5.0 \"$1\"", "the downloaded binary reports \"zelk 1.5.0 --version\", expected \"zelk 1.5.0\""},
  };
  for (const auto& c : cases) EXPECT_EQ(run(script(c.body)).Text(), c.want) << c.body;
  EXPECT_TRUE(run(dir / "missing").Text().starts_with("the downloaded binary failed to run --version: "))
      << run(dir / "missing");
}

// The run check never sends telemetry nor checks for updates, even where
// this process has the switches set but empty: a program reads the first of
// two entries of one name, so the old ones must not reach it.
TEST_F(VersionRunTest, TheCheckRunSwitchesTelemetryAndUpdateChecksOff) {
  testkit::ScopedEnv telemetry("ZELK_NO_TELEMETRY", "");
  testkit::ScopedEnv check("ZELK_NO_UPDATE_CHECK", "");
  std::string p = dir / "zelk-candidate";
  testkit::WriteFile(
      p,
      "#!/usr/bin/python3\n"
      "env = open('/proc/self/environ', 'rb').read().split(b'\\0')\n"
      "first = lambda n: next(e for e in env if e.startswith(n + b'='))\n"
      "print('zelk 1.5.0', first(b'ZELK_NO_TELEMETRY').decode(), first(b'ZELK_NO_UPDATE_CHECK').decode())\n");
  fs::permissions(p, fs::perms::owner_all);
  EXPECT_EQ(run(p).Text(),
            "the downloaded binary reports \"zelk 1.5.0 ZELK_NO_TELEMETRY=1 ZELK_NO_UPDATE_CHECK=1\", expected \"zelk "
            "1.5.0\"");
}

TEST_F(VersionRunTest, CancellingEndsTheRun) {
  std::string p = script("sleep 60");
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 300ms);
  auto start = std::chrono::steady_clock::now();
  base::Error err = run(p, ctx);
  EXPECT_TRUE(err);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_TRUE(testkit::ProcessesMentioning(p).empty());
}

TEST(StagingFileTest, TakesUpToItsLimitAndKeepsOrder) {
  testkit::TempDir dir("zelk-staging");
  std::string body;
  for (int i = 0; i < 200000; i++) body += fmt::format("{:08d}", i);  // 1.6 MB
  const std::string path = dir / "f.new";
  auto f = loop::BlockOn(StagingFile::Create(path, body.size()));
  ASSERT_TRUE(f.ok()) << f.error();
  // Offered in small pieces from one thread, as the transfer would; paused
  // pieces are offered again after the resume.
  std::mutex mu;
  std::condition_variable cv;
  bool resumed = false;
  (*f)->OnResume([&] {
    std::lock_guard lock(mu);
    resumed = true;
    cv.notify_all();
  });
  for (size_t off = 0; off < body.size();) {
    std::string_view piece = std::string_view(body).substr(off, 16384);
    curl::Take t = (*f)->Offer(piece);
    ASSERT_NE(t, curl::Take::kAbort);
    if (t == curl::Take::kPause) {
      std::unique_lock lock(mu);
      ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return resumed; }));
      resumed = false;
      continue;
    }
    off += piece.size();
  }
  ASSERT_FALSE(loop::BlockOn((*f)->Finish()));
  EXPECT_EQ(testkit::ReadFile(path), body);
  EXPECT_EQ((*f)->HexDigest(), attest::testing::Sha256Hex(body));
  EXPECT_FALSE((*f)->TooLarge());

  auto g = loop::BlockOn(StagingFile::Create(dir / "g.new", 10));
  ASSERT_TRUE(g.ok());
  EXPECT_EQ((*g)->Offer("0123456789"), curl::Take::kAll);
  EXPECT_EQ((*g)->Offer("x"), curl::Take::kAbort);
  EXPECT_TRUE((*g)->TooLarge());
}

}  // namespace
}  // namespace zelk::update
