/*
 * Tests the platform's path joining, its Windows-root and XDG lookups, the config and profile
 * folders, the per-browser data and install paths taken from the catalogue's known browsers, and
 * isDir against real files. Make builds a platform whose lookup reads a fixed map, so each case
 * controls the environment exactly. Browser finds a catalogue row by id. The expected paths follow
 * the rows of the built-in catalogue.
 */
#include "catalog/platform.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

namespace zelk::catalog {
namespace {

using Env = std::map<std::string, std::string, std::less<>>;

// The map is moved into the lambda, so the lookup owns its copy. The transparent std::less<>
// comparator lets find take the string_view name without building a string.
platform Make(std::string os, std::string home, Env env) {
  return platform{std::move(os), std::move(home), [env = std::move(env)](std::string_view name) {
                    auto it = env.find(name);
                    return it == env.end() ? std::string() : it->second;
                  }};
}

const known& Browser(std::string_view id) {
  const known* k = knownByID(id);
  // After a non-fatal failure the case gets an empty static row, so it keeps running and reports
  // its mismatch.
  if (k == nullptr) {
    ADD_FAILURE() << "no browser " << id;
    static const known none;
    return none;
  }
  return *k;
}

TEST(PlatformTest, Join) {
  struct Case {
    const char* os;
    std::vector<std::string> parts;
    const char* want;
  };
  // Windows rows show the backslash trimming, and that "." and ".." are kept. Linux rows show
  // cleaning, including that "/" followed by ".." stays at the root. An unknown system name such
  // as "plan9" joins the way Linux does.
  const Case cases[] = {
      {"windows", {R"(C:\Users\u\)", "/zelk/", "", "wendle-profiles"}, R"(C:\Users\u\zelk\wendle-profiles)"},
      {"windows", {"C:/Users/u", "a/b", R"(\\c\\)"}, R"(C:\Users\u\a\b\c)"},
      {"windows", {R"(C:\)", "x"}, R"(C:\x)"},
      {"windows", {"a", ".", "..", "b"}, R"(a\.\..\b)"},  // nothing else is cleaned
      {"windows", {"", R"(\)", "x"}, "x"},
      {"windows", {}, ""},
      {"linux", {"/home/u/", "/.config//", "", "zelk"}, "/home/u/.config/zelk"},
      {"linux", {"/home/u", "a/./b", "../c"}, "/home/u/a/c"},
      {"linux", {"/", "..", "x"}, "/x"},
      {"linux", {"rel", "../../x"}, "../x"},
      {"linux", {"a", ".."}, "."},
      {"linux", {"", ""}, ""},
      {"darwin", {"/Users/u", "Library", "Application Support"}, "/Users/u/Library/Application Support"},
      {"plan9", {"/a", "b"}, "/a/b"},
  };
  for (const Case& tc : cases) {
    EXPECT_EQ(Make(tc.os, "", {}).join(tc.parts), tc.want) << tc.os << " " << testing::PrintToString(tc.parts);
  }
}

TEST(PlatformTest, WinRoot) {
  struct Case {
    const char* root;
    Env env;
    const char* want;
  };
  // An empty variable falls through to the fixed path. An unknown root reads LOCALAPPDATA's
  // variable and ignores a variable of its own name.
  const Case cases[] = {
      {"PROGRAMFILES(X86)", {}, R"(C:\Program Files (x86))"},
      {"PROGRAMFILES(X86)", {{"PROGRAMFILES(X86)", R"(E:\PF86)"}}, R"(E:\PF86)"},
      {"PROGRAMFILES", {{"PROGRAMFILES", ""}}, R"(C:\Program Files)"},
      {"LOCALAPPDATA", {}, R"(C:\Users\u\AppData\Local)"},
      {"LOCALAPPDATA", {{"LOCALAPPDATA", R"(D:\L)"}}, R"(D:\L)"},
      {"APPDATA", {}, R"(C:\Users\u\AppData\Roaming)"},
      {"NOSUCHROOT", {}, R"(C:\Users\u\AppData\Local)"},
      {"NOSUCHROOT", {{"LOCALAPPDATA", R"(D:\L)"}, {"NOSUCHROOT", R"(X:\)"}}, R"(D:\L)"},
  };
  for (const Case& tc : cases) EXPECT_EQ(Make("windows", R"(C:\Users\u)", tc.env).winRoot(tc.root), tc.want) << tc.root;

  // Without a lookup every variable reads as empty.
  platform bare{"windows", R"(C:\Users\u)", nullptr};
  // A null std::function lookup is allowed, and winRoot then falls back to its fixed or home-based
  // path.
  EXPECT_EQ(bare.getenv("LOCALAPPDATA"), "");
  EXPECT_EQ(bare.winRoot("LOCALAPPDATA"), R"(C:\Users\u\AppData\Local)");
}

TEST(PlatformTest, ConfigAndProfileFolders) {
  struct Case {
    const char* os;
    const char* home;
    Env env;
    const char* config;
    const char* profiles;
    const char* legacy;
  };
  // configDir returns an absolute XDG value exactly as given, trailing "/" included, while the
  // profile folders pass it through join and lose that slash.
  const Case cases[] = {
      {"linux",
       "/home/u",
       {},
       "/home/u/.config",
       "/home/u/.config/zelk/wendle-profiles",
       "/home/u/.config/zelk/profiles"},
      {"linux", "/home/u", {{"XDG_CONFIG_HOME", "/xdg/"}}, "/xdg/", "/xdg/zelk/wendle-profiles", "/xdg/zelk/profiles"},
      // Only an absolute value counts.
      {"linux",
       "/home/u",
       {{"XDG_CONFIG_HOME", "rel/cfg"}},
       "/home/u/.config",
       "/home/u/.config/zelk/wendle-profiles",
       "/home/u/.config/zelk/profiles"},
      {"darwin",
       "/Users/u",
       {},
       "/Users/u/Library/Application Support",
       "/Users/u/Library/Application Support/zelk/wendle-profiles",
       "/Users/u/Library/Application Support/zelk/profiles"},
      {"windows",
       R"(C:\Users\u)",
       {},
       R"(C:\Users\u\AppData\Roaming)",
       R"(C:\Users\u\AppData\Roaming\zelk\wendle-profiles)",
       R"(C:\Users\u\AppData\Roaming\zelk\profiles)"},
      {"windows",
       R"(C:\Users\u)",
       {{"APPDATA", R"(R:\roam)"}},
       R"(R:\roam)",
       R"(R:\roam\zelk\wendle-profiles)",
       R"(R:\roam\zelk\profiles)"},
  };
  for (const Case& tc : cases) {
    platform p = Make(tc.os, tc.home, tc.env);
    SCOPED_TRACE(std::string(tc.os) + " " + testing::PrintToString(tc.env));
    EXPECT_EQ(p.configDir(), tc.config);
    EXPECT_EQ(p.profilesDir(), tc.profiles);
    EXPECT_EQ(p.legacyProfilesDir(), tc.legacy);
  }

  // The snap folders follow home/snap/<name>/common, and xdg falls back to home joined with its
  // parts when the variable is unset.
  platform p = Make("linux", "/home/u", {});
  EXPECT_EQ(p.snapCommon("chromium"), "/home/u/snap/chromium/common");
  EXPECT_EQ(p.snapProfilesDir("chromium"), "/home/u/snap/chromium/common/zelk/wendle-profiles");
  EXPECT_EQ(p.snapLegacyProfilesDir("brave"), "/home/u/snap/brave/common/zelk/profiles");
  EXPECT_EQ(p.xdg("XDG_STATE_HOME", {".local", "state"}), "/home/u/.local/state");
}

TEST(PlatformTest, UserDataDirs) {
  struct Case {
    const char* os;
    const char* home;
    Env env;
    const char* id;
    std::vector<std::string> want;
  };
  // "arc" on Linux, "atlas" on macOS and "vivaldi-snapshot" on Windows give no folders. For Opera
  // on Windows, APPDATA "R:\" loses its trailing backslash in join and then gains "\Opera
  // Software\Opera Stable".
  const Case cases[] = {
      {"linux",
       "/home/u",
       {},
       "chromium",
       {"/home/u/.config/chromium", "/home/u/.var/app/org.chromium.Chromium/config/chromium",
        "/home/u/snap/chromium/common/chromium"}},
      {"linux",
       "/home/u",
       {{"XDG_CONFIG_HOME", "/cfg"}},
       "brave",
       // A snap without a snap data folder adds nothing.
       {"/cfg/BraveSoftware/Brave-Browser", "/home/u/.var/app/com.brave.Browser/config/BraveSoftware/Brave-Browser"}},
      {"linux", "/home/u", {}, "chrome-beta", {"/home/u/.config/google-chrome-beta"}},
      {"linux", "/home/u", {}, "arc", {}},
      {"darwin", "/Users/u", {}, "chrome", {"/Users/u/Library/Application Support/Google/Chrome"}},
      {"darwin", "/Users/u", {}, "atlas", {}},
      {"windows", R"(C:\Users\u)", {}, "chrome", {R"(C:\Users\u\AppData\Local\Google\Chrome\User Data)"}},
      {"windows", R"(C:\Users\u)", {{"APPDATA", R"(R:\)"}}, "opera", {R"(R:\Opera Software\Opera Stable)"}},
      {"windows", R"(C:\Users\u)", {}, "vivaldi-snapshot", {}},
  };
  for (const Case& tc : cases) {
    EXPECT_EQ(Make(tc.os, tc.home, tc.env).userDataDirs(Browser(tc.id)), tc.want) << tc.os << " " << tc.id;
  }
}

TEST(PlatformTest, WindowsInstallPaths) {
  // Only PROGRAMFILES is set, to "P:\Apps". The expected list shows the LOCALAPPDATA root built
  // from home, then the variable's value, then the fixed x86 path, with both executable paths for
  // each root before the next root.
  platform p = Make("windows", R"(C:\Users\u)", {{"PROGRAMFILES", R"(P:\Apps)"}});
  EXPECT_EQ(p.windowsInstallPaths(Browser("opera")), (std::vector<std::string>{
                                                         R"(C:\Users\u\AppData\Local\Programs\Opera\opera.exe)",
                                                         R"(C:\Users\u\AppData\Local\Opera\opera.exe)",
                                                         R"(P:\Apps\Programs\Opera\opera.exe)",
                                                         R"(P:\Apps\Opera\opera.exe)",
                                                         R"(C:\Program Files (x86)\Programs\Opera\opera.exe)",
                                                         R"(C:\Program Files (x86)\Opera\opera.exe)",
                                                     }));
  // This browser's catalogue row yields no Windows paths, so the list is empty.
  EXPECT_TRUE(p.windowsInstallPaths(Browser("chrome-for-testing")).empty());
}

TEST(PlatformTest, HostPlatformIsLinux) {
  // With no lookup, XDG_CONFIG_HOME reads as empty and the config folder falls back to
  // home/.config.
  platform p = hostPlatform("/home/u", nullptr);
  EXPECT_EQ(p.os, "linux");
  EXPECT_EQ(p.configDir(), "/home/u/.config");
}

TEST(PlatformTest, IsDir) {
  namespace fs = std::filesystem;
  // mkdtemp replaces the XXXXXX in place with a unique name. ASSERT stops the test here if the
  // folder cannot be made.
  char tmpl[] = "/tmp/zelk-isdir-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  fs::path root(tmpl);
  fs::create_directory(root / "dir");
  std::ofstream(root / "file") << "x";
  // One link points to a real folder and one to a path that never exists, to check that isDir
  // follows links.
  fs::create_directory_symlink(root / "dir", root / "link-to-dir");
  fs::create_symlink(root / "missing", root / "dangling");

  EXPECT_TRUE(isDir(root / "dir"));
  EXPECT_TRUE(isDir(root / "link-to-dir"));
  EXPECT_FALSE(isDir(root / "file"));
  EXPECT_FALSE(isDir(root / "dangling"));
  EXPECT_FALSE(isDir(root / "missing"));
  // stat fails on the empty path, so the answer is false.
  EXPECT_FALSE(isDir(""));
  fs::remove_all(root);
}

}  // namespace
}  // namespace zelk::catalog
