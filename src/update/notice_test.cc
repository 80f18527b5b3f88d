// Who manages a copy, and the daily update notice against a fake release
// host.
#include "update/notice.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>

#include <fmt/format.h>

#include "base/text.h"
#include "testkit/env.h"
#include "testkit/fake_host.h"
#include "testkit/temp_dir.h"
#include "testkit/test_ca.h"
#include "testkit/wait.h"

namespace zelk::update {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The failure message prints the path, so a failing row can be identified. The backslash row
// checks that segments turns Windows separators into slashes before matching.
TEST(ManagerTest, ManagedBy) {
  struct Case {
    std::string path, launcher;
    bool source;
    Manager want;
  } cases[] = {
      {"/usr/local/bin/zelk", "", false, Manager::kSelf},
      {"/usr/local/bin/zelk", "npm", false, Manager::kNpm},
      {"/usr/local/bin/zelk", "npm", true, Manager::kSource},
      {"/home/a/.npm/lib/node_modules/@ondrax/zelk/bin/zelk", "", false, Manager::kNpm},
      {"C:\\Users\\a\\node_modules\\x\\zelk.exe", "", false, Manager::kNpm},
      {"/Applications/Wendle.app/Contents/MacOS/zelk", "", false, Manager::kApp},
      {"/Applications/Wendle.app/zelk", "", false, Manager::kSelf},
      // The first segment that decides wins.
      {"/x/node_modules/Wendle.app/Contents/zelk", "", false, Manager::kNpm},
      {"/x/Wendle.app/Contents/node_modules/zelk", "", false, Manager::kApp},
      {"/x/node_modulesx/zelk", "nodejs", false, Manager::kSelf},
  };
  for (const auto& c : cases) EXPECT_EQ(ManagedBy(c.path, c.launcher, c.source), c.want) << c.path;
}

// npmAdvice looks on disk for the older edition's package, so the last case builds a real folder.
// The other npm paths have nothing on disk and are decided by their segments alone.
TEST(ManagerTest, Advice) {
  EXPECT_EQ(Advice(Manager::kSelf, "/x/zelk"), "");
  EXPECT_EQ(Advice(Manager::kApp, "/x/zelk"), "zelk runs inside an app bundle; the app updates it");
  EXPECT_EQ(Advice(Manager::kNpm, "/g/lib/node_modules/zelky/bin/zelk"),
            "zelk was installed with npm; update it with `npm install -g zelky@next`, or run the latest with `npx "
            "zelky@next`");
  EXPECT_EQ(Advice(Manager::kNpm, "/g/lib/node_modules/@ondrax/zelk/bin/zelk"),
            "zelk was installed with npm; update it with `npm install -g @ondrax/zelk@latest`, or run the latest with "
            "`npx @ondrax/zelk@latest`");
  EXPECT_EQ(Advice(Manager::kNpm, "/home/a/.npm/_npx/1f2e/node_modules/@ondrax/zelk/bin/zelk"),
            "zelk was installed with npm (npx); run `npx @ondrax/zelk@latest` for the latest");
  // The older edition's package beside the copy's own.
  testkit::TempDir dir("zelk-npm");
  fs::create_directories(dir / "node_modules/zelky");
  std::ofstream(dir / "node_modules/zelky/package.json") << "{}";
  // No segment of this path is "zelky"; only zelky/package.json under the last node_modules folder
  // makes it the older edition.
  EXPECT_EQ(Advice(Manager::kNpm, dir / "node_modules/.bin/zelk"),
            "zelk was installed with npm; update it with `npm install -g zelky@next`, or run the latest with `npx "
            "zelky@next`");
  EXPECT_EQ(UpdateCommand(Manager::kSource), std::string(kSourceInstallCommand));
  EXPECT_EQ(Notice(Manager::kSource, "v1.5.0", "1.4.0"),
            fmt::format("zelk 1.5.0 is available (you have 1.4.0); run `{}`", kSourceInstallCommand));
  // UpdateCommand special-cases only kSource, so kNpm still names `zelk update` in the notice.
  EXPECT_EQ(Notice(Manager::kNpm, "1.5.0", "v1.4.0"), "zelk 1.5.0 is available (you have 1.4.0); run `zelk update`");
}

TEST(ManagerTest, Identify) {
  BuildRecord own{"zelk", "v1.7.0", "h1:abc"};
  EXPECT_EQ(Identify("dev", &own), std::make_pair(std::string("1.7.0"), true));
  EXPECT_EQ(Identify("1.2.0", &own), std::make_pair(std::string("1.2.0"), false));
  EXPECT_EQ(Identify("dev", nullptr), std::make_pair(std::string("dev"), false));
  // Each record fails exactly one of Identify's conditions: a "(devel)" version, another module
  // path, or an empty sum.
  BuildRecord devel{"zelk", "(devel)", "h1:abc"}, other{"other", "v1", "h1:abc"}, unsummed{"zelk", "v1", ""};
  for (const BuildRecord* r : {&devel, &other, &unsummed}) EXPECT_EQ(Identify("dev", r).second, false) << r->path;
}

TEST(ManagerTest, TakeLauncherRemovesTheVariable) {
  testkit::ScopedEnv env("ZELK_LAUNCHER", "npm");
  EXPECT_EQ(TakeLauncher(), "npm");
  EXPECT_EQ(::getenv("ZELK_LAUNCHER"), nullptr);
  // Empty because the first call removed the variable.
  EXPECT_EQ(TakeLauncher(), "");
}

// Each test gets a fake TLS host whose files act as the release API, a notifier pointed at that
// host that trusts its test CA, and a manual clock fixed at `now`, so stamps and waits are exact.
class NoticeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(web.Start());
    n.checker = NewChecker();
    n.checker.APIBase = host->Url("api");
    n.checker.HTTP.caPem = ca.CAPem();
    n.statePath = cache / "zelk/update-check-wendle.json";
    n.out = [this](const std::string& line) { printed += line; };
    n.version = "1.4.0";
    n.clock = clock;
    n.refreshWait = 5s;
    // The release answer lists a checksum file and an asset named for this platform and
    // architecture; a successful check stores its tag as 1.6.0, as
    // ADayLaterItChecksAndStoresTheRelease shows.
    std::ofstream(site / "latest.json")
        << R"({"tag_name":"v1.6.0","assets":[{"name":"SHA256SUMS","browser_download_url":"u"},)"
        << R"({"name":")" << NamedAsset("zelk", "linux", NewChecker().Arch) << R"(","browser_download_url":"v"}]})";
    fs::create_directories(site / "api/repos/ondrax/zelk/releases");
    fs::rename(site / "latest.json", site / "api/repos/ondrax/zelk/releases/latest");
  }
  // Goes through WriteState, so the state folder is created as well.
  void state(loop::WallTime at, const std::string& latest) { WriteState(n.statePath, {at, latest}); }
  // OnlyARecentPastStampPutsTheCheckOff discards one count before each case so that each case
  // counts from zero.
  size_t requests() { return host->TakeRequests().size(); }

  testkit::TempDir cache{"zelk-notice-cache"};
  testkit::TLSFakeHost web;
  testkit::TempDir& site = web.site;
  testkit::TestCA& ca = web.ca;
  std::unique_ptr<testkit::FakeHost>& host = web.host;
  Notifier n;
  std::string printed;
  loop::WallTime now = *base::ParseRFC3339("2026-03-01T12:00:00Z");
  std::shared_ptr<loop::ManualClock> clock = std::make_shared<loop::ManualClock>(now);
};

