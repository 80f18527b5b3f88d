/*
 * Exercises the profile functions against real temporary folders: name validation, folder choice
 * for plain, snap and Flatpak browsers, lock parsing and live-owner detection, preparation and its
 * removals, Preferences seeding and its no-op rerun, JSON path edits, the time base, site lists
 * and temporary-folder containment. Helpers read modes with lstat so links are not followed,
 * decode JSON with an expectation on bad text, and walk nested keys to the first missing one. Live
 * owners use this test process's pid and stale ones kDeadPID.
 */
#include "browser/profile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "browser/fs_fixture_test.h"
#include "json/parse.h"
#include "json/writer.h"
#include "loop/clock.h"

namespace zelk::browser {
namespace {

using ::testing::HasSubstr;
using testing::MakeDir;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

namespace fs = std::filesystem;

// A process id that is never alive: above the kernel's largest pid_max.
constexpr pid_t kDeadPID = 99'999'999;

// Index 0 of WendleSites with no extra origins is the catalogue's site pattern, so this needs
// tables loaded.
std::string Site() { return WendleSites({}).at(0); }

// lstat reports a link's own mode rather than its target's; the mask keeps permission and special
// bits only.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

json::Value Decode(const std::string& text) {
  base::Result<json::Value> v = json::ParseValue(text);
  EXPECT_TRUE(v.ok()) << v.error() << ": " << text;
  // A failed decode yields a default value so the test can continue past the recorded failure.
  return v.ok() ? *v : json::Value();
}

const json::Value* At(const json::Value& v, std::initializer_list<std::string_view> keys) {
  const json::Value* cur = &v;
  for (std::string_view k : keys) {
    // A missing key anywhere ends the walk with null instead of dereferencing it.
    if (cur == nullptr) return nullptr;
    cur = cur->Find(k);
  }
  return cur;
}

TEST(ProfileTest, ValidProfileName) {
  struct Case {
    std::string name;
    bool want;
  };
  // 64 letters pass and 65 fail, pinning the length limit; a leading dot or dash, spaces, slashes
  // and non-ASCII letters are rejected.
  const Case cases[] = {
      {"a", true},
      {"7", true},
      {"work.v2_x-y", true},
      {std::string(64, 'a'), true},
      {std::string(65, 'a'), false},
      {"", false},
      {".hidden", false},
      {"-x", false},
      {"a..b", false},
      {"a b", false},
      {"a/b", false},
      {"électron", false},
  };
  for (const Case& tc : cases) EXPECT_EQ(ValidProfileName(tc.name), tc.want) << tc.name;
}

TEST(ProfileTest, ProfileDir) {
  // Getenv returns nothing, so the default roots come from Home alone.
  auto noEnv = [](std::string_view) { return std::string(); };
  Options byHome{.Home = "/h", .Getenv = noEnv};
  Options own{.Home = "/h", .Getenv = noEnv, .ProfilesDir = "/own"};
  Installed notion{.ID = "electron:notion"};
  Installed snap{.ID = "chromium", .Via = "snap", .Package = "chromium"};
  Installed flatpak{.ID = "brave", .Via = "flatpak", .Package = "com.brave.Browser"};
  struct Case {
    const char* name;
    const Options* opts;
    const Installed* in;
    const char* profile;
    const char* want;  // a folder, or the error text
    bool ok;
  };
  // Each case checks either the folder or the exact error text; a name with .. fails before any
  // root is chosen.
  const Case cases[] = {
      {"default name", &own, &notion, "", "/own/electron-notion", true},
      {"given name", &own, &notion, "work", "/own/work", true},
      {"configuration folder", &byHome, &notion, "", "/h/.config/zelk/wendle-profiles/electron-notion", true},
      {"snap's own folder", &byHome, &snap, "", "/h/snap/chromium/common/zelk/wendle-profiles/chromium", true},
      {"own folder wins over the snap's", &own, &snap, "p", "/own/p", true},
      {"Flatpak's own folder", &byHome, &flatpak, "", "/h/.var/app/com.brave.Browser/config/zelk/wendle-profiles/brave",
       true},
      {"own folder wins over the Flatpak's", &own, &flatpak, "", "/own/brave", true},
      {"bad name", &own, &notion, "../x", R"(invalid profile name "../x": use letters, digits, '.', '_' and '-')",
       false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    base::Result<std::string> got = ProfileDir(*tc.opts, *tc.in, tc.profile);
    ASSERT_EQ(got.ok(), tc.ok) << got.error();
    EXPECT_EQ(got.ok() ? *got : got.error().Text(), tc.want);
  }
}

TEST(ProfileTest, LockOwner) {
  struct Case {
    std::string target;
    pid_t want;
  };
  // host--5 gives 5 because only the text after the last dash counts; host-99999999999 has eleven
  // digits and gives 0.
  const Case cases[] = {
      {"host-1234", 1234}, {"my-host-name-77", 77}, {"host-0", 0},  {"host-", 0},
      {"1234", 0},         {"host-12x", 0},         {"host--5", 5}, {"host-99999999999", 0},
  };
  for (const Case& tc : cases) EXPECT_EQ(lockPID(tc.target), tc.want) << tc.target;

  TempDir dir;
  // An empty folder has no SingletonLock, so readlink fails and there is no owner.
  EXPECT_EQ(profileOwner(dir.path()), 0);
  fs::create_symlink("host-" + std::to_string(kDeadPID), dir / "SingletonLock");
  EXPECT_EQ(profileOwner(dir.path()), 0);
  EXPECT_FALSE(lockHeld(dir.path()));
  fs::remove(dir / "SingletonLock");
  // This process is certainly alive, so its pid stands for a running browser.
  fs::create_symlink("host-" + std::to_string(::getpid()), dir / "SingletonLock");
  EXPECT_EQ(profileOwner(dir.path()), ::getpid());
  EXPECT_TRUE(lockHeld(dir.path()));
}

TEST(ProfileTest, PrepareNewProfile) {
  TempDir root;
  const std::string dir = root / "a/b/work";
  // The intermediate folders a and b are created too, and each must be owner-only.
  ASSERT_FALSE(prepareProfile(dir, std::vector<std::string>{Site(), "localhost:5173"}));
  EXPECT_EQ(ModeOf(root / "a"), 0700u);
  EXPECT_EQ(ModeOf(dir), 0700u);
  EXPECT_EQ(ModeOf(dir + "/Default"), 0700u);
  const std::string prefsPath = dir + "/Default/Preferences";
  EXPECT_EQ(ModeOf(prefsPath), 0600u);
  // No temporary is left behind after the rename.
  EXPECT_FALSE(fs::exists(prefsPath + ".zelk-tmp"));

  json::Value prefs = Decode(ReadFile(prefsPath));
  EXPECT_EQ(At(prefs, {"profile"}), nullptr) << "a new profile gets no clean-exit marks";
  ASSERT_NE(At(prefs, {"tab_freezing_enabled"}), nullptr);
  EXPECT_TRUE(At(prefs, {"tab_freezing_enabled"})->IsBool());
  EXPECT_FALSE(At(prefs, {"tab_freezing_enabled"})->GetBool());
  ASSERT_NE(At(prefs, {"performance_tuning", "high_efficiency_mode", "state"}), nullptr);
  // NumberText gives the number as written, so 0 here is the literal text.
  EXPECT_EQ(At(prefs, {"performance_tuning", "high_efficiency_mode", "state"})->NumberText(), "0");
  const json::Value* list = At(prefs, {"performance_tuning", "tab_discarding", "exceptions"});
  ASSERT_NE(list, nullptr);
  // Site order follows the input: the catalogue pattern, then localhost:5173.
  EXPECT_EQ(json::Encode(*list), "[" + json::Quote(Site()) + ",\"localhost:5173\"]");
  const json::Value* times = At(prefs, {"performance_tuning", "tab_discarding", "exceptions_with_time"});
  ASSERT_NE(times, nullptr);
  // Each of the two sites got one time entry.
  EXPECT_EQ(times->Members().size(), 2u);
}

TEST(ProfileTest, PrepareClearsLocksAndTheLastRun) {
  TempDir root;
  const std::string dir = root / "p";
  // Files that must go are written alongside Cookies and Local State, which serve as controls that
  // must survive.
  for (const char* f : {"lockfile", "SingletonSocket", "SingletonCookie", "DevToolsActivePort", "Default/Last Session",
                        "Default/Last Tabs", "Default/Sessions/Session_1", "Default/Cookies", "Local State"}) {
    WriteFile(dir + "/" + f, "x");
  }
  // A dead process's lock is stale and is removed instead of refusing the launch.
  fs::create_symlink("host-" + std::to_string(kDeadPID), dir + "/SingletonLock");
  // A link in Sessions must not lead the removal outside the profile.
  WriteFile(root / "outside-keep", "keep");
  fs::create_symlink(root / "outside-keep", dir + "/Default/Sessions/link");

  ASSERT_FALSE(prepareProfile(dir, std::nullopt));
  for (const char* gone : {"lockfile", "SingletonLock", "SingletonSocket", "SingletonCookie", "DevToolsActivePort",
                           "Default/Last Session", "Default/Last Tabs", "Default/Sessions"}) {
    // symlink_status catches a dangling SingletonLock that a link-following check would miss.
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir + "/" + gone))) << gone;
  }
  EXPECT_TRUE(fs::exists(dir + "/Default/Cookies"));
  EXPECT_TRUE(fs::exists(dir + "/Local State"));
  EXPECT_EQ(ReadFile(root / "outside-keep"), "keep");
  // Without sites only a missing Preferences stays missing.
  EXPECT_FALSE(fs::exists(dir + "/Default/Preferences"));
}

