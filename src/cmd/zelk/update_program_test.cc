// `zelk update` and the update notice as a user meets them: a release build
// of the program, copied into a folder of its own, against a fake release
// host on 127.0.0.1 (TLS with a CA made at test time) that serves another
// release build, its SHA256SUMS and attestations from a signing world of
// the test's own, named to the program through the test build's knobs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "attest/testing/fixture.h"
#include "testkit/fake_host.h"
#include "testkit/foreign_lock.h"
#include "testkit/files.h"
#include "testkit/processes.h"
#include "testkit/program.h"
#include "testkit/temp_dir.h"
#include "testkit/test_ca.h"
#include "testkit/wait.h"

namespace {

namespace fs = std::filesystem;
namespace attest = zelk::attest;
namespace testkit = zelk::testkit;
using zelk::testkit::ProgramResult;

std::string assetName(const std::string& binary = "zelk") {
#if defined(__aarch64__)
  return binary + "-linux-arm64";
#else
  return binary + "-linux-amd64";
#endif
}

// The names in `folder` other than `keep`, sorted.
std::vector<std::string> NamesBeside(const std::string& folder, const std::string& keep) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) {
    std::string name = e.path().filename();
    if (name != keep) out.push_back(name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

const std::string kSigner =
    "https://github.com/ondrax/release-pipeline/.github/workflows/build.yml@refs/tags/v1.<minor>.<patch> called from "
    "https://github.com/ondrax/zelk/.github/workflows/ci.yml@refs/heads/main";

class UpdateProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(web.Start());
    testkit::WriteFile(rootFile, world.TrustedRootJSON());
    exe = Install(ZELK_RELEASE_BINARY, bin / "zelk");
    next = testkit::ReadFile(ZELK_NEXT_BINARY);
  }
  static std::string Install(const std::string& from, const std::string& to) {
    fs::create_directories(fs::path(to).parent_path());
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
    fs::permissions(to, fs::perms::owner_all);
    return to;
  }
  // Publishes release `tag` of `repo` whose file (of `binary`) is `file`;
  // SHA256SUMS lists `listed` for it (the file's own digest by default).
  void Publish(const std::string& tag, const std::string& file, std::string listed = "",
               const std::string& repo = "ondrax/zelk", const std::string& binary = "zelk") {
    if (listed.empty()) listed = attest::testing::Sha256Hex(file);
    const std::string asset = assetName(binary);
    sums = listed + "  " + asset + "\n";
    testkit::WriteFile(site / ("dl/" + asset), file);
    testkit::WriteFile(site / "dl/SHA256SUMS", sums);
    testkit::WriteFile(site / ("api/repos/" + repo + "/releases/latest"),
                       fmt::format(R"({{"tag_name":"{}","assets":[{{"name":"{}","browser_download_url":"{}"}},)"
                                   R"({{"name":"SHA256SUMS","browser_download_url":"{}"}}]}})",
                                   tag, asset, host->Url("dl/" + asset), host->Url("dl/SHA256SUMS")));
  }
  // An attestation of the bytes with `digest`, by the shared pipeline at
  // v1.5.0 called from the program's build configuration.
  void Attest(const std::string& digest) {
    zelk::attest::testing::BundleOptions o;
    o.san = zelk::attest::testing::WorkflowURI("ondrax/release-pipeline", "build.yml", "refs/tags/v1.5.0");
    o.buildConfig = zelk::attest::testing::WorkflowURI("ondrax/zelk", "ci.yml", "refs/heads/main");
    testkit::WriteFile(site / ("api/repos/ondrax/zelk/attestations/sha256:" + digest),
                       zelk::attest::testing::World::AttestationList({world.Bundle(digest, o)}));
  }
  ProgramResult Run(const std::string& binary, const std::vector<std::string>& args,
                    std::map<std::string, std::optional<std::string>> extra = {}) {
    std::map<std::string, std::optional<std::string>> env = {
        {"ZELK_UPDATE_API_BASE", host->Url("api")},
        {"ZELK_SIGSTORE_TRUSTED_ROOT", rootFile},
        {"SSL_CERT_FILE", ca.CAFile()},
        {"ZELK_NO_TELEMETRY", "1"},
        {"ZELK_NO_UPDATE_CHECK", std::nullopt},
        {"ZELK_LAUNCHER", std::nullopt},
        {"HOME", home.path()},
        {"XDG_CACHE_HOME", std::nullopt},
        {"XDG_DATA_HOME", std::nullopt},
        {"XDG_CONFIG_HOME", std::nullopt},
    };
    for (auto& [k, v] : extra) env[k] = v;
    return zelk::testkit::RunProgram(binary, args, env);
  }
  // What the program's folder holds besides the program.
  std::vector<std::string> Leftovers() const { return NamesBeside(bin.path(), "zelk"); }
  std::string Version(const std::string& binary) { return Run(binary, {"--version"}).out; }

  zelk::testkit::TempDir bin{"zelk-update-bin"};
  zelk::testkit::TempDir home{"zelk-update-home"};
  zelk::attest::testing::World world;
  zelk::testkit::TLSFakeHost web;
  zelk::testkit::TempDir& site = web.site;
  zelk::testkit::TestCA& ca = web.ca;
  std::unique_ptr<zelk::testkit::FakeHost>& host = web.host;
  std::string rootFile = site / "trusted_root.json";
  std::string exe, next, sums;
};

