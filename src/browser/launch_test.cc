// Command lines, output tails, slow notices and the launch of fake browsers
// (shell scripts) that exit at once or never answer.
#include "browser/launch.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "base/text.h"
#include "browser/fs_fixture_test.h"
#include "browser/hung_fixture_test.h"
#include "json/parse.h"
#include "loop/clock.h"
#include "loop/loop.h"
#include "testkit/wait.h"

// Declared for the posix_spawn calls below, which pass the test process's own environment to the
// processes they start.
extern char** environ;

namespace zelk::browser {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using testing::EndAndReap;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using testing::Spawn;
using ::testing::StartsWith;
using testing::TempDir;
using testing::WriteFile;
using testing::WriteScript;
using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

// The single merged disable-features switch that the wendle flags add; the third edge case expects
// extra names to be appended after this list rather than placed before it.
const char* const kWendleDisabled =
    "--disable-features=LocalNetworkAccessChecks,LocalNetworkAccessChecksWebSockets,IntensiveWakeUpThrottling,"
    "HighEfficiencyModeAvailable,InfiniteTabsFreezing,InfiniteTabsFreezingOnMemoryPressure,"
    "CPUMeasurementInFreezingPolicy,MemoryMeasurementInFreezingPolicy,AllowDevtoolsConnectedDiscard";

// A folder outside the temporary folder, so that no keychain flags appear.
const char* const kHomeProfile = "/home/u/.config/zelk/wendle-profiles/chromium";

// The third argument adds --headless=new and the fourth adds the wendle block. Extras come after
// both, and the page comes last of all.
TEST(ChromiumArgs, BuildsTheCommandLineInOrder) {
  Strings all = ChromiumArgs(kHomeProfile, "https://example.test/a", true, true, {"--x"});
  EXPECT_THAT(all,
              ElementsAre("--remote-debugging-port=0", std::string("--user-data-dir=") + kHomeProfile, "--no-first-run",
                          "--no-default-browser-check", "--enable-features=ForceForegroundPriorityForAllTabs",
                          "--disable-background-timer-throttling", "--disable-backgrounding-occluded-windows",
                          "--disable-renderer-backgrounding", "--disable-background-tracing", kWendleDisabled,
                          "--headless=new", "--x", "https://example.test/a"));

  // With no page, no headless and no wendle flags, only the four fixed switches and the program's
  // enable-features remain. The profile lies outside the temporary folder, so no keychain flags
  // are added.
  Strings plain = ChromiumArgs(kHomeProfile, "", false, false, {});
  EXPECT_THAT(plain,
              ElementsAre("--remote-debugging-port=0", std::string("--user-data-dir=") + kHomeProfile, "--no-first-run",
                          "--no-default-browser-check", "--enable-features=ForceForegroundPriorityForAllTabs"));
}

// Each case checks only what follows the first four fixed switches. It also checks that the second
// of those switches names the given profile.
TEST(ChromiumArgs, EdgeCases) {
  struct Case {
    const char* name;
    std::string profile;
    std::string url;
    bool wendle;
    Strings extra;
    Strings want;  // the arguments after the catalogue's four
  };
  // A profile under the system's temporary folder counts as a throwaway one and is expected to get
  // the keychain flags.
  const std::string tmpProfile = std::filesystem::temp_directory_path().string() + "/zelk-x/p";
  // In the first case, "A, ,ForceForegroundPriorityForAllTabs" merges into the program's switch at
  // the program's position, giving "ForceForegroundPriorityForAllTabs,A". The blank entry and the
  // repeated name are dropped.
  const Case cases[] = {
      {"extra enable-features join the program's, blanks and repeats dropped",
       kHomeProfile,
       "",
       false,
       {"--a", "--enable-features=A, ,ForceForegroundPriorityForAllTabs", "--b"},
       {"--enable-features=ForceForegroundPriorityForAllTabs,A", "--a", "--b"}},
      {"an empty disable-features disappears without wendle flags",
       kHomeProfile,
       "",
       false,
       {"--disable-features="},
       {"--enable-features=ForceForegroundPriorityForAllTabs"}},
      {"an extra disable-features joins the wendle list",
       kHomeProfile,
       "",
       true,
       {"--disable-features=Mine,IntensiveWakeUpThrottling"},
       {"--enable-features=ForceForegroundPriorityForAllTabs", "--disable-background-timer-throttling",
        "--disable-backgrounding-occluded-windows", "--disable-renderer-backgrounding", "--disable-background-tracing",
        std::string(kWendleDisabled) + ",Mine"}},
      {"a throwaway profile gets the keychain flags after the features",
       tmpProfile,
       "about:blank",
       false,
       {},
       {"--enable-features=ForceForegroundPriorityForAllTabs", "--use-mock-keychain", "--password-store=basic",
        "about:blank"}},
      {"after --, feature flags are pages to Chromium and stay as they are",
       kHomeProfile,
       "http://127.0.0.1:8080/",
       false,
       {"--", "--enable-features=B"},
       {"--enable-features=ForceForegroundPriorityForAllTabs", "--", "--enable-features=B", "http://127.0.0.1:8080/"}},
      {"a page that could read as a switch is left out",
       kHomeProfile,
       "--remote-debugging-address=0.0.0.0",
       false,
       {},
       {"--enable-features=ForceForegroundPriorityForAllTabs"}},
  };
  // Headless is off in every case, so no --headless=new can appear among the expected arguments.
  for (const Case& c : cases) {
    Strings got = ChromiumArgs(c.profile, c.url, false, c.wendle, c.extra);
    ASSERT_GE(got.size(), 4u) << c.name;
    EXPECT_EQ(got[1], "--user-data-dir=" + c.profile) << c.name;
    EXPECT_EQ(Strings(got.begin() + 4, got.end()), c.want) << c.name;
  }
}

TEST(MergeFeatures, KeepsTheFirstPlaceAndFirstSeenOrder) {
  const std::string p = "--enable-features=";
  // The first enable-features item keeps its place and takes the later names in first-seen order,
  // trimmed of blanks. "X,Y" plus " Y , Z," gives "X,Y,Z", and the second item is removed.
  EXPECT_THAT(mergeFeatures({"a", p + "X,Y", "b", p + " Y , Z,", "c"}, p), ElementsAre("a", p + "X,Y,Z", "b", "c"));
  // A switch whose list is empty after trimming, such as the bare prefix or a lone comma, is
  // dropped entirely.
  EXPECT_THAT(mergeFeatures({p, "a", p + ","}, p), ElementsAre("a"));
  EXPECT_THAT(mergeFeatures({"a", "b"}, p), ElementsAre("a", "b"));
  // The prefix compares exactly.
  EXPECT_THAT(mergeFeatures({"--Enable-Features=X", p + "Y"}, p), ElementsAre("--Enable-Features=X", p + "Y"));
}

// SafeStartURL returns false for pages that may be passed as given, and true for those the browser
// would read as a switch.
TEST(SafeStartURL, AcceptsEveryPageThatCannotBeASwitch) {
  // Blanks before a scheme and a dash later in the text, as in "x-y" or after a newline, do not
  // make a page into a switch.
  for (const char* ok : {"http://example.test/", "https://example.test/x?y#z", "HTTP://127.0.0.1:9/", "about:blank",
                         "file:///srv/index.html", "chrome://settings", "data:text/html,hi", "example.test",
                         " http://example.test/", "http://a/\n--x", "x-y"}) {
    EXPECT_FALSE(SafeStartURL(ok)) << ok;
  }
  // The browser trims blanks before it looks for a switch's dash.
  for (const char* bad : {"-foo", "--remote-debugging-address=0.0.0.0", "-", " --x", "\t\n-x", "\v\f\r--x", "  "}) {
    // Leading blanks of any kind are skipped before the first character is tested. A page made
    // only of blanks is refused as well.
    EXPECT_TRUE(SafeStartURL(bad)) << base::Quote(bad);
  }
}

TEST(ElectronArgs, PortFlagThenExtras) {
  EXPECT_THAT(ElectronArgs(9333, {"--a"}), ElementsAre("--remote-debugging-port=9333", "--a"));
}

// For a direct install the executable runs with the arguments unchanged. For flatpak the
// executable is the flatpak tool, followed by "run", an optional --filesystem grant, the package
// name and then the arguments.
TEST(SpawnCommand, FlatpakRunsThePackage) {
  Installed plain{.Executable = "/usr/bin/chromium"};
  auto direct = spawnCommand({"--a"}, "/p", plain);
  EXPECT_EQ(direct.first, "/usr/bin/chromium");
  EXPECT_THAT(direct.second, ElementsAre("--a"));

  Installed flat{.Executable = "/usr/bin/flatpak", .Via = "flatpak", .Package = "org.chromium.Chromium"};
  auto withDir = spawnCommand({"--a"}, "/p", flat);
  EXPECT_EQ(withDir.first, "/usr/bin/flatpak");
  EXPECT_THAT(withDir.second, ElementsAre("run", "--filesystem=/p", "org.chromium.Chromium", "--a"));
  // With an empty profile folder, no --filesystem grant is added.
  EXPECT_THAT(spawnCommand({"--a"}, "", flat).second, ElementsAre("run", "org.chromium.Chromium", "--a"));
}

// The predicate reports whether a port is free. 9333 is tried first; it is taken here, so 9334 is
// returned.
TEST(ElectronPort, SkipsReservedAndTakenPorts) {
  std::vector<int> asked;
  auto port = electronPort([&](int p) {
    asked.push_back(p);
    return p != 9333;
  });
  ASSERT_TRUE(port.ok()) << port.error();
  EXPECT_EQ(*port, 9334);
  EXPECT_THAT(asked, ElementsAre(9333, 9334));

  std::set<int> seen;
  // When no port is free, every candidate is asked. The test expects 9222 through 9229 never to be
  // offered and 65535 to be the highest one tried.
  auto none = electronPort([&](int p) {
    seen.insert(p);
    return false;
  });
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Text(), "no free local port for remote debugging");
  for (int reserved = 9222; reserved <= 9229; ++reserved) EXPECT_EQ(seen.count(reserved), 0u);
  EXPECT_EQ(*seen.rbegin(), 65535);
}

