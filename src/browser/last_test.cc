/*
 * Tests three things: the last-launch record, which stores an id and profile as JSON next to the
 * profiles folder; the one-time move of profiles from the older profiles folder into
 * wendle-profiles; and the list PrivateDirs returns. Every test works under a TempDir and passes
 * its environment through Env, so the real environment is not read. The one exception is
 * DiscoveryEnv, which sets ZELK_DISCOVERY in the process itself for the length of one test and
 * restores it afterwards. MigrateTest builds the older and newer folder paths under a fresh home
 * for each test.
 */
#include "browser/last.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>

#include "browser/fs_fixture_test.h"

namespace zelk::browser {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::MakeDir;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

namespace fs = std::filesystem;

// Builds a Getenv function over a fixed map: a name found in the map gives its value, and any
// other name gives an empty string.
std::function<std::string(std::string_view)> Env(std::map<std::string, std::string> vars) {
  // The map is moved into the capture, so the returned function owns its copy and can outlive the
  // argument.
  return [vars = std::move(vars)](std::string_view name) {
    auto it = vars.find(std::string(name));
    return it == vars.end() ? std::string() : it->second;
  };
}

// ZELK_DISCOVERY for one test.
class DiscoveryEnv {
 public:
  // The old value is kept before it is overwritten (setenv's last argument 1 replaces it), so the
  // destructor can put it back.
  explicit DiscoveryEnv(const char* value) {
    if (const char* old = std::getenv("ZELK_DISCOVERY")) saved_ = old;
    ::setenv("ZELK_DISCOVERY", value, 1);
  }
  // Restores the saved value, or removes the variable if there was none, so later tests see the
  // environment as it was.
  ~DiscoveryEnv() {
    if (saved_) {
      ::setenv("ZELK_DISCOVERY", saved_->c_str(), 1);
    } else {
      ::unsetenv("ZELK_DISCOVERY");
    }
  }

 private:
  // Left empty when ZELK_DISCOVERY was unset at construction; the destructor then unsets it.
  std::optional<std::string> saved_;
};

TEST(LastTest, SaveAndLoad) {
  TempDir root;
  // With ProfilesDir at root/state/zelk/wendle-profiles, the record is expected in that folder's
  // parent, as last-launch.json.
  Options opts{.Home = root / "home", .Getenv = Env({}), .ProfilesDir = root / "state/zelk/wendle-profiles"};
  const std::string path = root / "state/zelk/last-launch.json";
  EXPECT_EQ(lastPath(opts), path);
  // Before any save, loading gives a default Last and no error.
  EXPECT_EQ(LoadLast(opts), Last{});

  // SaveLast returns an error that tests false on success, so ASSERT_FALSE expects the save to
  // work.
  ASSERT_FALSE(SaveLast("chrome", "work", opts));
  EXPECT_EQ(ReadFile(path), R"({"id":"chrome","profile":"work"})");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // Only the permission bits are compared: the record must be readable by its owner alone, and the
  // folder above it (checked next) must be 0700.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((root / "state/zelk").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // No file with the extra .tmp suffix may stay behind after a save.
  EXPECT_FALSE(fs::exists(path + ".tmp"));
  EXPECT_EQ(LoadLast(opts), (Last{"chrome", "work"}));

  // An empty id writes nothing and is no error.
  EXPECT_FALSE(SaveLast("", "other", opts));
  // The earlier record is untouched, since a save with an empty id writes nothing.
  EXPECT_EQ(LoadLast(opts), (Last{"chrome", "work"}));

  ASSERT_FALSE(SaveLast("electron:slack", "", opts));
  // An empty profile drops the profile key from the JSON, rather than writing an empty string.
  EXPECT_EQ(ReadFile(path), R"({"id":"electron:slack"})");

  // Each case is raw file content and the Last it must load as: unknown keys and a null profile
  // are ignored, while truncated JSON, a non-string id, a non-object or an empty file each load as
  // an empty Last.
  struct Case {
    const char* content;
    Last want;
  };
  const Case cases[] = {
      {R"({"id":"edge"})", {"edge", ""}},
      {R"({"id":"edge","profile":null,"extra":[1]})", {"edge", ""}},
      {R"({"id":"edge",)", {}},
      {R"({"id":5})", {}},
      {"[]", {}},
      {"", {}},
  };
  for (const Case& tc : cases) {
    // The content is written straight to the file, so LoadLast sees exactly these bytes whatever
    // SaveLast would have written.
    WriteFile(path, tc.content);
    EXPECT_EQ(LoadLast(opts), tc.want) << tc.content;
  }
}

TEST(LastTest, ConfinedDiscoveryKeepsNoRecord) {
  // With this discovery mode and no ProfilesDir, there is no record path: loading gives an empty
  // Last and a save still reports success.
  DiscoveryEnv env("probe");
  Options none{.Getenv = Env({})};
  EXPECT_EQ(lastPath(none), "");
  EXPECT_EQ(LoadLast(none), Last{});
  EXPECT_FALSE(SaveLast("chrome", "", none));

  // A profiles folder the caller names is the caller's own.
  TempDir root;
  // Naming ProfilesDir restores the record even under that discovery mode, so the save and load
  // round-trip.
  Options own{.Getenv = Env({}), .ProfilesDir = root / "p"};
  ASSERT_FALSE(SaveLast("chrome", "", own));
  EXPECT_EQ(LoadLast(own), (Last{"chrome", ""}));
}

// From is the older ~/.config/zelk/profiles and To the newer wendle-profiles beside it. Opts
// leaves ProfilesDir unset, so MigrateProfiles uses this default pair.
class MigrateTest : public ::testing::Test {
 protected:
  std::string Home() const { return root_ / "home"; }
  std::string From() const { return Home() + "/.config/zelk/profiles"; }
  std::string To() const { return Home() + "/.config/zelk/wendle-profiles"; }
  Options Opts() const { return Options{.Home = Home(), .Getenv = Env({})}; }