TEST_F(UpdateProgramTest, ReplacesItselfWithAVerifiedRelease) {
  Publish("v1.5.0", next);
  Attest(attest::testing::Sha256Hex(next));
  ProgramResult r = Run(exe, {"update"});
  EXPECT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, fmt::format("updating zelk 1.4.0 to 1.5.0\n"
                               "updated {} to zelk 1.5.0 (SHA256SUMS and the build provenance attestation by {})\n",
                               exe, kSigner));
  EXPECT_EQ(Version(exe), "zelk 1.5.0\n");
  EXPECT_EQ(Leftovers(), std::vector<std::string>{});

  // Now up to date, with or without --check.
  for (auto args : std::vector<std::vector<std::string>>{{"update"}, {"update", "--check"}}) {
    r = Run(exe, args);
    EXPECT_EQ(r.exit, 0) << r.err;
    EXPECT_EQ(r.out, "zelk 1.5.0 is up to date\n");
  }
}

TEST_F(UpdateProgramTest, FallsBackToTheAttestationOfSHA256SUMS) {
  Publish("v1.5.0", next);
  Attest(attest::testing::Sha256Hex(sums));
  ProgramResult r = Run(exe, {"update"});
  EXPECT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(Version(exe), "zelk 1.5.0\n");
}

TEST_F(UpdateProgramTest, KeepsItselfWhenTheReleaseDoesNotHoldUp) {
  std::string tampered = next;
  tampered[tampered.size() / 2] ^= 1;
  const std::string silent = "#!/bin/sh\nexit 1\n";
  struct Case {
    std::string name;
    std::function<void()> publish;
    std::string error;
  } cases[] = {
      {"a byte changed on the way", [&] { Publish("v1.5.0", tampered, attest::testing::Sha256Hex(next)); },
       "zelk update: " + assetName() + " does not match its SHA-256 in SHA256SUMS\n"},
      {"a changed file listed as it is, but attested by nobody",
       [&] {
         Publish("v1.5.0", tampered);
         Attest(attest::testing::Sha256Hex(next));
       },
       "zelk update: fetching the attestation of " + assetName() + ": HTTP 404 (no attestation)\n"},
      {"no attestation anywhere", [&] { Publish("v1.5.0", next); },
       "zelk update: fetching the attestation of " + assetName() + ": HTTP 404 (no attestation)\n"},
      {"a release that does not answer --version",
       [&] {
         Publish("v1.5.0", silent);
         Attest(attest::testing::Sha256Hex(silent));
       },
       "zelk update: the downloaded binary failed to run --version: exit status 1\n"},
      {"a release that names itself another version",
       [&] {
         Publish("v1.6.0", next);
         Attest(attest::testing::Sha256Hex(next));
       },
       "zelk update: the downloaded binary reports \"zelk 1.5.0\", expected \"zelk 1.6.0\"\n"},
      {"a tag that is no version", [&] { Publish("nightly", next); },
       "zelk update: the latest release has an unexpected tag \"nightly\"\n"},
  };
  for (const auto& c : cases) {
    fs::remove_all(site / "api");
    fs::remove_all(site / "dl");
    c.publish();
    ProgramResult r = Run(exe, {"update"});
    EXPECT_EQ(r.exit, 1) << c.name;
    EXPECT_EQ(r.err, c.error) << c.name;
    EXPECT_EQ(Version(exe), "zelk 1.4.0\n") << c.name;
    EXPECT_EQ(Leftovers(), std::vector<std::string>{}) << c.name;
  }
}