// The capacity is 8 bytes. Write always reports the full length it was given, even when older
// bytes are pushed out.
TEST(TailBuffer, KeepsExactlyTheLastBytes) {
  tailBuffer t(8);
  EXPECT_EQ(t.Write("abc"), 3u);
  EXPECT_EQ(t.Write("defgh"), 5u);
  EXPECT_EQ(t.String(), "abcdefgh");
  EXPECT_EQ(t.Write("ij"), 2u);
  EXPECT_EQ(t.String(), "cdefghij");
  // An input longer than the capacity keeps only its own last 8 bytes: "23456789".
  EXPECT_EQ(t.Write("0123456789"), 10u);
  EXPECT_EQ(t.String(), "23456789");
}

// The callback receives the tick that fell due, measured from the start, not the time of the
// check.
TEST(SlowNotice, OneCallPerLateTickAndTenSecondSteps) {
  std::vector<std::chrono::nanoseconds> calls;
  const auto start = std::chrono::steady_clock::now();
  slowNotice n{[&](std::chrono::nanoseconds d) { calls.push_back(d); }, start, start + 10s};
  n.check(start + 9s);
  EXPECT_THAT(calls, IsEmpty());
  // At 35s only the 10s tick is reported once. The next tick then steps in 10s increments past the
  // check time: 20s and 30s are skipped, and it becomes 40s.
  n.check(start + 35s);
  EXPECT_THAT(calls, ElementsAre(10s));
  EXPECT_EQ(n.next, start + 40s);
  n.check(start + 40s);
  EXPECT_THAT(calls, ElementsAre(10s, 40s));

  // Without a callback, check leaves the next tick unchanged.
  slowNotice none{nullptr, start, start + 10s};
  none.check(start + 60s);  // no callback: nothing happens
  EXPECT_EQ(none.next, start + 10s);
}

