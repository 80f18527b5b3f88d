/*
 * Checks the fence path lists against environments built in memory, so the real process
 * environment, home folder and browsers play no part in most cases. FakeEnv gives a map of
 * variables and a chosen home folder and leaves BrowserDirs unset unless a test sets it. One test
 * sets real environment variables to exercise ConfigDir and DataDir and puts $HOME back
 * afterwards.
 */
#include "fence/fence.h"

#include <stdlib.h>
#include <unistd.h>

#include <map>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace zelk::fence {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::Not;

// The map is captured by value, so the returned Env stays usable after the caller's map is gone; a
// missing variable reads as "", the same as unset.
Env FakeEnv(std::map<std::string, std::string> vars, std::optional<std::string> home = "/home/u") {
  return Env{
      .Getenv =
          [vars](std::string_view name) {
            auto it = vars.find(std::string(name));
            return it == vars.end() ? std::string() : it->second;
          },
      .Home = std::move(home),
      .BrowserDirs = {},
  };
}

TEST(FencePaths, OwnFoldersFollowXdgAndIncludeTheControlFolders) {
  EXPECT_THAT(ownPaths(FakeEnv({})),
              ElementsAre("/home/u/.config/zelk", "/home/u/.local/share/zelk", "/home/u/.cache/zelk",
                          "/home/u/.local/state/zelk", "/home/u/.zelk-run"));
  // A relative $XDG_DATA_HOME falls back to the home default, the trailing slash of "/k/" is
  // trimmed by Join, and variables the code does not read, such as XDG_RUNTIME_DIR and TMPDIR,
  // change nothing.
  EXPECT_THAT(
      ownPaths(FakeEnv({{"XDG_CONFIG_HOME", "/c"},
                        {"XDG_DATA_HOME", "relative/data"},
                        {"XDG_CACHE_HOME", "/k/"},
                        {"XDG_RUNTIME_DIR", "/run/user/7"},
                        {"TMPDIR", "/var/tmp"}})),
      ElementsAre("/c/zelk", "/home/u/.local/share/zelk", "/k/zelk", "/home/u/.local/state/zelk", "/home/u/.zelk-run"));
}

TEST(FencePaths, BrokerFolders) {
  // With a home folder and no XDG variables the broker's user folders come from the home defaults;
  // the named config path comes first.
  EXPECT_THAT(
      morrikPaths(FakeEnv({{"ZELK_MORRIK_CONFIG", "/m/cfg"}})),
      ElementsAre("/m/cfg", "/home/u/.config/zelk-morrik", "/home/u/.local/share/zelk-morrik", "/etc/zelk-morrik"));
  // Without a home folder only what the environment names, and /etc.
  EXPECT_THAT(morrikPaths(FakeEnv({}, std::nullopt)), ElementsAre("", "/etc/zelk-morrik"));
}

TEST(FencePaths, SecretsToolFoldersInOrderConfigStateDataPlugins) {
  EXPECT_THAT(dovrinPaths(FakeEnv({})),
              ElementsAre("/home/u/.config/dovrin", "/home/u/.local/state/dovrin", "/home/u/.local/share/dovrin",
                          "/home/u/.local/share/dovrin/plugins"));
  // A relative XDG_CONFIG_HOME and a relative DOVRIN_PLUGINS_DIR are both ignored, so
  // configuration falls back to home and plugins follow the data folder "/xd/dovrin".
  EXPECT_THAT(dovrinPaths(FakeEnv({{"XDG_CONFIG_HOME", "rel"},
                                   {"XDG_DATA_HOME", "/xd"},
                                   {"DOVRIN_STATE_DIR", "/st"},
                                   {"DOVRIN_PLUGINS_DIR", "plug"}})),
              ElementsAre("/home/u/.config/dovrin", "/st", "/xd/dovrin", "/xd/dovrin/plugins"));
  // With no home folder none of the folder variables counts.
  EXPECT_THAT(dovrinPaths(FakeEnv({{"DOVRIN_CONFIG_DIR", "/cfg"}}, std::nullopt)), ElementsAre());
}

TEST(FencePaths, SecretsToolKeyFile) {
  struct Case {
    std::string value;
    std::optional<std::string> home;
    std::vector<std::string> fenced;  // after cleaning, as PathsOf keeps it
  };
  // Only "~" alone, "~/" and "~\" expand; "~other" and relative values are dropped by cleaning,
  // and without a home folder "~/age.txt" is never expanded, so it is dropped too.
  const Case cases[] = {
      {"~/keys/age.txt", "/home/u", {"/home/u/keys/age.txt"}},
      {"~\\keys\\age.txt", "/home/u", {"/home/u/keys/age.txt"}},
      {"~", "/home/u", {"/home/u"}},
      {"~other/age.txt", "/home/u", {}},
      {"keys/age.txt", "/home/u", {}},
      {"/abs//age.txt", "/home/u", {"/abs/age.txt"}},
      {"~/age.txt", std::nullopt, {}},
  };
  for (const Case& c : cases) {
    Env env = FakeEnv({{"DOVRIN_AGE_KEY_FILE", c.value}}, c.home);
    std::vector<std::string> all = PathsOf(env);
    std::vector<std::string> without = PathsOf(FakeEnv({}, c.home));
    // The key file is the last non-browser entry, so whatever PathsOf returns beyond the same
    // environment without the variable is exactly the key file's contribution.
    std::vector<std::string> added(all.begin() + static_cast<long>(without.size()), all.end());
    EXPECT_EQ(added, c.fenced) << c.value;
  }
}

TEST(FencePaths, AllPathsAreCleanAndAbsoluteBrowserFoldersLast) {
  // A relative broker config and the "" and relative browser entries must all vanish, while the
  // cache folder "/c//x/./" must come out cleaned.
  Env env = FakeEnv({{"ZELK_MORRIK_CONFIG", "relative"}, {"XDG_CACHE_HOME", "/c//x/./"}});
  env.BrowserDirs = [] { return std::vector<std::string>{"/home/u/.config/chromium/", "", "rel/profile"}; };
  std::vector<std::string> paths = PathsOf(env);
  EXPECT_THAT(paths, Contains("/c/x/zelk"));
  EXPECT_THAT(paths, Not(Contains("relative")));
  // Browser folders come last, with their trailing slash removed by cleaning.
  EXPECT_EQ(paths.back(), "/home/u/.config/chromium");
  for (const std::string& p : paths) {
    EXPECT_EQ(p[0], '/') << p;
    EXPECT_TRUE(p == "/" || p.back() != '/') << p;
  }
}

TEST(FenceDirs, ConfigAndDataFromTheEnvironment) {
  // ConfigDir and DataDir read the real environment, so this test changes process-wide variables;
  // HOME is saved first to be put back at the end.
  std::string oldHome = getenv("HOME") ? getenv("HOME") : "";
  setenv("HOME", "/home/t", 1);
  setenv("XDG_CONFIG_HOME", "/xc", 1);
  unsetenv("XDG_DATA_HOME");
  EXPECT_EQ(ConfigDir().value_or(""), "/xc/zelk");
  EXPECT_EQ(DataDir().value_or(""), "/home/t/.local/share/zelk");
  setenv("XDG_DATA_HOME", "/xd", 1);
  EXPECT_EQ(DataDir().value_or(""), "/xd/zelk");
  unsetenv("XDG_CONFIG_HOME");
  unsetenv("XDG_DATA_HOME");
  // An unset HOME comes back as an empty one, since the saved value is "" in that case.
  setenv("HOME", oldHome.c_str(), 1);
}

}  // namespace
}  // namespace zelk::fence