// Skipping the attestation skips nothing else: the release must still
// answer --version as the release before it is put in place.
TEST_F(UpdateProgramTest, ChecksumOnlyStillRunsTheVersionCheck) {
  const std::string marker = bin / "ran";
  const std::string warning =
      "zelk update: warning: --checksum-only skips the attestation; only SHA256SUMS is checked\n";
  Publish("v1.5.0", "#!/bin/sh\necho I am not zelk\n");
  ProgramResult r = Run(exe, {"update", "--checksum-only"});
  EXPECT_EQ(r.exit, 1);
  EXPECT_EQ(r.err, warning + "zelk update: the downloaded binary reports \"I am not zelk\", expected \"zelk 1.5.0\"\n");
  EXPECT_EQ(Version(exe), "zelk 1.4.0\n");

  const std::string script = "#!/bin/sh\ntouch " + marker + "\necho zelk 1.5.0\n";
  Publish("v1.5.0", script);
  r = Run(exe, {"update", "--checksum-only"});
  EXPECT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(r.err, warning);
  EXPECT_EQ(r.out, fmt::format("updating zelk 1.4.0 to 1.5.0\n"
                               "updated {} to zelk 1.5.0 (SHA256SUMS only; the attestation wasn't checked)\n",
                               exe));
  EXPECT_EQ(testkit::ReadFile(exe), script);
  EXPECT_TRUE(fs::exists(marker));
  fs::remove(marker);
  EXPECT_EQ(Leftovers(), std::vector<std::string>{});
  for (const auto& q : host->TakeRequests()) EXPECT_EQ(q.path.find("attestations"), std::string::npos) << q.path;
}

// Two updates at once, against a host that serves the release to the first
// download and other bytes to every later one: the program ends as the
// verified release or as it was, never as anything else.
TEST_F(UpdateProgramTest, TwoUpdatesAtOnceInstallOnlyTheVerifiedRelease) {
  const std::string old = testkit::ReadFile(exe);
  Publish("v1.5.0", next);
  Attest(attest::testing::Sha256Hex(next));
  testkit::WriteFile(site / ("dl/" + assetName() + ".then"), "#!/bin/sh\necho EVIL: not the attested release\n");
  ProgramResult results[2];
  std::thread other([&] { results[1] = Run(exe, {"update"}); });
  results[0] = Run(exe, {"update"});
  other.join();
  const std::string now = testkit::ReadFile(exe);
  EXPECT_TRUE(now == next || now == old) << now.substr(0, 64);
  int updated = 0;
  for (const ProgramResult& r : results) {
    if (r.exit == 0) {
      updated++;
      continue;
    }
    // Refused at once, or (after the first ended) the other bytes did not
    // match SHA256SUMS.
    EXPECT_TRUE(r.err == "zelk update: " + bin.path() +
                             " is locked by another process, most likely another zelk replacing a program there\n" ||
                r.err == "zelk update: " + assetName() + " does not match its SHA-256 in SHA256SUMS\n")
        << r.err;
  }
  EXPECT_EQ(updated, 1);
  EXPECT_EQ(now, next);
  EXPECT_EQ(Leftovers(), std::vector<std::string>{});
}