TEST(ProfileTest, PrepareRefusesAProfileInUse) {
  TempDir root;
  fs::create_symlink("host-" + std::to_string(::getpid()), root / "SingletonLock");
  // The live lock makes preparation refuse, and the lock itself stays in place.
  base::Error err = prepareProfile(root.path(), std::nullopt);
  EXPECT_TRUE(base::Is(err, errProfileInUse));
  EXPECT_EQ(err.Text(), "profile is in use: " + root.path() + " is held by process " + std::to_string(::getpid()));
  EXPECT_TRUE(fs::is_symlink(root / "SingletonLock"));

  TempDir other;
  // A folder named lockfile cannot be unlinked, which takes the second in-use path with the
  // shorter message.
  WriteFile(other / "lockfile/held", "x");  // a lockfile that cannot be removed
  err = prepareProfile(other.path(), std::nullopt);
  EXPECT_TRUE(base::Is(err, errProfileInUse));
  EXPECT_EQ(err.Text(), "profile is in use: " + other.path());

  TempDir blocked;
  WriteFile(blocked / "file", "x");
  // A regular file in the path makes folder creation fail with an error that is not the in-use
  // one.
  err = prepareProfile(blocked / "file/profile", std::nullopt);
  EXPECT_TRUE(err);
  EXPECT_FALSE(base::Is(err, errProfileInUse));
}