// 3420ms rounds to 3.4s, and 3960ms rounds to 4.0s, which is written as "4s". 40ms rounds to zero.
// Minutes are split off, so 120s becomes "2m0s".
TEST(RoundedDuration, TenthsOfASecond) {
  EXPECT_EQ(roundedDuration(3420ms), "3.4s");
  EXPECT_EQ(roundedDuration(120s), "2m0s");
  EXPECT_EQ(roundedDuration(40ms), "0s");
  EXPECT_EQ(roundedDuration(3960ms), "4s");
}

// The stale contents and the file's size and modification stamp are recorded as if the launch had
// found them before starting the browser.
TEST(FreshActivePort, IgnoresTheFileFoundBeforeTheStart) {
  TempDir dir;
  const std::string file = dir / "DevToolsActivePort";
  WriteFile(file, "9555\n/devtools/browser/old\n");
  Browser b;
  b.ProfileDir = dir.path();
  b.stale = testing::ReadFile(file);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  b.staleAt = Browser::FileStamp{st.st_size, st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec};

  // Unchanged contents are reported with the error text "stale".
  auto same = b.freshActivePort();
  ASSERT_FALSE(same.ok());
  EXPECT_EQ(same.error().Text(), "stale");

  // Same bytes written again (a new time): still the old browser's.
  timespec later[2] = {{0, UTIME_OMIT}, {st.st_mtim.tv_sec + 5, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), later, 0), 0);
  // Only the modification time changed, and the same bytes are still treated as stale. A changed
  // stamp alone is therefore not enough to count as fresh.
  auto sameBytes = b.freshActivePort();
  ASSERT_FALSE(sameBytes.ok());
  EXPECT_EQ(sameBytes.error().Text(), "stale");

  WriteFile(file, "9556\n/devtools/browser/new\n");
  auto fresh = b.freshActivePort();
  ASSERT_TRUE(fresh.ok()) << fresh.error();
  EXPECT_EQ(fresh->port, 9556);
  EXPECT_EQ(fresh->path, "/devtools/browser/new");

  // Contents that do not give a port and path are reported as "malformed" rather than "stale".
  WriteFile(file, "nonsense");
  auto bad = b.freshActivePort();
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Text(), "malformed");

  std::filesystem::remove(file);
  EXPECT_FALSE(b.freshActivePort().ok());
}