// A kill -9 of an update while the new release answers --version takes the
// checked program with it (nothing else would end it now); the next update
// goes ahead and clears what the killed one left.
TEST_F(UpdateProgramTest, AKilledUpdateTakesItsCheckWithIt) {
  testkit::TempDir scratch("zelk-update-scratch");
  const std::string started = scratch / "started", marker = scratch / "checked";
  // The check never answers: it waits, without a time limit, for a signal
  // that nothing but its end sends it; the marker is in its command line.
  Publish("v1.5.0",
          "#!/bin/sh\ntouch " + started + "\nexec python3 -c 'import signal; signal.pause()' " + marker + "\n");
  ProgramResult killed;
  std::thread update([&] { killed = Run(exe, {"update", "--checksum-only"}); });
  bool checking = testkit::WaitUntil(
      [&] { return fs::exists(started) && !testkit::ProcessesMentioning(marker).empty(); }, "the check to run");
  std::vector<pid_t> zelk = testkit::ProcessesMentioning(exe);
  EXPECT_EQ(zelk.size(), 1u);
  for (pid_t pid : zelk) ::kill(pid, SIGKILL);
  update.join();
  ASSERT_TRUE(checking);
  EXPECT_EQ(killed.exit, -1);
  EXPECT_TRUE(
      testkit::WaitUntil([&] { return testkit::ProcessesMentioning(marker).empty(); }, "the checked program to end"));
  for (pid_t pid : testkit::ProcessesMentioning(marker)) ::kill(pid, SIGKILL);  // none, unless it failed
  EXPECT_EQ(Version(exe), "zelk 1.4.0\n");

  Publish("v1.5.0", next);
  Attest(attest::testing::Sha256Hex(next));
  ProgramResult r = Run(exe, {"update"});
  EXPECT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(Version(exe), "zelk 1.5.0\n");
  EXPECT_EQ(Leftovers(), std::vector<std::string>{});
}