TEST(ProfileTest, SeedKeepsAFileThatHoldsEverything) {
  TempDir root;
  const std::string path = root / "Preferences";
  // A crashed exit state, a large integer and a trailing-zero float check that seeding fixes the
  // exit fields and keeps numbers as written.
  WriteFile(path, R"({"profile":{"exit_type":"Crashed","exited_cleanly":false},"big":12345678901234567,"f":1.50})");
  ASSERT_FALSE(seedPreferences(path, {Site()}, true));
  const std::string once = ReadFile(path);
  json::Value v = Decode(once);
  EXPECT_EQ(At(v, {"profile", "exit_type"})->GetString(), "Normal");
  EXPECT_TRUE(At(v, {"profile", "exited_cleanly"})->GetBool());
  EXPECT_THAT(once, HasSubstr("\"big\":12345678901234567"));
  EXPECT_THAT(once, HasSubstr("\"f\":1.50"));

  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  ::usleep(20'000);
  ASSERT_FALSE(seedPreferences(path, {Site()}, true));
  struct stat after {};
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  EXPECT_EQ(ReadFile(path), once);
  EXPECT_EQ(before.st_mtim.tv_sec, after.st_mtim.tv_sec);
  EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
  // The same inode too, so no rename replaced the file on the second run.
  EXPECT_EQ(before.st_ino, after.st_ino);
}

TEST(ProfileTest, SeedMergesSiteExceptions) {
  TempDir root;
  const std::string path = root / "Preferences";
  WriteFile(path, R"({"performance_tuning":{"tab_discarding":{
      "exceptions":["old.test",5,"old.test"],
      "exceptions_with_time":{"old.test":"13300000000000000"}}}})");
  // ManualClock's fixed wall start makes the new site's stamp predictable.
  auto clock = std::make_shared<loop::ManualClock>();
  ASSERT_FALSE(seedPreferences(path, {"old.test", "new.test"}, true, clock));
  json::Value v = Decode(ReadFile(path));
  // The stray 5 and the repeated old.test are dropped, and new.test is appended.
  EXPECT_EQ(json::Encode(*At(v, {"performance_tuning", "tab_discarding", "exceptions"})), R"(["old.test","new.test"])");
  const json::Value* times = At(v, {"performance_tuning", "tab_discarding", "exceptions_with_time"});
  EXPECT_EQ(times->Find("old.test")->GetString(), "13300000000000000");
  EXPECT_EQ(times->Find("new.test")->GetString(), chromeTime(loop::ManualClock::kWallStart));
}

