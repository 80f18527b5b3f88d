/*
 * Checks the helpers from tolvar.h that turn a --profile value into a port, a port into a label
 * and folder name, and the home folder plus environment into the profile root, then list existing
 * profile folders, tell whether a path lies inside a profile, and compare folder paths. Tests that
 * touch the disk build a real temporary home that is removed afterwards. The environment is
 * injected through a map-backed Getenv, so the process's own variables do not leak into the
 * results.
 */
#include "browser/tolvar.h"

#include <stdlib.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

namespace zelk::browser {
namespace {

namespace fs = std::filesystem;

// Only the exact lowercase word "tolvar" selects a tolvar profile; other words are simply not
// tolvar and are not errors. After "tolvar:" the port must be plain decimal digits with no sign,
// leading zero or space, in 1-65535; zero, 65536 and the overflowing value all fail.
TEST(ParseTolvarProfile, AcceptsOnlyCanonicalPorts) {
  struct Case {
    std::string value;
    bool tolvar;
    int port;
    bool fails;
  };
  const std::vector<Case> cases = {
      {"tolvar", true, 0, false},           {"tolvar:5710", true, 5710, false},    {"tolvar:9333", true, 9333, false},
      {"tolvar:65535", true, 65535, false}, {"Tolvar", false, 0, false},           {"tolvarx", false, 0, false},
      {"default", false, 0, false},         {"tolvar:0", true, 0, true},           {"tolvar:65536", true, 0, true},
      {"tolvar:+9333", true, 0, true},      {"tolvar:09333", true, 0, true},       {"tolvar:", true, 0, true},
      {"tolvar: 9333", true, 0, true},      {"tolvar:99999999999", true, 0, true},
  };
  for (const Case& c : cases) {
    base::Result<TolvarProfileArg> r = ParseTolvarProfile(c.value);
    if (c.fails) {
      ASSERT_FALSE(r.ok()) << c.value;
      // Every bad port gives this one message, with the value quoted back.
      EXPECT_EQ(r.error().Text(), "--profile " + c.value + ": the port after tolvar: must be 1-65535");
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.value;
    EXPECT_EQ(r->tolvar, c.tolvar) << c.value;
    EXPECT_EQ(r->port, c.port) << c.value;
  }
  // Port 0 and port 5710 both give the bare label and the unsuffixed folder; any other port
  // appends ":port" to the label and "-port" to the name.
  for (auto [port, label, name] :
       std::vector<std::tuple<int, std::string, std::string>>{{0, "tolvar", "quenby-chrome"},
                                                              {5710, "tolvar", "quenby-chrome"},
                                                              {9333, "tolvar:9333", "quenby-chrome-9333"}}) {
    EXPECT_EQ(TolvarLabel(port), label);
    EXPECT_EQ(tolvarName(port), name);
  }
}

// A temporary home folder, removed at the end.
class TempHome {
 public:
  TempHome() {
    char tmpl[] = "/tmp/zelk-tolvar-XXXXXX";
    // mkdtemp fills in the XXXXXX of the writable array in place; canonical then resolves any
    // symlink in /tmp, so paths built from the home match the resolved forms the helpers compare
    // against.
    path_ = ::mkdtemp(tmpl);
    path_ = fs::canonical(path_);
  }
  ~TempHome() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Names missing from the map read as empty text, the same as an unset variable.
std::function<std::string(std::string_view)> Env(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) {
    auto it = vars.find(std::string(name));
    return it == vars.end() ? std::string() : it->second;
  };
}

// The default root is <home>/.local/state/zelk/profiles. An absolute XDG_STATE_HOME replaces
// <home>/.local/state and a relative one is ignored. ZELK_USER_DATA_DIR is trimmed and used as the
// profile folder itself, while the label still carries the port.
TEST(TolvarFolders, RootFollowsXDGAndTheOverrideWins) {
  Options o;
  o.Home = "/home/u";
  o.Getenv = Env({});
  EXPECT_EQ(TolvarProfileFor(9333, o),
            (Tolvar{"/home/u/.local/state/zelk/profiles/quenby-chrome-9333", "tolvar:9333", 9333}));
  EXPECT_EQ(TolvarProfileFor(5710, o), (Tolvar{"/home/u/.local/state/zelk/profiles/quenby-chrome", "tolvar", 5710}));
  o.Getenv = Env({{"XDG_STATE_HOME", "/state"}});
  EXPECT_EQ(TolvarProfileFor(0, o).Dir, "/state/zelk/profiles/quenby-chrome");
  o.Getenv = Env({{"XDG_STATE_HOME", "relative/state"}});
  EXPECT_EQ(TolvarProfileFor(0, o).Dir, "/home/u/.local/state/zelk/profiles/quenby-chrome");
  o.Getenv = Env({{"ZELK_USER_DATA_DIR", "  /custom/dir \n"}});
  EXPECT_EQ(TolvarProfileFor(9333, o), (Tolvar{"/custom/dir", "tolvar:9333", 9333}));
  // The Windows root sits under AppData\Local\Zelk and is joined with backslashes.
  EXPECT_EQ(TolvarProfileDirFor("windows", 9333, Options{.Home = R"(C:\Users\u)", .Getenv = Env({})}),
            R"(C:\Users\u\AppData\Local\Zelk\profiles\quenby-chrome-9333)");
}

TEST(FindTolvarProfiles, ListsMatchingFoldersSortedByPort) {
  ::unsetenv("ZELK_DISCOVERY");
  TempHome home;
  fs::path root = home.path() / ".local/state/zelk/profiles";
  // Folder names match regardless of case. A suffix that is not a valid port, such as 70000 or an
  // overlong number, is kept as port 0 with the bare label. "quenby-chrome-x", "other" and the
  // plain file "quenby-chrome-7" are left out, while the symlink "quenby-chrome-8" to a folder is
  // kept.
  for (std::string d : {"QUENBY-CHROME-9333", "quenby-chrome", "quenby-chrome-x", "quenby-chrome-99999999999999999999",
                        "other", "quenby-chrome-70000"}) {
    fs::create_directories(root / d);
  }
  std::ofstream(root / "quenby-chrome-7") << "a file";
  fs::create_directories(home.path() / "elsewhere");
  fs::create_directory_symlink(home.path() / "elsewhere", root / "quenby-chrome-8");

  Options o{.Home = home.path().string(), .Getenv = Env({})};
  const std::string r = root.string() + "/";
  // Port 0 entries come first, then ports ascending: 8 before 9333.
  EXPECT_EQ(FindTolvarProfiles(o), (std::vector<Tolvar>{
                                       {r + "quenby-chrome", "tolvar", 0},
                                       {r + "quenby-chrome-70000", "tolvar", 0},
                                       {r + "quenby-chrome-99999999999999999999", "tolvar", 0},
                                       {r + "quenby-chrome-8", "tolvar:8", 8},
                                       {r + "QUENBY-CHROME-9333", "tolvar:9333", 9333},
                                   }));

  // The override is the only answer, whatever the root holds.
  fs::create_directories(home.path() / "mine");
  // An existing override folder is the only result, with the bare label and port 0; an override
  // naming a missing folder yields no profiles at all.
  o.Getenv = Env({{"ZELK_USER_DATA_DIR", (home.path() / "mine").string()}});
  EXPECT_EQ(FindTolvarProfiles(o), (std::vector<Tolvar>{{(home.path() / "mine").string(), "tolvar", 0}}));
  o.Getenv = Env({{"ZELK_USER_DATA_DIR", (home.path() / "missing").string()}});
  EXPECT_TRUE(FindTolvarProfiles(o).empty());
  EXPECT_EQ(tolvarDirs(o.withDefaults().platform()).size(), 5u);  // the missing override adds nothing
}

// within accepts a profile folder or anything below it, after cleaning doubled slashes, ".", ".."
// and a trailing slash, or through a symlink into a profile; a profile that does not exist yet
// also counts. The root itself, its parents, "/", "" and relative paths never count, and `is`
// accepts only the profile folder itself.
TEST(TolvarMatcher, RecognisesFoldersWithinProfiles) {
  TempHome home;
  fs::path root = home.path() / ".local/state/zelk/profiles";
  fs::create_directories(root / "quenby-chrome-9333/Default/Cache");
  fs::create_directories(root / "not-a-profile/x");
  fs::create_directory_symlink(root / "quenby-chrome-9333", home.path() / "link");
  const std::string r = root.string();
  tolvarMatcher m = newTolvarMatcher("linux", home.path().string(), Env({}), true);
  struct Case {
    std::string path;
    bool within;
  };
  const std::vector<Case> cases = {
      {r + "/quenby-chrome-9333", true},
      {r + "/quenby-chrome-9333/Default/Cache", true},
      {r + "/quenby-chrome-9333/Default/Cache/", true},
      {r + "//quenby-chrome-9333/./Default/../Default", true},
      {r + "/quenby-chrome-1234/never-made", true},  // a profile that does not exist yet
      {(home.path() / "link/Default").string(), true},
      {r + "/not-a-profile/x", false},
      {r, false},
      {home.path().string(), false},
      {"/", false},
      {"", false},
      {"relative/quenby-chrome", false},
  };
  for (const Case& c : cases) EXPECT_EQ(m.within(c.path), c.within) << c.path;
  EXPECT_TRUE(m.is(r + "/quenby-chrome"));
  EXPECT_FALSE(m.is(r + "/quenby-chrome/Default"));
  // Linux folder names are exact: the root in another letter case is another folder.
  fs::path upper = home.path() / ".local/state/ZELK/profiles/quenby-chrome";
  EXPECT_FALSE(m.within(upper.string()));

  // With the last argument false, even a plain profile folder is not recognised.
  EXPECT_FALSE(newTolvarMatcher("linux", home.path().string(), Env({}), false).within(r + "/quenby-chrome"));
  tolvarMatcher withOverride =
      newTolvarMatcher("linux", home.path().string(), Env({{"ZELK_USER_DATA_DIR", r + "/not-a-profile"}}), true);
  // The override folder counts as a profile alongside those under the root.
  EXPECT_TRUE(withOverride.within(r + "/not-a-profile/x"));
  EXPECT_TRUE(withOverride.within(r + "/quenby-chrome-9333"));
}

// Existing paths are compared after cleaning and symlink resolution and are case-sensitive;
// missing paths are compared after cleaning only. normPath drops doubled slashes, ".." steps and a
// trailing slash, but keeps "/" for the root.
TEST(SameDir, ComparesCleanedAndResolvedForms) {
  TempHome home;
  fs::create_directories(home.path() / "a/b");
  fs::create_directory_symlink(home.path() / "a", home.path() / "l");
  const std::string h = home.path().string();
  struct Case {
    std::string a, b;
    bool same;
  };
  const std::vector<Case> cases = {
      {h + "/a/b", h + "/a/b/", true}, {h + "/a/./b", h + "/a/c/../b", true}, {h + "/l/b", h + "/a/b", true},
      {h + "/a/B", h + "/a/b", false}, {h + "/a", h + "/a/b", false},         {"/", "//", true},
      {"/x/y", "/x/y", true},  // missing folders compare lexically
  };
  for (const Case& c : cases) EXPECT_EQ(SameDir(c.a, c.b), c.same) << c.a << " vs " << c.b;
  EXPECT_EQ(normPath("/a//b/../c/"), "/a/c");
  EXPECT_EQ(normPath("/"), "/");
}

}  // namespace
}  // namespace zelk::browser