TEST_F(NoticeTest, AFreshStateShowsWhatTheLastCheckFoundAndAsksNothing) {
  // 23 hours is inside the 24-hour interval, so Start only prints the stored newer version, sends
  // no request and leaves the stamp as it was.
  state(now - 23h, "1.5.0");
  n.Start()();
  EXPECT_EQ(printed, "zelk 1.5.0 is available (you have 1.4.0); run `zelk update`\n");
  EXPECT_EQ(requests(), 0u);
  CheckState s = ReadState(n.statePath);
  EXPECT_EQ(s.checkedAt, now - 23h);

  printed.clear();
  // Storing the installed version itself makes IsNewer false, so nothing prints.
  state(now, "1.4.0");
  n.Start()();
  EXPECT_EQ(printed, "");
}

TEST_F(NoticeTest, ADayLaterItChecksAndStoresTheRelease) {
  // Exactly 24 hours counts as due, because due compares the age with >=.
  state(now - 24h, "");
  auto finish = n.Start();
  finish();
  EXPECT_EQ(printed, "");  // what this check finds shows next time
  EXPECT_EQ(requests(), 1u);
  CheckState s = ReadState(n.statePath);
  EXPECT_EQ(s.checkedAt, now);
  EXPECT_EQ(s.latestVersion, "1.6.0");
  // The state file is replaced whole and its folder made as asked.
  mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(fs::status(cache / "zelk").permissions(), static_cast<fs::perms>(0755 & ~mask));
  // This start reads the stamp written at `now`, so no check is due; it only prints the stored
  // 1.6.0.
  n.Start()();
  EXPECT_EQ(printed, "zelk 1.6.0 is available (you have 1.4.0); run `zelk update`\n");
}