TEST(ProfileTest, SeedLeavesOtherFilesAlone) {
  struct Case {
    const char* name;
    const char* content;
  };
  // Each content parses as something other than a single JSON object.
  const Case cases[] = {{"array", "[1,2]"}, {"null", "null"}, {"not JSON", "{\"a\":"}, {"two values", "{} {}"}};
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    TempDir root;
    const std::string path = root / "Default/Preferences";
    WriteFile(path, tc.content);
    base::Error err = seedPreferences(path, {Site()}, true);
    EXPECT_EQ(err.Text(), path + ": not a JSON object, left alone");
    EXPECT_EQ(ReadFile(path), tc.content);
    // The launch goes on.
    EXPECT_FALSE(prepareProfile(root.path(), std::vector<std::string>{Site()}));
    EXPECT_EQ(ReadFile(path), tc.content);
  }
}

TEST(ProfileTest, SeedNeverWritesThroughAPlantedLink) {
  TempDir root;
  const std::string path = root / "Preferences";
  WriteFile(root / "victim", "untouched");
  // A link planted at the temporary name makes seeding fail; its target keeps its content and no
  // Preferences appears.
  fs::create_symlink(root / "victim", path + ".zelk-tmp");
  base::Error err = seedPreferences(path, {Site()}, true);
  EXPECT_TRUE(err);
  EXPECT_EQ(ReadFile(root / "victim"), "untouched");
  EXPECT_FALSE(fs::exists(path));

  // A plain leftover of an earlier failure is replaced, and owner-only.
  fs::remove(path + ".zelk-tmp");
  // A stale regular temporary with mode 0644 is overwritten and the result is still 0600.
  WriteFile(path + ".zelk-tmp", "stale", 0644);
  ASSERT_FALSE(seedPreferences(path, {Site()}, true));
  EXPECT_FALSE(fs::exists(path + ".zelk-tmp"));
  EXPECT_EQ(ModeOf(path), 0600u);
}

TEST(ProfileTest, SetPathAndSiteList) {
  json::Value v = Decode(R"({"a":5,"n":0})");
  bool changed = false;
  setPath(v, {"n"}, prefValue("0"), changed);
  EXPECT_FALSE(changed);
  setPath(v, {"n"}, prefValue("0.0"), changed);  // numbers compare by their text
  EXPECT_TRUE(changed);
  changed = false;
  setPath(v, {"a", "b", "c"}, prefValue("true"), changed);  // a non-object on the way is replaced
  EXPECT_TRUE(changed);
  // Keys keep their insertion order: a, replaced in place, still precedes n.
  EXPECT_EQ(json::Encode(v, {.sortKeys = false}), R"({"a":{"b":{"c":true}},"n":0.0})");
  EXPECT_TRUE(prefValue("{bad").IsNull());

  json::Value parent = Decode(R"({"l":"x"})");
  // A string at l is not a list, so even no sites count as a change and store an empty array; the
  // second call then finds nothing to do.
  EXPECT_TRUE(mergeSiteList(parent, "l", {}));
  EXPECT_EQ(json::Encode(parent), R"({"l":[]})");
  EXPECT_FALSE(mergeSiteList(parent, "l", {}));
  // A site repeated within one call is added once.
  EXPECT_TRUE(mergeSiteList(parent, "l", {"a", "a"}));
  EXPECT_EQ(json::Encode(parent), R"({"l":["a"]})");
  EXPECT_FALSE(mergeSiteList(parent, "l", {"a"}));
}