// True when some live process has `needle` on its command line.
// Read through the process table, whose reads of command lines are bounded:
// another test's process may hold its own command line from every reader,
// or end while it is read.
bool AnyProcessMentions(const std::string& needle) {
  // The look-up is bounded by testkit::kWait, so a process table that cannot be read does not
  // stall the test.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), testkit::kWait);
  base::Result<std::string> table = processTable(ctx);
  EXPECT_TRUE(table.ok()) << table.error();
  // A table that cannot be read or parsed counts as a match. A caller that expects false then
  // fails instead of passing without having looked.
  if (!table.ok()) return true;
  base::Result<json::Value> rows = json::ParseValue(*table);
  EXPECT_TRUE(rows.ok() && rows->IsArray());
  if (!rows.ok() || !rows->IsArray()) return true;
  for (const json::Value& row : rows->Items()) {
    const json::Value* cmd = row.Find("CommandLine");
    if (cmd == nullptr || !cmd->IsString() || cmd->GetString().find(needle) == std::string::npos) continue;
    // A row only counts when its process is still alive, so a process that ended after the table
    // was read is ignored.
    if (pidAlive(static_cast<pid_t>(jsonInt(*row.Find("ProcessId"))))) return true;
  }
  return false;
}

class FakeLaunchTest : public ::testing::Test {
 protected:
  // Getenv returns an empty string for every variable, which keeps the launch independent of the
  // test runner's environment. The home and profile folders lie inside the test's own temporary
  // folder.
  LaunchOptions Opts(const std::string& script) {
    LaunchOptions o;
    o.Installed = Installed{.ID = "chromium", .Name = "Fake Browser", .Engine = "chromium", .Executable = script};
    o.Options.Home = home_ / "home";
    o.Options.Getenv = [](std::string_view) { return std::string(); };
    o.Options.ProfilesDir = home_ / "profiles";
    o.Options.Timeout = 500ms;
    o.Profile = "test";
    return o;
  }

  // Runs the launch task to completion and returns its result.
  static base::Result<std::shared_ptr<Browser>> Run(LaunchOptions o) {
    return loop::BlockOn(Launch(base::Context::Background(), std::move(o)));
  }