TEST_F(NoticeTest, ASlowCheckStampsTheTimeFirstAndDoesNotHoldTheEnd) {
  std::ofstream(site / "api/repos/ondrax/zelk/releases/latest.hang") << "";
  n.refreshWait = 300ms;
  // With no state file, checkedAt reads as zero, so the check is due, and Start stamps `now`
  // before any answer arrives.
  auto finish = n.Start();  // no state yet: long ago
  EXPECT_EQ(ReadState(n.statePath).checkedAt, now);
  // finish runs on another thread because it blocks on the manual clock, which only this thread
  // advances.
  auto finished = std::async(std::launch::async, finish);
  // Two waits on the clock: the check's time limit and the end's.
  ASSERT_TRUE(testkit::WaitUntil([&] { return clock->Sleepers() >= 2; }, "the end to wait"));
  // One nanosecond short of refreshWait must keep the finisher waiting and the final nanosecond
  // must release it, so the wait ends exactly at refreshWait; the check stored no version in that
  // time.
  clock->Advance(300ms - 1ns);
  EXPECT_EQ(finished.wait_for(50ms), std::future_status::timeout);  // it waited its time
  clock->Advance(1ns);
  EXPECT_EQ(finished.wait_for(testkit::kWait), std::future_status::ready);  // and no longer
  EXPECT_EQ(ReadState(n.statePath).latestVersion, "");
}

TEST_F(NoticeTest, AFailedCheckChangesOnlyTheTime) {
  // Removing the release answer makes the check fail, so only the stamp written before the check
  // changes and the stored version stays.
  fs::remove(site / "api/repos/ondrax/zelk/releases/latest");
  state(now - 48h, "1.5.0");
  n.Start()();
  CheckState s = ReadState(n.statePath);
  EXPECT_EQ(s.checkedAt, now);
  EXPECT_EQ(s.latestVersion, "1.5.0");
}

