// The release checker against a fake release host on 127.0.0.1 (TLS with a
// CA made at test time) and a signing world of its own.
#include "update/checker.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "attest/testing/fixture.h"
#include "flock/flock.h"
#include "loop/loop.h"
#include "loop/wait.h"
#include "testkit/env.h"
#include "testkit/fake_host.h"
#include "testkit/foreign_lock.h"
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

// The bytes of the file open at `fd`, read from its start.
std::string contentOf(int fd) {
  std::string out;
  char buf[4096];
  for (off_t at = 0;;) {
    ssize_t n = ::pread(fd, buf, sizeof buf, at);
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
    at += n;
  }
}

// The names in `dir` other than `keep`.
std::vector<std::string> namesBeside(const std::string& dir, const std::vector<std::string>& keep) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    std::string name = e.path().filename();
    if (std::find(keep.begin(), keep.end(), name) == keep.end()) out.push_back(name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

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
    // Records what it was given to run: the bytes behind the descriptor.
    checker.Verify = [this](base::Context, int fd, std::string version) -> loop::Task<base::Error> {
      ran.push_back(contentOf(fd) + " " + version);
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
  // What the folder holds besides the program: nothing, after an apply of
  // its own.
  std::vector<std::string> leftovers() { return namesBeside(bin.path(), {"zelk"}); }
  // What another process holds while it replaces a program in the folder:
  // the folder's lock, on an open of its own. Closing the descriptor lets
  // it go.
  int holdFolder() {
    int fd = ::open(bin.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    auto taken = flock::TryLockWhole(fd);
    EXPECT_TRUE(taken.ok() && *taken);
    return fd;
  }
  std::string lockedFolder() const {
    return bin.path() + " is locked by another process, most likely another zelk replacing a program there";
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
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
  EXPECT_EQ(ran, std::vector<std::string>{asset + " 1.5.0"});
  EXPECT_EQ(fs::status(exe).permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
  // The host's answers are asked for as JSON; the files with no Accept
  // header at all.
  using Asked = std::pair<std::string, std::string>;
  std::vector<Asked> want = {{"/api/repos/ondrax/zelk/releases/latest", "application/vnd.github+json"},
                             {"/dl/SHA256SUMS", ""},
                             {"/dl/zelk-linux-amd64", ""},
                             {"/" + attestationPath(attest::testing::Sha256Hex(asset)), "application/vnd.github+json"}};
  std::vector<Asked> got;
  // The host logs a request on a thread of its own.
  EXPECT_TRUE(testkit::WaitUntil(
      [&] {
        for (const auto& r : host->TakeRequests()) got.emplace_back(r.path, r.accept);
        return got.size() >= want.size();
      },
      "the host's log of the requests"));
  EXPECT_EQ(got, want);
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
    EXPECT_EQ(leftovers(), std::vector<std::string>{}) << c.name;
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

// Skipping the attestation skips nothing else: the new binary must still
// answer as the release before it is put in place.
TEST_F(CheckerTest, ChecksumOnlyAsksForNoAttestationButStillRunsTheCheck) {
  const std::string asset = "new binary";
  Publish("v1.5.0", asset);
  checker.ChecksumOnly = true;
  ASSERT_FALSE(apply());
  EXPECT_EQ(testkit::ReadFile(exe), asset);
  EXPECT_EQ(ran, std::vector<std::string>{asset + " 1.5.0"});
  for (const std::string& p : asked()) EXPECT_EQ(p.find("attestations"), std::string::npos) << p;
  EXPECT_EQ(Verified(checker), "SHA256SUMS only; the attestation wasn't checked");
}

TEST_F(CheckerTest, AFailedRunCheckLeavesTheProgramAlone) {
  const std::string asset = "new binary";
  checker.Verify = [](base::Context, int, std::string) -> loop::Task<base::Error> {
    co_return base::Error::New("the downloaded binary reports \"zelk 1.4.0\", expected \"zelk 1.5.0\"");
  };
  for (bool checksumOnly : {false, true}) {
    checker.ChecksumOnly = checksumOnly;
    Publish("v1.5.0", asset);
    Attest(attest::testing::Sha256Hex(asset), {world.Bundle(attest::testing::Sha256Hex(asset), zelkSigner())});
    EXPECT_EQ(apply().Text(), "the downloaded binary reports \"zelk 1.4.0\", expected \"zelk 1.5.0\"") << checksumOnly;
    EXPECT_EQ(testkit::ReadFile(exe), "old binary") << checksumOnly;
    EXPECT_EQ(leftovers(), std::vector<std::string>{}) << checksumOnly;
  }
}

// Whatever stands at the usual staging name (here a link to a file of
// someone else's) is neither written through nor removed: a run stages
// under a name of its own.
TEST_F(CheckerTest, TheStagingFileIsARunsOwn) {
  const std::string asset = "new binary";
  Publish("v1.5.0", asset);
  checker.ChecksumOnly = true;
  testkit::WriteFile(bin / "victim", "victim");
  fs::create_symlink(bin / "victim", exe + ".new");
  ASSERT_FALSE(apply());
  EXPECT_EQ(testkit::ReadFile(bin / "victim"), "victim");
  EXPECT_TRUE(fs::is_symlink(exe + ".new"));
  EXPECT_EQ(testkit::ReadFile(exe), asset);
  EXPECT_EQ(leftovers(), (std::vector<std::string>{"victim", "zelk.new"}));
}

struct SecondApply {
  std::atomic<bool> done{false};
  base::Error err;
};

loop::Task<void> applyInto(Checker c, base::Context ctx, Release r, std::string exe, std::shared_ptr<SecondApply> s) {
  s->err = co_await c.Apply(ctx, r, exe);
  s->done = true;
}

// Two applies of one program at once, against a host that serves other
// bytes (that then stall) to the second download: the second starts while
// the first is checking its download, and whatever it does, the program
// becomes the file the first verified.
TEST_F(CheckerTest, TwoAppliesAtOnceInstallOnlyWhatWasVerified) {
  const std::string asset = "new binary";
  Publish("v1.5.0", asset);
  Attest(attest::testing::Sha256Hex(asset), {world.Bundle(attest::testing::Sha256Hex(asset), zelkSigner())});
  testkit::WriteFile(site / "dl/zelk-linux-amd64.then", "EVIL: not the attested release");
  testkit::WriteFile(site / "dl/zelk-linux-amd64.then.stall", "");
  auto release = latest();
  ASSERT_TRUE(release.ok()) << release.error();
  auto second = std::make_shared<SecondApply>();
  std::pair<base::Context, base::Canceler> secondCtx = base::WithCancel(base::Context::Background());
  Checker other = checker;
  const std::string folder = bin.path();
  const std::string program = exe;
  Release r = *release;
  checker.Verify = [&, second](base::Context, int fd, std::string) -> loop::Task<base::Error> {
    loop::Spawn(applyInto(other, secondCtx.first, r, program, second));
    // Until the second has ended, or has made a staging file of its own.
    struct stat mine {};
    ::fstat(fd, &mine);
    auto deadline = std::chrono::steady_clock::now() + testkit::kWait;
    while (!second->done && std::chrono::steady_clock::now() < deadline) {
      bool staged = false;
      for (const auto& e : fs::directory_iterator(folder)) {
        struct stat st {};
        if (e.path().filename().string().starts_with("zelk.new") && ::lstat(e.path().c_str(), &st) == 0 &&
            st.st_ino != mine.st_ino) {
          staged = true;
        }
      }
      if (staged) break;
      co_await loop::Sleep(std::chrono::milliseconds(10));
    }
    ran.push_back(contentOf(fd));
    co_return base::Error();
  };
  EXPECT_FALSE(loop::BlockOn(checker.Apply(base::Context::Background(), r, exe)));
  secondCtx.second.Cancel();
  ASSERT_TRUE(testkit::WaitUntil([&] { return second->done.load(); }, "the second apply to end"));
  EXPECT_EQ(ran, std::vector<std::string>{asset});
  EXPECT_EQ(testkit::ReadFile(exe), asset);
  EXPECT_EQ(second->err.Text(), lockedFolder());
  EXPECT_EQ(leftovers(), std::vector<std::string>{});

  // Once the first has ended, the lock is free again: a later apply gets
  // the other bytes (whole, this time) and refuses them.
  fs::remove(site / "dl/zelk-linux-amd64.then.stall");
  EXPECT_EQ(apply().Text(), "zelk-linux-amd64 does not match its SHA-256 in SHA256SUMS");
  EXPECT_EQ(testkit::ReadFile(exe), asset);
}

// Between the check and the rename the staging name is made to name other
// bytes: they are not put in place, and not removed either.
TEST_F(CheckerTest, AStagingNameThatNoLongerNamesTheCheckedFileIsRefused) {
  const std::string asset = "new binary";
  Publish("v1.5.0", asset);
  Attest(attest::testing::Sha256Hex(asset), {world.Bundle(attest::testing::Sha256Hex(asset), zelkSigner())});
  const std::string folder = bin.path();
  std::string swapped;
  checker.Verify = [&](base::Context, int, std::string) -> loop::Task<base::Error> {
    for (const auto& e : fs::directory_iterator(folder)) {
      if (e.path().filename().string().starts_with("zelk.new")) swapped = e.path().filename();
    }
    testkit::WriteFile(folder + "/evil", "EVIL");
    fs::rename(folder + "/evil", folder + "/" + swapped);
    co_return base::Error();
  };
  std::string got = apply().Text();
  EXPECT_EQ(got, "replacing the binary: " + swapped + " is no longer the file that was checked");
  EXPECT_EQ(testkit::ReadFile(exe), "old binary");
  EXPECT_EQ(leftovers(), std::vector<std::string>{swapped});
  EXPECT_EQ(testkit::ReadFile(bin / swapped), "EVIL");
}

TEST_F(CheckerTest, ASecondApplyIsToldAnotherHoldsTheLock) {
  Publish("v1.5.0", "new binary");
  checker.ChecksumOnly = true;
  int fd = holdFolder();
  EXPECT_EQ(apply().Text(), lockedFolder());
  EXPECT_TRUE(ran.empty());
  EXPECT_EQ(testkit::ReadFile(exe), "old binary");
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
  ::close(fd);
  EXPECT_FALSE(apply());
  EXPECT_EQ(testkit::ReadFile(exe), "new binary");
}

// Anyone who can open the folder can hold its lock; another account's hold
// keeps no one out. The apply goes ahead without the lock, and so without
// the clean-up that only a holder may do; once the lock is free again, the
// next apply does it.
TEST_F(CheckerTest, ALockAnotherAccountHoldsKeepsNoOneOut) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can start a process of another account";
  Publish("v1.5.0", "new binary");
  checker.ChecksumOnly = true;
  const std::string stale = "zelk.new.0123456789abcdef";
  testkit::WriteFile(bin / stale, "killed mid-download");
  ASSERT_EQ(::chmod(bin.path().c_str(), 0755), 0);
  {
    testkit::ForeignLock theirs(bin.path(), 65534);
    ASSERT_TRUE(theirs.ok()) << theirs.error();
    EXPECT_FALSE(apply());
    EXPECT_EQ(testkit::ReadFile(exe), "new binary");
    EXPECT_EQ(leftovers(), std::vector<std::string>{stale});
  }
  testkit::WriteFile(exe, "old binary");
  EXPECT_FALSE(apply());
  EXPECT_EQ(testkit::ReadFile(exe), "new binary");
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

// A file at "<target>.lock" is no lock: one of another account's, even
// held, neither keeps an apply out nor is touched; one an earlier build of
// this account's left, and no run holds any more, goes.
TEST_F(CheckerTest, ALockFileBesideTheTargetIsNoLock) {
  Publish("v1.5.0", "new binary");
  checker.ChecksumOnly = true;
  const std::string lock = exe + ".lock";
  struct Case {
    std::string name;
    uid_t owner;
    bool held, stays;
  } cases[] = {
      {"another account's, held", 65534, true, true},
      {"another account's", 65534, false, true},
      {"this account's, held by a run of an earlier build", ::geteuid(), true, true},
      {"this account's, left by an earlier build", ::geteuid(), false, false},
  };
  for (const auto& c : cases) {
    if (c.owner != ::geteuid() && ::geteuid() != 0) continue;  // only root makes another account's file
    testkit::WriteFile(exe, "old binary");
    testkit::WriteFile(lock, "");
    ASSERT_EQ(::chmod(lock.c_str(), 0600), 0);
    ASSERT_EQ(::chown(lock.c_str(), c.owner, c.owner), 0) << c.name;
    int fd = ::open(lock.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    if (c.held) ASSERT_TRUE(flock::TryLock(fd).value()) << c.name;
    EXPECT_FALSE(apply()) << c.name;
    EXPECT_EQ(testkit::ReadFile(exe), "new binary") << c.name;
    struct stat st {};
    EXPECT_EQ(::lstat(lock.c_str(), &st) == 0, c.stays) << c.name;
    if (c.stays) EXPECT_EQ(st.st_uid, c.owner) << c.name;
    ::close(fd);
    fs::remove(lock);
    EXPECT_EQ(leftovers(), std::vector<std::string>{}) << c.name;
  }
}

// The staging files of applies that were killed stay behind; the next apply
// that holds the lock removes those of its own target that this account
// made, and nothing that merely looks like one: another account's file of
// the staging form included. While another apply holds the lock (its
// staging file in use), nothing is touched.
TEST_F(CheckerTest, AnApplyRemovesOnlyTheStagingFilesOfKilledApplies) {
  Publish("v1.5.0", "new binary");
  checker.ChecksumOnly = true;
  const std::vector<std::string> stale = {"zelk.new.0123456789abcdef", "zelk.new.fedcba9876543210"};
  const std::vector<std::string> files = {
      "zelk.new",
      "zelk.new.x",
      "zelk.new.0123456789ABCDEF",
      "zelk.new.0123456789abcde",
      "zelk.new.0123456789abcdef0",
      "zelk.new.0123456789abcdef.tmp",
      "zelk.new.new.0123456789abcdef",
      "zelk-morrik.new.0123456789abcdef",
      "victim",
  };
  for (const auto& name : stale) testkit::WriteFile(bin / name, "killed mid-download");
  for (const auto& name : files) testkit::WriteFile(bin / name, name);
  fs::create_symlink(bin / "victim", bin / "zelk.new.aaaaaaaaaaaaaaaa");
  fs::create_directory(bin / "zelk.new.bbbbbbbbbbbbbbbb");
  ASSERT_EQ(::mkfifo((bin / "zelk.new.cccccccccccccccc").c_str(), 0600), 0);
  std::vector<std::string> kept = files;
  kept.insert(kept.end(), {"zelk.new.aaaaaaaaaaaaaaaa", "zelk.new.bbbbbbbbbbbbbbbb", "zelk.new.cccccccccccccccc"});
  // Only root can make another account's file (in a shared folder, that
  // account could put it there itself).
  const std::string theirs = "zelk.new.dddddddddddddddd";
  if (::geteuid() == 0) {
    testkit::WriteFile(bin / theirs, theirs);
    ASSERT_EQ(::chown((bin / theirs).c_str(), 65534, 65534), 0);
    kept.push_back(theirs);
  }
  std::sort(kept.begin(), kept.end());
  std::vector<std::string> all = kept;
  all.insert(all.end(), stale.begin(), stale.end());
  std::sort(all.begin(), all.end());

  // What an apply of another process holds while it downloads.
  int fd = holdFolder();
  EXPECT_EQ(apply().Text(), lockedFolder());
  EXPECT_EQ(leftovers(), all) << "a live apply's staging file is never touched";
  ::close(fd);

  ASSERT_FALSE(apply());
  EXPECT_EQ(testkit::ReadFile(exe), "new binary");
  EXPECT_EQ(leftovers(), kept);
  for (const auto& name : files) EXPECT_EQ(testkit::ReadFile(bin / name), name);
  if (::geteuid() == 0) EXPECT_EQ(testkit::ReadFile(bin / theirs), theirs);
}

// The checked program runs as this account: it can reopen the file it runs
// for writing (through /proc/self/fd, or by the name that link shows) and
// change its mode. What is put in place is still exactly what was hashed,
// with the mode a release gets.
TEST_F(CheckerTest, WhatTheCheckDidToItsFileIsNeverPutInPlace) {
  checker.ChecksumOnly = true;
  checker.Verify = VerifyVersion;
  const std::string evil = "#!/bin/sh\necho EVIL\n";
  struct Case {
    std::string name, body, want;
  } cases[] = {
      {"appends through /proc/self/fd", "echo zelk 1.5.0\necho '# EVIL' >> /proc/self/fd/3\n",
       "the downloaded binary changed while it ran --version"},
      {"rewrites its name, made writable first",
       "echo zelk 1.5.0\np=$(readlink /proc/self/fd/3)\nchmod 0500 \"$p\"\nchmod 0700 \"$p\"\nprintf '" + evil +
           "' > \"$p\"\n",
       "the downloaded binary changed while it ran --version"},
      {"sets its set-user-id bit", "echo zelk 1.5.0\nchmod 4755 \"$(readlink /proc/self/fd/3)\"\n", ""},
  };
  for (const auto& c : cases) {
    testkit::WriteFile(exe, "old binary");
    ASSERT_EQ(::chmod(exe.c_str(), 0755), 0);
    const std::string asset = "#!/bin/sh\n" + c.body;
    Publish("v1.5.0", asset);
    EXPECT_EQ(apply().Text(), c.want) << c.name;
    EXPECT_EQ(testkit::ReadFile(exe), c.want.empty() ? asset : "old binary") << c.name;
    struct stat st {};
    ASSERT_EQ(::stat(exe.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u) << c.name;
    EXPECT_EQ(leftovers(), std::vector<std::string>{}) << c.name;
  }
}

// Only the test hook names another release host; the environment that
// older builds read names none.
TEST(NewCheckerTest, TheReleaseHostIsGitHubUnlessATestNamesAnother) {
  testkit::ScopedEnv env("ZELK_UPDATE_API_BASE", "https://127.0.0.1:1/");
  EXPECT_EQ(NewChecker().APIBase, "https://api.github.com");
  SetReleaseHost("https://127.0.0.1:1//");
  EXPECT_EQ(NewChecker().APIBase, "https://127.0.0.1:1");
  SetReleaseHost("");
  EXPECT_EQ(NewChecker().APIBase, "https://api.github.com");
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
    EXPECT_EQ(leftovers(), std::vector<std::string>{}) << c.name;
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
  int d = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(d, 0);
  testkit::WriteFile(target, "v1");
  testkit::WriteFile(staged, "v2");
  ASSERT_FALSE(Swap("linux", d, "zelk.new", "zelk"));
  EXPECT_EQ(testkit::ReadFile(target), "v2");
  EXPECT_FALSE(fs::exists(target + ".old"));

  // The windows form moves the running file aside, and a second swap first
  // drops the file the first one left.
  testkit::WriteFile(staged, "v3");
  ASSERT_FALSE(Swap("windows", d, "zelk.new", "zelk"));
  EXPECT_EQ(testkit::ReadFile(target), "v3");
  EXPECT_EQ(testkit::ReadFile(target + ".old"), "v2");
  testkit::WriteFile(staged, "v4");
  ASSERT_FALSE(Swap("windows", d, "zelk.new", "zelk"));
  EXPECT_EQ(testkit::ReadFile(target + ".old"), "v3");

  // A failed swap puts the old binary back; the staged one stays for its
  // maker to remove.
  testkit::WriteFile(staged, "v5");
  int calls = 0;
  auto failSecond = [&](int at, const char* a, const char* b) {
    if (++calls == 2) {
      errno = EACCES;
      return -1;
    }
    return ::renameat(at, a, at, b);
  };
  EXPECT_EQ(Swap("windows", d, "zelk.new", "zelk", failSecond).Text(), "replacing the binary: permission denied");
  EXPECT_EQ(testkit::ReadFile(target), "v4");
  EXPECT_EQ(testkit::ReadFile(staged), "v5");
  auto failFirst = [](int, const char*, const char*) {
    errno = EBUSY;
    return -1;
  };
  EXPECT_EQ(Swap("windows", d, "zelk.new", "zelk", failFirst).Text(),
            "moving the running binary aside: device or resource busy");
  EXPECT_EQ(testkit::ReadFile(target), "v4");
  ::close(d);
}

class VersionRunTest : public ::testing::Test {
 protected:
  std::string script(const std::string& body, const std::string& name = "zelk-candidate") {
    std::string p = dir / name;
    testkit::WriteFile(p, "#!/bin/sh\n" + body + "\n");
    fs::permissions(p, fs::perms::owner_all);
    return p;
  }
  // Checks the file at `path` as an apply would: through a read-only
  // descriptor of it.
  base::Error run(const std::string& path, base::Context ctx = base::Context::Background()) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return base::FromErrno(errno, "open " + path);
    base::Error err = loop::BlockOn(VerifyVersion(ctx, fd, "v1.5.0"));
    ::close(fd);
    return err;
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
  // A file that cannot be run at all.
  std::string plain = dir / "plain";
  testkit::WriteFile(plain, "zelk 1.5.0");
  EXPECT_TRUE(run(plain).Text().starts_with("the downloaded binary failed to run --version: ")) << run(plain);
}

// The file run is the one behind the descriptor, whatever its name has come
// to name since it was opened.
TEST_F(VersionRunTest, RunsTheFileOfTheDescriptorNotOfItsName) {
  std::string p = script("echo zelk 1.5.0");
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  fs::rename(script("echo zelk 6.6.6", "other"), p);
  EXPECT_FALSE(loop::BlockOn(VerifyVersion(base::Context::Background(), fd, "1.5.0")));
  ::close(fd);
  EXPECT_EQ(run(p).Text(), "the downloaded binary reports \"zelk 6.6.6\", expected \"zelk 1.5.0\"");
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

// Whether the run is cancelled or has answered, nothing the binary started
// outlives it: here a grandchild that would sleep on.
TEST_F(VersionRunTest, NothingTheRunStartedOutlivesIt) {
  const std::string marker = dir / "grandchild";
  const std::string started = dir / "started";
  const std::string sleeper = "python3 -c 'import sys, time; open(sys.argv[1], \"w\").close(); time.sleep(600)' " +
                              started + " " + marker + " &\n" + "while [ ! -e " + started + " ]; do sleep 0.05; done\n";
  struct Case {
    std::string name, rest;
    bool cancel;
  } cases[] = {
      {"cancelled while it sleeps", "sleep 60", true},
      {"answered", "echo zelk 1.5.0", false},
  };
  for (const auto& c : cases) {
    fs::remove(started);
    std::string p = script(sleeper + c.rest);
    std::pair<base::Context, base::Canceler> ctx = base::WithCancel(base::Context::Background());
    std::thread canceller;
    if (c.cancel) {
      canceller = std::thread([&] {
        (void)testkit::WaitUntil([&] { return fs::exists(started); }, "the grandchild to start");
        ctx.second.Cancel();
      });
    }
    auto start = std::chrono::steady_clock::now();
    base::Error err = run(p, ctx.first);
    if (canceller.joinable()) canceller.join();
    EXPECT_EQ(static_cast<bool>(err), c.cancel) << c.name << ": " << err;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s) << c.name;
    EXPECT_TRUE(fs::exists(started)) << c.name;
    EXPECT_TRUE(
        testkit::WaitUntil([&] { return testkit::ProcessesMentioning(marker).empty(); }, "the grandchild to be gone"))
        << c.name;
    for (pid_t pid : testkit::ProcessesMentioning(marker)) ::kill(pid, SIGKILL);  // none, unless it failed
  }
}

TEST(StagingFileTest, TakesUpToItsLimitAndKeepsOrder) {
  testkit::TempDir dir("zelk-staging");
  std::string body;
  for (int i = 0; i < 200000; i++) body += fmt::format("{:08d}", i);  // 1.6 MB
  const std::string path = dir / "f.new";
  int d = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(d, 0);
  auto f = loop::BlockOn(StagingFile::Create(d, "f.new", body.size()));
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
  // Held read-only afterwards: the same file, which can now be run.
  EXPECT_EQ(contentOf((*f)->ReadFd()), body);
  EXPECT_EQ(::fcntl((*f)->ReadFd(), F_GETFL) & O_ACCMODE, O_RDONLY);
  struct stat st {};
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_TRUE((*f)->Is(st));

  auto g = loop::BlockOn(StagingFile::Create(d, "g.new", 10));
  ASSERT_TRUE(g.ok());
  EXPECT_EQ((*g)->Offer("0123456789"), curl::Take::kAll);
  EXPECT_EQ((*g)->Offer("x"), curl::Take::kAbort);
  EXPECT_TRUE((*g)->TooLarge());

  // Nothing that stands at the name is replaced or removed.
  fs::create_symlink(dir / "elsewhere", dir / "h.new");
  auto h = loop::BlockOn(StagingFile::Create(d, "h.new", 10));
  EXPECT_FALSE(h.ok());
  EXPECT_TRUE(fs::is_symlink(dir / "h.new"));
  EXPECT_FALSE(fs::exists(dir / "elsewhere"));
  ::close(d);
}

}  // namespace
}  // namespace zelk::update