  TempDir home_;
};

// The duration in each regular expression accepts forms such as "12ms" or "0.3s". In the last case
// the script kills its own shell with SIGKILL.
TEST_F(FakeLaunchTest, ABrowserThatExitsAtOnceReportsItsCodeAndOutputTail) {
  struct Case {
    const char* name;
    std::string body;
    std::string want;  // regular expression of the whole error
  };
  const Case cases[] = {
      {"code and output", "echo starting; echo 'bad flag' >&2; exit 3",
       "Fake Browser exited with code 3 after [0-9.]+m?s, before writing DevToolsActivePort; its output: "
       "starting\nbad flag"},
      {"no output", "exit 0",
       "Fake Browser exited with code 0 after [0-9.]+m?s, before writing "
       "DevToolsActivePort; its output: no output"},
      {"killed by a signal", "kill -9 $$", ".*exited \\(signal: SIGKILL\\) after.*"},
  };
  for (const Case& c : cases) {
    const std::string script = home_ / "bin/fake";
    WriteScript(script, c.body);
    auto b = Run(Opts(script));
    ASSERT_FALSE(b.ok()) << c.name;
    EXPECT_THAT(b.error().Text(), MatchesRegex(c.want)) << c.name;
  }
}

TEST_F(FakeLaunchTest, TheOutputTailIsTheLast4096Bytes) {
  const std::string script = home_ / "bin/fake";
  // 5,000 bytes "a", then a marker: only the end is kept.
  WriteScript(script, "head -c 5000 /dev/zero | tr '\\0' a; printf END; exit 1");
  auto b = Run(Opts(script));
  ASSERT_FALSE(b.ok());
  const std::string text = b.error().Text();
  const std::string marker = "its output: ";
  std::size_t at = text.find(marker);
  ASSERT_NE(at, std::string::npos) << text;
  std::string tail = text.substr(at + marker.size());
  EXPECT_EQ(tail.size(), 4096u);
  EXPECT_EQ(tail, std::string(4093, 'a') + "END");
}

// The background sleep shares the shell's process group, and exec replaces the shell with a second
// sleep. Both must be gone after the timeout.
TEST_F(FakeLaunchTest, ATimeOutEndsTheWholeGroupAndSaysWhatWasAwaited) {
  const std::string script = home_ / "bin/fake";
  const std::string pids = home_ / "pids";
  // A child in the same group that would outlive the launcher.
  WriteScript(script, "sleep 60 & echo $! >" + pids + "; exec sleep 61");
  LaunchOptions o = Opts(script);
  // An argument carrying the test's own pid makes the browser's command line unique, so
  // AnyProcessMentions finds only this launch's process.
  o.Args = {"--marker-" + std::to_string(::getpid())};
  o.Timeout = 300ms;
  auto b = Run(o);
  ASSERT_FALSE(b.ok());
  EXPECT_THAT(b.error().Text(),
              MatchesRegex("Fake Browser is still running after [0-9.]+m?s but has not written .*/profiles/test/"
                           "DevToolsActivePort: context deadline exceeded"));
  // The error still matches the deadline sentinel, so callers can tell a timeout from other
  // failures.
  EXPECT_TRUE(base::Is(b.error(), base::ErrDeadlineExceeded));
  EXPECT_FALSE(AnyProcessMentions(o.Args[0]));
  const std::string child = testing::ReadFile(pids);
  ASSERT_FALSE(child.empty());
  EXPECT_FALSE(pidAlive(std::stoi(child))) << "the launcher's child was left running";
}