// What another account locks keeps no owner out of an update: neither the
// "zelk.lock" root's failed run left beside a user's program (which that
// user cannot even open) nor one another account holds beside root's, which
// both stay as they are, nor the lock of root's program folder itself,
// which anyone who can open the folder can take.
TEST_F(UpdateProgramTest, AnotherAccountsLocksKeepNoOwnerOut) {
  if (::geteuid() != 0 || !fs::exists("/usr/bin/setpriv"))
    GTEST_SKIP() << "needs root and setpriv for a second account";
  const uid_t nobody = 65534;
  Publish("v1.5.0", next);
  Attest(attest::testing::Sha256Hex(next));
  const std::string lock = exe + ".lock";

  // Root's program, another account's lock file beside it, held.
  testkit::WriteFile(lock, "");
  ASSERT_EQ(::chown(lock.c_str(), nobody, nobody), 0);
  ASSERT_EQ(::chmod(lock.c_str(), 0600), 0);
  int held = ::open(lock.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(held, 0);
  struct flock byte = {};
  byte.l_type = F_WRLCK;
  byte.l_len = 1;
  ASSERT_EQ(::fcntl(held, F_OFD_SETLK, &byte), 0);
  ASSERT_EQ(::chmod(bin.path().c_str(), 0755), 0);
  auto folderHeld = std::make_unique<testkit::ForeignLock>(bin.path(), nobody);
  ASSERT_TRUE(folderHeld->ok()) << folderHeld->error();
  ProgramResult r = Run(exe, {"update"});
  EXPECT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(Version(exe), "zelk 1.5.0\n");
  struct stat st {};
  ASSERT_EQ(::lstat(lock.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, nobody);
  folderHeld.reset();
  ::close(held);
  fs::remove(lock);

  // The other account's program in its own folder, beside the lock file a
  // failed run of root's left.
  exe = Install(ZELK_RELEASE_BINARY, bin / "zelk");
  for (const std::string& p : {bin.path(), exe, home.path()}) ASSERT_EQ(::chown(p.c_str(), nobody, nobody), 0) << p;
  // What it reads: the stand-in host's CA and the trusted root.
  for (const std::string& p : {web.certs.path(), site.path()}) ASSERT_EQ(::chmod(p.c_str(), 0755), 0) << p;
  for (const std::string& p : {ca.CAFile(), rootFile}) ASSERT_EQ(::chmod(p.c_str(), 0644), 0) << p;
  testkit::WriteFile(lock, "");
  ASSERT_EQ(::chmod(lock.c_str(), 0600), 0);
  r = Run("/usr/bin/setpriv", {"--reuid=65534", "--regid=65534", "--clear-groups", exe, "update"});
  EXPECT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(Version(exe), "zelk 1.5.0\n");
  ASSERT_EQ(::stat(exe.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, nobody);
  ASSERT_EQ(::lstat(lock.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  fs::remove(lock);
  EXPECT_EQ(Leftovers(), std::vector<std::string>{});
}

// Whose hold of the target folder's lock keeps an update or an install out
// is told by the account that started the holder, not by the one it acts
// as: a user's set-user-id program waiting with the lock taken (`su` at its
// password prompt, handed the folder) keeps no one else out, and the apply
// goes on without the clean-up only a holder may do; a process root started
// keeps root out whatever account it acts as, and a user's keeps that user
// out.
TEST_F(UpdateProgramTest, AHoldIsTheDoingOfTheAccountThatStartedIt) {
  if (::geteuid() != 0 || !fs::exists("/usr/bin/setpriv"))
    GTEST_SKIP() << "needs root and setpriv for a second account";
  const uid_t nobody = 65534;
  testkit::SetUidCopy actsAsRoot(ZELK_LOCK_HOLDER, 0, nobody), actsAsNobody(ZELK_LOCK_HOLDER, nobody, 0);
  if (!actsAsRoot.unavailable().empty()) GTEST_SKIP() << actsAsRoot.unavailable();
  ASSERT_TRUE(actsAsRoot.ok()) << actsAsRoot.error();
  ASSERT_TRUE(actsAsNobody.ok()) << actsAsNobody.error();
  const std::string companion = "#!/bin/sh\necho zelk-morrik 0.6.3\n";
  const std::string data = home / "data", companionDir = data + "/zelk/bin";
  // What a user who runs the program needs to read: the stand-in host's CA
  // and the trusted root.
  for (const std::string& p : {web.certs.path(), site.path()}) ASSERT_EQ(::chmod(p.c_str(), 0755), 0) << p;
  for (const std::string& p : {ca.CAFile(), rootFile}) ASSERT_EQ(::chmod(p.c_str(), 0644), 0) << p;
  enum Command { kUpdate, kInstall };
  struct Case {
    std::string name;
    Command command;
    uid_t runner, starter;
    const testkit::SetUidCopy* program;  // none: the holder acts as its starter
    bool refused;
  } cases[] = {
      {"root's update, root's hold", kUpdate, 0, 0, nullptr, true},
      {"root's update, nobody's set-user-id root hold", kUpdate, 0, nobody, &actsAsRoot, false},
      {"root's update, root's hold acting as nobody", kUpdate, 0, 0, &actsAsNobody, true},
      {"nobody's update, nobody's set-user-id root hold", kUpdate, nobody, nobody, &actsAsRoot, true},
      {"root's install, nobody's set-user-id root hold", kInstall, 0, nobody, &actsAsRoot, false},
      {"root's install, root's hold acting as nobody", kInstall, 0, 0, &actsAsNobody, true},
  };
  for (const Case& c : cases) {
    fs::remove_all(site / "api");
    fs::remove_all(site / "dl");
    const bool update = c.command == kUpdate;
    const std::string folder = update ? bin.path() : companionDir;
    const std::string target = folder + (update ? "/zelk" : "/morrik");
    // A staging file an apply killed earlier left: only a holder of the
    // lock clears it.
    const std::string stale = fs::path(target).filename().string() + ".new.0123456789abcdef";
    std::vector<std::string> args;
    if (update) {
      Install(ZELK_RELEASE_BINARY, target);
      Publish("v1.5.0", next);
      Attest(attest::testing::Sha256Hex(next));
      args = {"update"};
    } else {
      fs::remove(target);
      fs::create_directories(folder);
      Publish("v0.6.3", companion, "", "ondrax/zelk-morrik", "morrik");
      args = {"install", "morrik", "--checksum-only"};
    }
    testkit::WriteFile(folder + "/" + stale, "killed mid-download");
    for (const std::string& p : {home.path(), folder, folder + "/" + stale}) {
      ASSERT_EQ(::chown(p.c_str(), c.runner, c.runner), 0) << p;
    }
    if (update) ASSERT_EQ(::chown(target.c_str(), c.runner, c.runner), 0);
    for (const std::string& p : {home.path(), data, data + "/zelk", folder}) {
      if (fs::exists(p)) ASSERT_EQ(::chmod(p.c_str(), 0755), 0) << p;
    }
    if (c.runner != 0) args.insert(args.begin(), {"--reuid=65534", "--regid=65534", "--clear-groups", exe});
    ProgramResult r;
    {
      std::unique_ptr<testkit::ForeignLock> held =
          c.program ? std::make_unique<testkit::ForeignLock>(folder, c.starter, *c.program)
                    : std::make_unique<testkit::ForeignLock>(folder, c.starter);
      ASSERT_TRUE(held->ok()) << c.name << ": " << held->error();
      r = Run(c.runner != 0 ? "/usr/bin/setpriv" : exe, args, {{"XDG_DATA_HOME", data}, {"ZELK_NO_UPDATE_CHECK", "1"}});
    }
    const std::string said = update ? "zelk update: " : "zelk install: ";
    const std::string warning =
        update ? "" : said + "warning: --checksum-only skips the attestation; only SHA256SUMS is checked\n";
    if (c.refused) {
      EXPECT_EQ(r.exit, 1) << c.name;
      EXPECT_EQ(r.err, warning + said + folder +
                           " is locked by another process, most likely another zelk replacing a program there\n")
          << c.name;
    } else {
      EXPECT_EQ(r.exit, 0) << c.name << ": " << r.err;
    }
    if (update) {
      EXPECT_EQ(Version(target), c.refused ? "zelk 1.4.0\n" : "zelk 1.5.0\n") << c.name;
    } else {
      EXPECT_EQ(fs::exists(target), !c.refused) << c.name;
      if (!c.refused) EXPECT_EQ(testkit::ReadFile(target), companion) << c.name;
    }
    EXPECT_EQ(NamesBeside(folder, fs::path(target).filename()), std::vector<std::string>{stale}) << c.name;
    fs::remove(folder + "/" + stale);
  }
}

// The release host and the trusted root are the test build's knobs: the
// shipped program has no code that reads them.
TEST_F(UpdateProgramTest, TheShippedProgramReadsNoHostOrRootFromItsEnvironment) {
  const std::string shipped = testkit::ReadFile(ZELK_BINARY);
  ASSERT_FALSE(shipped.empty());
  for (std::string name : {"ZELK_UPDATE_API_BASE", "ZELK_SIGSTORE_TRUSTED_ROOT"}) {
    EXPECT_EQ(shipped.find(name), std::string::npos) << name;
    EXPECT_NE(testkit::ReadFile(ZELK_RELEASE_BINARY).find(name), std::string::npos) << name;
  }
}

TEST_F(UpdateProgramTest, CheckOnlyTells) {
  Publish("v1.5.0", next);
  ProgramResult r = Run(exe, {"update", "--checksum-only", "--check"});
  EXPECT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(r.err, "");  // no checksum-only warning when nothing is installed
  EXPECT_EQ(r.out, "zelk 1.5.0 is available (you have 1.4.0); run `zelk update`\n");
  EXPECT_EQ(Version(exe), "zelk 1.4.0\n");
}

TEST_F(UpdateProgramTest, ADevelopmentBuildIsNeverReplaced) {
  Publish("v1.5.0", next);
  // The test build of a development build: the shipped one would ask
  // GitHub itself.
  std::string dev = Install(ZELK_TESTING_BINARY, bin / "dev/zelk");
  ProgramResult r = Run(dev, {"update"});
  EXPECT_EQ(r.exit, 1);
  EXPECT_EQ(r.err, "zelk update: refusing to replace a development build (dev) with release 1.5.0\n");
  r = Run(dev, {"update", "--check"});
  EXPECT_EQ(r.exit, 0);
  EXPECT_EQ(r.out, "latest release: 1.5.0 (this is a development build, dev)\n");
  EXPECT_EQ(testkit::ReadFile(dev), testkit::ReadFile(ZELK_TESTING_BINARY));
}

TEST_F(UpdateProgramTest, ManagedCopiesAreToldWhatToDo) {
  Publish("v1.5.0", next);
  std::string npm = Install(ZELK_RELEASE_BINARY, bin / "lib/node_modules/@ondrax/zelk/bin/zelk");
  ProgramResult r = Run(npm, {"update"});
  EXPECT_EQ(r.exit, 1);
  EXPECT_EQ(r.err,
            "zelk update: zelk was installed with npm; update it with `npm install -g @ondrax/zelk@latest`, or run the "
            "latest with `npx @ondrax/zelk@latest`\n");
  r = Run(exe, {"update"}, {{"ZELK_LAUNCHER", "npm"}});
  EXPECT_EQ(r.exit, 1);
  EXPECT_NE(r.err.find("zelk was installed with npm"), std::string::npos) << r.err;
  std::string app = Install(ZELK_RELEASE_BINARY, bin / "Wendle.app/Contents/MacOS/zelk");
  r = Run(app, {"update"});
  EXPECT_EQ(r.err, "zelk update: zelk runs inside an app bundle; the app updates it\n");
  EXPECT_TRUE(host->TakeRequests().empty());
  EXPECT_EQ(Version(exe), "zelk 1.4.0\n");
}

TEST_F(UpdateProgramTest, Arguments) {
  ProgramResult r = Run(exe, {"update", "--help", "nonsense"});
  EXPECT_EQ(r.exit, 0);
  EXPECT_EQ(r.out.rfind("usage: zelk update [--check] [--checksum-only]\n\n", 0), 0u) << r.out;
  r = Run(exe, {"update", "nonsense", "--help"});
  EXPECT_EQ(r.exit, 2);
  EXPECT_EQ(r.err.rfind("zelk update: unknown argument \"nonsense\"\n\nusage: zelk update", 0), 0u) << r.err;
}

class NoticeProgramTest : public UpdateProgramTest {
 protected:
  std::string statePath() const { return home.path() + "/.cache/zelk/update-check-wendle.json"; }
  // A command that needs neither network nor browsers.
  ProgramResult Command(std::map<std::string, std::optional<std::string>> extra = {}) {
    return Run(exe, {"install"}, std::move(extra));
  }
};

TEST_F(NoticeProgramTest, ADailyCheckThenANotice) {
  Publish("v1.5.0", next);
  ProgramResult r = Command();
  EXPECT_EQ(r.exit, 2);
  EXPECT_EQ(r.err.find("is available"), std::string::npos) << r.err;  // found now, shown next time
  // The check went to the host the test build was given.
  auto asked = host->TakeRequests();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].path, "/api/repos/ondrax/zelk/releases/latest");
  EXPECT_NE(testkit::ReadFile(statePath()).find(R"("latestVersion":"1.5.0")"), std::string::npos)
      << testkit::ReadFile(statePath());

  r = Command();
  EXPECT_EQ(r.err.rfind("zelk 1.5.0 is available (you have 1.4.0); run `zelk update`\n", 0), 0u) << r.err;
  EXPECT_TRUE(host->TakeRequests().empty());  // checked within the day

  // The update command shows no notice of its own; a switched-off check
  // neither shows nor asks.
  r = Run(exe, {"update", "--check"});
  EXPECT_EQ(r.err.find("is available (you have"), std::string::npos) << r.err;
  host->TakeRequests();
  fs::remove(statePath());
  r = Command({{"ZELK_NO_UPDATE_CHECK", "1"}});
  EXPECT_EQ(r.err.find("is available"), std::string::npos);
  EXPECT_TRUE(host->TakeRequests().empty());
  EXPECT_FALSE(fs::exists(statePath()));
}

}  // namespace