// A stamp that is damaged, in the future or too far back to measure never
// silences the daily check; only one of the last day does.
TEST_F(NoticeTest, OnlyARecentPastStampPutsTheCheckOff) {
  struct Case {
    const char* checkedAt;
    bool checks;
  };
  // The first two rows are less than 24 hours before `now` and stay quiet. Exactly 24 hours,
  // stamps ahead of `now`, stamps outside the clock's range and text that is not a time all
  // trigger a check.
  const Case cases[] = {
      {"2026-03-01T11:00:00Z", false},
      {"2026-02-28T12:00:01Z", false},
      {"2026-02-28T12:00:00Z", true},
      {"1678-01-01T00:00:00Z", true},  // the age does not fit a signed 64-bit count of nanoseconds
      {"1677-09-21T00:12:45Z", true},  // about the earliest time the clock holds
      {"2026-03-01T12:00:01Z", true},  // a second ahead
      {"2200-01-01T00:00:00Z", true},
      {"2262-04-11T23:47:15Z", true},  // about the latest time the clock holds
      {"9999-12-31T23:59:59Z", true},  // beyond it: unreadable
      {"yesterday", true},
  };
  for (const Case& c : cases) {
    fs::create_directories(fs::path(n.statePath).parent_path());
    // Written raw rather than through WriteState, so stamps the clock cannot hold and text that is
    // not a time both reach ReadState.
    std::ofstream(n.statePath, std::ios::trunc) << R"({"checkedAt":")" << c.checkedAt << R"(","latestVersion":""})";
    (void)requests();
    n.Start()();
    EXPECT_EQ(requests(), c.checks ? 1u : 0u) << c.checkedAt;
    if (c.checks) {
      EXPECT_EQ(ReadState(n.statePath).checkedAt, now) << c.checkedAt;
    } else {
      // When no check runs, the stamp must come back unchanged through parsing and formatting, so
      // these rows are written in the formatter's own whole-second form.
      EXPECT_EQ(base::FormatRFC3339Nano(ReadState(n.statePath).checkedAt), c.checkedAt);
    }
  }
}

TEST(NewNotifierTest, WhoGetsNone) {
  testkit::TempDir cache("zelk-notice-cache");
  // The expected state path shows that the cache folder follows XDG_CACHE_HOME.
  testkit::ScopedEnv xdg("XDG_CACHE_HOME", cache.path());
  auto sink = [](const std::string&) {};
  {
    testkit::ScopedEnv off("ZELK_NO_UPDATE_CHECK", nullptr);
    auto n = NewNotifier("1.4.0", Manager::kSelf, sink);
    ASSERT_TRUE(n);
    EXPECT_EQ(n->statePath, cache.path() + "/zelk/update-check-wendle.json");
    EXPECT_TRUE(NewNotifier("1.4.0", Manager::kSource, sink));
    // "dev" is not a release version, and npm and app copies get no notifier at all.
    EXPECT_FALSE(NewNotifier("dev", Manager::kSelf, sink));
    EXPECT_FALSE(NewNotifier("1.4.0", Manager::kNpm, sink));
    EXPECT_FALSE(NewNotifier("1.4.0", Manager::kApp, sink));
  }
  {
    // Any non-empty value turns the check off, even "0"; an empty value counts as unset.
    testkit::ScopedEnv off("ZELK_NO_UPDATE_CHECK", "0");
    EXPECT_FALSE(NewNotifier("1.4.0", Manager::kSelf, sink));
  }
  {
    testkit::ScopedEnv off("ZELK_NO_UPDATE_CHECK", "");
    EXPECT_TRUE(NewNotifier("1.4.0", Manager::kSelf, sink));
  }
}

TEST(StateTest, BadFilesReadAsNothing) {
  testkit::TempDir dir("zelk-state");
  struct Case {
    std::string text;
    std::string latest;
  } cases[] = {
      {"", ""},
      {"{", ""},
      {R"({"checkedAt":"yesterday","latestVersion":"1.2.3"})", "1.2.3"},
      {R"({"checkedAt":5,"latestVersion":7})", ""},
  };
  for (const auto& c : cases) {
    std::ofstream(dir / "s.json") << c.text;
    CheckState s = ReadState(dir / "s.json");
    EXPECT_EQ(s.checkedAt, loop::WallTime{}) << c.text;
    EXPECT_EQ(s.latestVersion, c.latest) << c.text;
  }
  // A missing file reads as the zero state.
  EXPECT_EQ(ReadState(dir / "missing").latestVersion, "");
}

}  // namespace
}  // namespace zelk::update