// With a manual clock, time moves only when the test advances it. The 25s timeout and the slow
// notices therefore depend on the steps taken, not on real time.
TEST_F(FakeLaunchTest, SlowNoticesAndTheTimeOutFollowTheClock) {
  const std::string script = home_ / "bin/fake";
  WriteScript(script, "exec sleep 61");
  auto clock = std::make_shared<loop::ManualClock>();
  LaunchOptions o = Opts(script);
  o.Options.Clock = clock;
  o.Timeout = 25s;
  std::mutex mu;
  std::vector<std::chrono::nanoseconds> slow;
  o.Slow = [&](std::chrono::nanoseconds d) {
    std::lock_guard lock(mu);
    slow.push_back(d);
  };
  std::atomic<bool> done{false};
  // This starts as an error so that an assertion reads a failure if the thread never assigns a
  // result.
  base::Result<std::shared_ptr<Browser>> b = base::Error::New("not run");
  std::thread run([&] {
    b = Run(o);
    done = true;
  });
  // Each step finds the time limit and one poll of the port file waiting.
  for (int step = 0; step < 25; ++step) {
    // Two sleepers means both the deadline timer and one poll of the port file are waiting.
    // Advancing before then could pass a tick that nobody observes.
    if (!testkit::WaitUntil([&] { return clock->Sleepers() >= 2; }, "the launch waiting")) {
      ADD_FAILURE() << "step " << step;
      break;
    }
    clock->Advance(1s);
  }
  // The browser ends with its group at once; nothing more waits on the clock.
  EXPECT_TRUE(testkit::WaitUntil([&] { return done.load(); }, "the launch to give up"));
  // If the launch has not ended, a large advance releases any remaining sleeper so that join does
  // not block forever.
  if (!done) clock->Advance(60s);
  run.join();
  ASSERT_FALSE(b.ok());
  EXPECT_THAT(b.error().Text(), MatchesRegex("Fake Browser is still running after 25s but has not written "
                                             ".*/profiles/test/DevToolsActivePort: context deadline exceeded"));
  std::lock_guard lock(mu);
  // Notices fall due at 10s and 20s. The 30s notice never comes, because the 25s timeout ends the
  // launch first.
  EXPECT_THAT(slow, ElementsAre(10s, 20s));
}

// Races the launch against a 200ms sleep and returns true when the sleep wins, since index 1 is
// the right-hand operand. The losing launch task is cancelled.
loop::Task<bool> LaunchOrGiveUp(LaunchOptions o) {
  using boost::asio::experimental::awaitable_operators::operator||;
  auto launch = Launch(base::Context::Background(), std::move(o));
  auto giveUp = loop::Sleep(200ms);
  auto first = co_await (std::move(launch) || std::move(giveUp));
  co_return first.index() == 1;
}

TEST_F(FakeLaunchTest, AnAbandonedLaunchLeavesNothingRunning) {
  const std::string script = home_ / "bin/fake";
  const std::string pids = home_ / "pids";
  // The shell writes its own pid and then execs sleep, so the recorded pid is the browser's
  // process.
  WriteScript(script, "echo $$ >" + pids + "; exec sleep 60");
  LaunchOptions o = Opts(script);
  // With a 60s timeout, only the caller giving up can end this launch within the test.
  o.Timeout = 60s;
  // The caller stops waiting: the launch task is cancelled where it waits.
  EXPECT_TRUE(loop::BlockOn(LaunchOrGiveUp(o)));
  const std::string pid = testing::ReadFile(pids);
  ASSERT_FALSE(pid.empty());
  // Polls, because the abandoned browser may take a moment to end after the cancellation.
  EXPECT_TRUE(testkit::WaitUntil([&] { return !pidAlive(std::stoi(pid)); }, "the abandoned browser to end"));
}

TEST_F(FakeLaunchTest, ThePageToOpenIsTheLastArgumentAsGiven) {
  const std::string script = home_ / "bin/fake";
  const std::string last = home_ / "last";
  // The script saves its last argument and exits with code 1. The launch fails, but the file shows
  // what the browser was given.
  WriteScript(script, "for a; do l=$a; done; printf %s \"$l\" > " + last + "; exit 1");
  // The space in the second page shows that it reaches the browser as a single argument, unsplit
  // and unescaped.
  for (const char* url : {"file:///srv/report.html", "https://example.test/a b"}) {
    LaunchOptions o = Opts(script);
    o.URL = url;
    ASSERT_FALSE(Run(o).ok());
    EXPECT_EQ(testing::ReadFile(last), url);
  }
}