  TempDir root_;
};

TEST_F(MigrateTest, MovesValidProfilesOnce) {
  // Only "work" qualifies. Hidden names, quenby-chrome names in any case or with a suffix, names
  // with a space or punctuation, the plain file and the symlink made below all stay where they
  // are.
  for (const char* d : {"work/Default", ".cache", "quenby-chrome", "QUENBY-CHROME-9333", "bad name!"}) {
    MakeDir(From() + "/" + d);
  }
  WriteFile(From() + "/work/Default/Preferences", "{}");
  WriteFile(From() + "/notes.txt", "x");
  MakeDir(root_ / "elsewhere");
  fs::create_symlink(root_ / "elsewhere", From() + "/linked");

  EXPECT_THAT(MigrateProfiles(Opts()), IsEmpty());
  EXPECT_EQ(ReadFile(To() + "/work/Default/Preferences"), "{}");
  EXPECT_FALSE(fs::exists(From() + "/work"));
  for (const char* stays : {".cache", "quenby-chrome", "QUENBY-CHROME-9333", "bad name!", "notes.txt", "linked"}) {
    // symlink_status tests the link itself, so the dangling-or-not state of "linked" does not
    // matter.
    EXPECT_TRUE(fs::exists(fs::symlink_status(From() + "/" + stays))) << stays;
    EXPECT_FALSE(fs::exists(fs::symlink_status(To() + "/" + stays))) << stays;
  }
  // The marker in To records that the move has been done.
  EXPECT_TRUE(fs::exists(To() + "/.migrated-from-profiles"));

  // Done for good: a folder that appears later stays where it is.
  MakeDir(From() + "/later");
  // Because of the marker, a second run moves nothing, even a valid new folder.
  EXPECT_THAT(MigrateProfiles(Opts()), IsEmpty());
  EXPECT_TRUE(fs::exists(From() + "/later"));
  EXPECT_FALSE(fs::exists(To() + "/later"));
}

TEST_F(MigrateTest, ProfilesThatStayBehindAreNamed) {
  MakeDir(From() + "/work");
  MakeDir(To() + "/work");  // an empty folder a plain rename would replace
  MakeDir(From() + "/busy");
  // A SingletonLock link naming this test's own live pid makes "busy" look in use by a running
  // browser.
  fs::create_symlink("host-" + std::to_string(::getpid()), From() + "/busy/SingletonLock");
  MakeDir(From() + "/free");

  // Both notices are expected in this order. Even so, "free" is moved and the marker is still
  // written, so the profiles left behind are not retried later.
  EXPECT_THAT(MigrateProfiles(Opts()),
              ElementsAre("profile busy is in use by process " + std::to_string(::getpid()) + ", so it stays in " +
                              From() + "; quit that browser, then move it to " + To(),
                          "profile work stays in " + From() + ", since " + To() + "/work already exists"));
  EXPECT_TRUE(fs::exists(From() + "/work"));
  EXPECT_TRUE(fs::exists(From() + "/busy"));
  EXPECT_TRUE(fs::exists(To() + "/free"));
  EXPECT_TRUE(fs::exists(To() + "/.migrated-from-profiles"));
}

TEST_F(MigrateTest, NothingToDoOrNowhereToGo) {
  // No older folder: nothing, and no marker, so a later start looks again.
  EXPECT_THAT(MigrateProfiles(Opts()), IsEmpty());
  // To is not even created, so no marker exists and a later start looks again.
  EXPECT_FALSE(fs::exists(To()));

  // A caller's own profiles folder is never migrated into.
  MakeDir(From() + "/work");
  Options own = Opts();
  // With the caller's own ProfilesDir, the default folders are not migrated, and From/work stays.
  own.ProfilesDir = root_ / "own";
  EXPECT_THAT(MigrateProfiles(own), IsEmpty());
  EXPECT_TRUE(fs::exists(From() + "/work"));

  // The target cannot be created: a link to nowhere stands in its place.
  const std::string blocked = root_ / "target";
  // A dangling symlink sits at the target path, so creating the folder fails with "file exists"
  // and a single notice explains it.
  fs::create_symlink(root_ / "nowhere/x", blocked);
  // From here on, the lower-level migrateProfiles is called with explicit source and target and a
  // tolvar matcher for linux under this home.
  tolvarMatcher tolvar = newTolvarMatcher("linux", Home(), Env({}), true);
  std::vector<std::string> notices = migrateProfiles(From(), blocked, tolvar);
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0],
            "can't create " + blocked + " (mkdir " + blocked + ": file exists); ZELK profiles stay in " + From());
  EXPECT_TRUE(fs::exists(From() + "/work"));
  // A target whose marker cannot even be looked up is left alone.
  WriteFile(root_ / "file", "x");
  // The target lies under a regular file, so even looking up its marker fails, and the call
  // returns no notice.
  EXPECT_THAT(migrateProfiles(From(), root_ / "file/target", tolvar), IsEmpty());

  // A folder inside an older-edition profile is never a source.
  const std::string inTolvar = Home() + "/.local/state/zelk/profiles/quenby-chrome/zelk/profiles";
  MakeDir(inTolvar + "/work");
  EXPECT_THAT(migrateProfiles(inTolvar, root_ / "to", tolvar), IsEmpty());
  EXPECT_TRUE(fs::exists(inTolvar + "/work"));
  EXPECT_FALSE(fs::exists(root_ / "to"));
}