TEST(ProfileTest, ChromeTime) {
  // The Unix epoch maps to the offset itself, and 1700000000 seconds adds 1700000000000000
  // microseconds to it.
  EXPECT_EQ(chromeTime(std::chrono::system_clock::time_point{}), "11644473600000000");
  EXPECT_EQ(chromeTime(std::chrono::system_clock::time_point{std::chrono::seconds(1'700'000'000)}),
            "13344473600000000");
}

TEST(ProfileTest, WendleSites) {
  // Expected: case folded, http's port 80 dropped while ws keeps h:80, the path origin and the
  // non-origin contribute nothing, and app.example:8443 appears once.
  EXPECT_EQ(WendleSites({"https://App.Example:8443/", "not an origin", "http://localhost:80",
                         " https://app.example:8443", "https://x.test/path", "ws://h:80"}),
            (std::vector<std::string>{Site(), "app.example:8443", "localhost", "h:80"}));
  EXPECT_EQ(Site().substr(0, 4), "[*.]");
}

TEST(ProfileTest, Throwaway) {
  TempDir root;
  // TMPDIR is pointed at a private tmp so the temporary folder is under the test's control; tmpx
  // and TMP check prefix and case look-alikes.
  const std::string tmp = root / "tmp";
  MakeDir(tmp + "/inside");
  MakeDir(root / "tmpx");
  fs::create_symlink(tmp, root / "link");
  const char* old = std::getenv("TMPDIR");
  const std::string saved = old == nullptr ? "" : old;
  ::setenv("TMPDIR", tmp.c_str(), 1);
  struct Case {
    std::string dir;
    bool want;
  };
  // A not-yet-made path counts and so does one through the link; the folder itself, with or
  // without a slash, or a path climbing back out, does not.
  const Case cases[] = {
      {tmp + "/inside", true},
      {tmp + "/not/yet/made", true},
      {root / "link/inside", true},
      {tmp + "/inside/../..", false},
      {tmp, false},
      {tmp + "/", false},
      {root / "tmpx/p", false},
      {root / "TMP/inside", false},
      {"", false},
  };
  for (const Case& tc : cases) EXPECT_EQ(Throwaway(tc.dir), tc.want) << tc.dir;
  // TMPDIR is restored so later tests see the original temporary folder.
  if (old == nullptr) {
    ::unsetenv("TMPDIR");
  } else {
    ::setenv("TMPDIR", saved.c_str(), 1);
  }
}

TEST(ProfileTest, ResolvedPathAndWithin) {
  TempDir root;
  MakeDir(root / "real/a");
  fs::create_symlink(root / "real", root / "ln");
  const std::string real = resolvedPath(root / "real");
  // The missing tail is kept after the link in the existing part is resolved.
  EXPECT_EQ(resolvedPath(root / "ln/a/missing/deeper"), real + "/a/missing/deeper");
  EXPECT_EQ(resolvedPath(""), "");

  struct Case {
    const char* base;
    const char* path;
    bool want;
  };
  // A /tmp/ base still matches, /tmpa is a sibling rather than a child, and equal paths are not
  // strictly inside.
  const Case cases[] = {
      {"/tmp", "/tmp/a", true}, {"/tmp", "/tmp", false},     {"/tmp", "/tmpa/b", false},
      {"/tmp", "/", false},     {"/tmp/", "/tmp/a/b", true}, {"/tmp", "/var/tmp/a", false},
  };
  for (const Case& tc : cases) EXPECT_EQ(within(tc.base, tc.path), tc.want) << tc.base << " " << tc.path;
}

}  // namespace
}  // namespace zelk::browser