TEST_F(FakeLaunchTest, RefusesUnsafePagesAndTolvarProfilesBeforeStarting) {
  const std::string script = home_ / "bin/fake";
  const std::string ran = home_ / "ran";
  // The script leaves a file behind if it ever runs. The final check shows that none of the three
  // refused launches started it.
  WriteScript(script, "touch " + ran);

  LaunchOptions unsafe = Opts(script);
  unsafe.URL = "--remote-debugging-address=0.0.0.0";
  auto b = Run(unsafe);
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.error().Text(), "the page to open, \"--remote-debugging-address=0.0.0.0\", would be read as a switch");

  LaunchOptions tolvar = Opts(script);
  // A profiles folder at this path under the home folder is refused before anything is prepared.
  tolvar.Options.ProfilesDir = home_ / "home/.local/state/zelk/profiles/quenby-chrome";
  auto t = Run(tolvar);
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error().Text(),
            "that profile is ZELK tolvar's Chrome profile, which zelk never prepares; use --profile tolvar to use it "
            "in place");

  LaunchOptions badName = Opts(script);
  // A profile name that climbs out of the profiles folder is also refused.
  badName.Profile = "../x";
  EXPECT_FALSE(Run(badName).ok());
  EXPECT_FALSE(std::filesystem::exists(ran));
}

TEST_F(FakeLaunchTest, AnExecutableThatCannotStart) {
  // The fixture's home folder has no "missing" file, so starting the browser fails.
  auto b = Run(Opts(home_ / "missing"));
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.error().Text(), "start Fake Browser: no such file or directory");
}

// The executable does not exist, so the exact message shows that the refusal comes before any
// attempt to start the app.
TEST(LaunchElectron, RefusesAppsThatBlockDebugging) {
  LaunchOptions o;
  o.Installed = Installed{
      .Name = "Locked App", .Engine = "electron", .Executable = "/nonexistent/app", .DebugSupport = "disabled"};
  auto b = loop::BlockOn(Launch(base::Context::Background(), o));
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.error().Text(), "Locked App blocks remote debugging");
}

TEST(LaunchElectron, AnAppAlreadyRunningIsRefusedOrStoppedFirst) {
  TempDir dir;
  // A copy of sleep stands for the app: the process table knows it by the
  // name of its executable.
  const std::string app = dir / ("fake-app-" + std::to_string(::getpid()));
  // The copy carries the test's pid in its name, so no other process on the machine can match it.
  std::filesystem::copy_file("/bin/sleep", app);
  ::chmod(app.c_str(), 0755);
  pid_t running = -1;
  const char* argv[] = {app.c_str(), "60", nullptr};
  ASSERT_EQ(::posix_spawn(&running, app.c_str(), nullptr, nullptr, const_cast<char**>(argv), environ), 0);
  // Reaps the app whenever it ends, so that a killed app does not linger as an unreaped child.
  std::thread reaper([running] { ::waitpid(running, nullptr, 0); });

  LaunchOptions o;
  o.Installed = Installed{.Name = "Fake App", .Engine = "electron", .Executable = app};
  o.Timeout = 5s;
  auto refused = loop::BlockOn(Launch(base::Context::Background(), o));
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(base::Is(refused.error(), errAlreadyRunning));
  EXPECT_EQ(refused.error().Text(),
            "Fake App is already running; quit it first, or use --kill to restart it with remote debugging");
  // A refused launch leaves the running app alone.
  EXPECT_TRUE(pidAlive(running));

  // With Kill the running one is ended; the new one (sleep refuses the
  // port flag) exits before its port answers.
  o.Kill = true;
  auto b = loop::BlockOn(Launch(base::Context::Background(), o));
  // Returns only once the old app has ended, which shows that the Kill launch stopped it.
  reaper.join();
  ASSERT_FALSE(b.ok());
  EXPECT_THAT(b.error().Text(), MatchesRegex("Fake App exited with code 1 after [0-9.]+m?s, before its CDP port "
                                             "answered; its output: .*"));
}