TEST_F(MigrateTest, SnapFoldersMigrateToo) {
  // The snap Chromium copy of the zelk folders has its own pair, migrated in the same call.
  const std::string snapFrom = Home() + "/snap/chromium/common/zelk/profiles";
  const std::string snapTo = Home() + "/snap/chromium/common/zelk/wendle-profiles";
  MakeDir(snapFrom + "/work");
  EXPECT_THAT(MigrateProfiles(Opts()), IsEmpty());
  EXPECT_TRUE(fs::exists(snapTo + "/work"));
  EXPECT_TRUE(fs::exists(snapTo + "/.migrated-from-profiles"));
}

TEST(PrivateDirsTest, ListsEveryProfileFolderOnce) {
  std::vector<std::string> dirs = PrivateDirs(Options{.Home = "/h", .Getenv = Env({})});
  // The first five entries are fixed and in order, no entry repeats, and the loop below checks
  // that several snap, flatpak and other browser folders appear somewhere in the list.
  ASSERT_GE(dirs.size(), 5u);
  EXPECT_THAT(
      std::vector<std::string>(dirs.begin(), dirs.begin() + 5),
      ElementsAre("/h/.config/zelk/wendle-profiles", "/h/.config/zelk/profiles", "/h/.local/state/zelk/profiles",
                  "/h/.config/google-chrome", "/h/.var/app/com.google.Chrome/config/google-chrome"));
  EXPECT_EQ(std::set<std::string>(dirs.begin(), dirs.end()).size(), dirs.size());
  for (const char* want : {"/h/snap/chromium/common/chromium", "/h/snap/chromium/common/zelk/wendle-profiles",
                           "/h/snap/brave/common/zelk/profiles", "/h/.config/BraveSoftware/Brave-Browser",
                           "/h/.config/chromium", "/h/.var/app/com.google.Chrome/config/zelk/wendle-profiles"}) {
    EXPECT_NE(std::find(dirs.begin(), dirs.end(), want), dirs.end()) << want;
  }

  std::vector<std::string> own =
      PrivateDirs(Options{.Home = "/h", .Getenv = Env({{"ZELK_USER_DATA_DIR", " /x/old \n"}}), .ProfilesDir = "/own"});
  EXPECT_THAT(std::vector<std::string>(own.begin(), own.begin() + 5),
              ElementsAre("/own", "/h/.config/zelk/wendle-profiles", "/h/.config/zelk/profiles",
                          "/h/.local/state/zelk/profiles", "/x/old"));
}

}  // namespace
}  // namespace zelk::browser
