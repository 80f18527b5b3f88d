// The older edition's profiles in place: the last version, the browser
// chosen for a profile, and the refusals before anything starts.
#include "browser/tolvar_launch.h"

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "browser/fs_fixture_test.h"
#include "loop/loop.h"

namespace zelk::browser {
namespace {

using testing::MakeDir;
using ::testing::Optional;
using testing::TempDir;
using testing::WriteFile;
using testing::WriteScript;
using namespace std::chrono_literals;

// The version must be exactly four dot-separated numbers at the very start; a fifth part or a
// suffix such as "-beta" is cut off, while three parts, a leading letter, an empty part or empty
// text give nullopt.
TEST(LeadingVersion, FourPartsAtTheStart) {
  EXPECT_THAT(leadingVersion("120.0.6099.109"), Optional(std::string("120.0.6099.109")));
  EXPECT_THAT(leadingVersion("120.0.6099.109.5"), Optional(std::string("120.0.6099.109")));
  EXPECT_THAT(leadingVersion("120.0.6099.109-beta"), Optional(std::string("120.0.6099.109")));
  EXPECT_EQ(leadingVersion("120.0.6099"), std::nullopt);
  EXPECT_EQ(leadingVersion("v120.0.6099.109"), std::nullopt);
  EXPECT_EQ(leadingVersion("120..6099.109"), std::nullopt);
  EXPECT_EQ(leadingVersion(""), std::nullopt);
}

TEST(TolvarLastVersion, LastVersionThenLocalState) {
  struct Case {
    const char* name;
    std::optional<std::string> lastVersion;
    std::optional<std::string> localState;
    std::optional<std::string> want;
  };
  const std::string state = R"({"user_experience_metrics":{"stability":{"stats_version":"121.0.1.2-64"}}})";
  // The garbage case shows that text after the first JSON value in Local State is ignored, while
  // an unparsable file or a non-string stats_version gives nullopt.
  const Case cases[] = {
      {"Last Version trimmed", " 120.0.6099.109\n", std::nullopt, "120.0.6099.109"},
      {"three parts fall back to Local State", "120.0.6099", state, "121.0.1.2"},
      {"no Last Version", std::nullopt, state, "121.0.1.2"},
      {"only the first JSON value counts", std::nullopt, state + " garbage", "121.0.1.2"},
      {"Local State not JSON", std::nullopt, "{nope", std::nullopt},
      {"stats_version not text", std::nullopt, R"({"user_experience_metrics":{"stability":{"stats_version":1}}})",
       std::nullopt},
      {"nothing", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    // Each case gets a fresh folder, so files written by one case never reach the next.
    TempDir dir;
    if (c.lastVersion) WriteFile(dir / "Last Version", *c.lastVersion);
    if (c.localState) WriteFile(dir / "Local State", *c.localState);
    EXPECT_EQ(tolvarLastVersion(dir.path()), c.want) << c.name;
  }
}

// As these cases show, a matching version picks Edge, but Brave is passed over even when its
// version matches exactly, and an Electron app is never picked; without a usable match the entry
// with ID "chrome" is chosen, or none when it is absent.
TEST(TolvarBrowser, TheProfilesVersionElseChrome) {
  const Installed chrome{.ID = "chrome", .Name = "Google Chrome", .Engine = "chromium", .Version = "120.0.1.1"};
  const Installed edge{.ID = "edge", .Name = "Microsoft Edge", .Engine = "chromium", .Version = "121.0.2.2"};
  const Installed brave{.ID = "brave", .Name = "Brave", .Engine = "chromium", .Version = "122.0.3.3"};
  const Installed app{.ID = "electron:x", .Name = "X", .Engine = "electron", .Version = "121.0.2.2"};
  struct Case {
    const char* name;
    std::string lastVersion;
    std::vector<Installed> installed;
    std::optional<std::string> want;  // the chosen ID
  };
  const Case cases[] = {
      {"Edge's version names Edge", "121.0.2.2", {chrome, app, edge}, "edge"},
      {"a version nobody has gives Chrome", "99.0.0.0", {edge, chrome}, "chrome"},
      {"no version and no Chrome: none, even with Edge", "99.0.0.0", {edge, brave}, std::nullopt},
      {"a browser without Chrome's versions is never chosen", "122.0.3.3", {brave, chrome}, "chrome"},
      {"an Electron app never opens the profile", "121.0.2.2", {app}, std::nullopt},
  };
  for (const Case& c : cases) {
    TempDir dir;
    WriteFile(dir / "Last Version", c.lastVersion);
    std::optional<Installed> got = TolvarBrowser(dir.path(), c.installed);
    // Only IDs are compared, so a missing choice stays distinct from any chosen entry.
    EXPECT_EQ(got ? std::optional<std::string>(got->ID) : std::nullopt, c.want) << c.name;
  }
}

// Holds the profile the way a running browser does: a SingletonLock naming
// a live process (this one).
void Hold(const std::string& dir) {
  // The lock is a symlink whose target carries this test's pid, so the profile appears held by a
  // process that is alive.
  std::filesystem::create_symlink("host-" + std::to_string(::getpid()), dir + "/SingletonLock");
}

// The three states are checked in order on one folder: no folder gives errTolvarMissing, a folder
// without a lock is free, and a held folder with no answering endpoint gives errTolvarUnreachable.
TEST(ProbeTolvar, FreeMissingAndUnreachableProfiles) {
  TempDir home;
  const std::string dir = home / ".local/state/zelk/profiles/quenby-chrome";
  Options o;
  o.Home = home.path();
  // An empty environment, no probe ports and an empty process list keep the probe from finding any
  // real browser on the machine.
  o.Getenv = [](std::string_view) { return std::string(); };
  o.ProbePorts = std::vector<int>{};
  o.Processes = [](const base::Context&) -> base::Result<std::string> { return std::string("[]"); };
  auto probe = [&] { return loop::BlockOn(ProbeTolvar(base::Context::Background(), dir, o)); };

  auto missing = probe();
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(base::Is(missing.error(), errTolvarMissing));

  // A free profile with a leftover port file: nothing runs there.
  MakeDir(dir);
  // Without a SingletonLock this port file is not taken as a running browser, so the result is
  // nullopt rather than an error.
  WriteFile(dir + "/DevToolsActivePort", "1\n/devtools/browser/old\n");
  auto free = probe();
  ASSERT_TRUE(free.ok()) << free.error();
  EXPECT_EQ(*free, std::nullopt);

  // Once held, the stale port file is the only candidate and nothing answers on it.
  Hold(dir);
  auto held = probe();
  ASSERT_FALSE(held.ok());
  EXPECT_TRUE(base::Is(held.error(), errTolvarUnreachable));
}

// The script touches `ran`, so its absence at the end proves that none of the three refusals
// started the executable.
TEST(LaunchTolvar, RefusesBeforeStarting) {
  TempDir home;
  const std::string dir = home / "quenby-chrome";
  const std::string ran = home / "ran";
  const std::string script = home / "chrome";
  WriteScript(script, "touch " + ran);
  LaunchOptions o;
  o.Installed = Installed{.ID = "chrome", .Name = "Google Chrome", .Engine = "chromium", .Executable = script};
  o.Timeout = 200ms;
  auto launch = [&](LaunchOptions opts) {
    return loop::BlockOn(LaunchTolvar(base::Context::Background(), Tolvar{dir, "tolvar", 0}, opts));
  };

  auto missing = launch(o);
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(base::Is(missing.error(), errTolvarMissing));

  MakeDir(dir);
  LaunchOptions electron = o;
  // Only the engine triggers this refusal; the Name appears in the message.
  electron.Installed.Engine = "electron";
  electron.Installed.Name = "Some App";
  auto e = launch(electron);
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().Text(), "Some App can't open ZELK tolvar's Chrome profile");

  // A profile already held is not started a second time; the launch fails the same way the probe
  // does.
  Hold(dir);
  auto held = launch(o);
  ASSERT_FALSE(held.ok());
  EXPECT_TRUE(base::Is(held.error(), errTolvarUnreachable));
  EXPECT_FALSE(std::filesystem::exists(ran));
}

// The script exits with code 4 at once; the unparsable Preferences and the stale
// DevToolsActivePort must both survive, showing that the profile is neither rewritten nor cleaned
// before starting.
TEST(LaunchTolvar, NeverPreparesTheProfile) {
  TempDir home;
  const std::string dir = home / "quenby-chrome";
  WriteFile(dir + "/Default/Preferences", "not json, and left so");
  WriteFile(dir + "/DevToolsActivePort", "1\n/devtools/browser/old\n");
  const std::string script = home / "chrome";
  WriteScript(script, "exit 4");
  LaunchOptions o;
  o.Installed = Installed{.ID = "chrome", .Name = "Google Chrome", .Engine = "chromium", .Executable = script};
  o.Timeout = 5s;
  auto b = loop::BlockOn(LaunchTolvar(base::Context::Background(), Tolvar{dir, "tolvar", 0}, o));
  ASSERT_FALSE(b.ok());
  EXPECT_THAT(b.error().Text(), ::testing::StartsWith("Google Chrome exited with code 4 after"));
  EXPECT_EQ(testing::ReadFile(dir + "/Default/Preferences"), "not json, and left so");
  EXPECT_TRUE(std::filesystem::exists(dir + "/DevToolsActivePort"));
}

}  // namespace
}  // namespace zelk::browser