TEST(LeftRunning, NamesTheProcessesAndMatchesBothErrors) {
  base::Error cause = base::WrapText(base::ErrDeadlineExceeded, "Chromium is still running after 1s but x");
  // The wrapper adds "; left running:" and the pids, space-separated in brackets, after the
  // cause's text.
  base::Error err = leftRunning(cause, "Chromium", {12, 345});
  EXPECT_EQ(err.Text(),
            "Chromium is still running after 1s but x; left running: Chromium is still running as "
            "process [12 345]");
  // The result matches both the left-running sentinel and the cause's deadline sentinel. The cause
  // itself gains neither.
  EXPECT_TRUE(base::Is(err, errLeftRunning));
  EXPECT_TRUE(base::Is(err, base::ErrDeadlineExceeded));
  EXPECT_FALSE(base::Is(cause, errLeftRunning));
}

TEST(ProfilePIDs, FindsTheTablesBrowsersOnTheFolderAndTheGroup) {
  TempDir dir;
  // A live process to stand for the browser.
  pid_t child = -1;
  const char* argv[] = {"sleep", "30", nullptr};
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Group 0 puts the child in a new group whose id is its own pid, which the group look-up further
  // down relies on.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  ASSERT_EQ(::posix_spawnp(&child, "sleep", nullptr, &attr, const_cast<char**>(argv), environ), 0);
  posix_spawnattr_destroy(&attr);

  // Only the live child's row is expected to be found, although its folder has a trailing slash.
  // The row for 999999 and the row for pid 1 both name the same folder but are not reported.
  const std::string table = "[{\"ProcessId\":" + std::to_string(child) +
                            ",\"CommandLine\":\"/usr/lib/chromium/chromium --remote-debugging-port=0 "
                            "--user-data-dir=" +
                            dir.path() +
                            "/\"},{\"ProcessId\":999999,\"CommandLine\":\"/usr/lib/chromium/chromium "
                            "--remote-debugging-port=0 --user-data-dir=" +
                            dir.path() +
                            "\"},{\"ProcessId\":1,\"CommandLine\":\"/x --remote-debugging-port=0 "
                            "--user-data-dir=" +
                            dir.path() + "\"}]";
  ProcessLister lister = [table](const base::Context&) -> base::Result<std::string> { return table; };
  EXPECT_THAT(profilePIDs(dir.path(), lister), ElementsAre(child));
  // A folder that merely shares the name as a prefix does not match.
  EXPECT_THAT(profilePIDs(dir.path() + "-other", lister), IsEmpty());
  // The group alone, with no folder.
  EXPECT_THAT(profilePIDs("", lister, child), ElementsAre(child));
  EXPECT_THAT(groupMembers(child), ElementsAre(child));

  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  // Once the child is killed and reaped, its row names no live process and nothing is returned.
  EXPECT_THAT(profilePIDs(dir.path(), lister), IsEmpty());
}

// A failed launch's clean-up looks for the browser's strays in the same
// table, and at the real paths of the folders its processes name: another
// account's processes whose command lines hang, or browsers on folders that
// never answer, do not hold it up, look-up after look-up, and the browser
// on the folder is found.
TEST(ProfilePIDs, ReadsThatHangDoNotHoldTheLookUp) {
  TempDir dir;
  testing::Reaped browser{Spawn({ZELK_STAND_IN, "--remote-debugging-port=0", "--user-data-dir=" + dir.path()}, {})};
  ASSERT_GT(browser.pid, 0);
  for (const testing::HangingCase& tc : testing::kHangingCases) {
    SCOPED_TRACE(tc.what);
    std::string why;
    testing::Hanging hung;
    // Skips the test when the processes or folders that hang cannot be set up on this machine.
    if (!hung.Make(tc.processes, tc.folders, why)) GTEST_SKIP() << why;
    // Three rounds show that a look-up is not held up by reads that an earlier round left hanging.
    for (int round = 0; round < 3; ++round) {
      auto found = std::async(std::launch::async, [&] { return profilePIDs(dir.path(), processTable); });
      bool ended = found.wait_for(testkit::kWait) == std::future_status::ready;
      // Releasing the hung reads lets the late look-up finish, so that get does not block the test
      // forever.
      if (!ended) hung.Release();
      EXPECT_TRUE(ended) << "the look-up waited for the reads that hang";
      EXPECT_THAT(found.get(), ElementsAre(browser.pid)) << "round " << round;
    }
  }
}

}  // namespace
}  // namespace zelk::browser
