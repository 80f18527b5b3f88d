/*
 * Tests the Linux browser scan on fake machines laid out below a temporary folder, along with its
 * parsing helpers. Each scan test writes executable scripts and package-manager files with the
 * fixture helpers, runs ScanInstalled or linuxElectronApps through ScanOf, and indexes the result
 * with ByID. The helper tests call the parsers directly on literal texts. The version test also
 * starts real processes and reads /proc to check that a run still going at the limit is killed
 * with its group.
 */
#include "browser/installed.h"

#include <signal.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "browser/fs_fixture_test.h"
#include "json/writer.h"
#include "testkit/wait.h"

namespace zelk::browser {
namespace {

using testing::MakeDir;
using testing::TempDir;
using testing::WriteFile;
using testing::WriteScript;

// A dpkg status text with four stanzas. Two installed versions carry an epoch ("1:") or a Debian
// revision ("-1~deb12u1", "-1") that dpkgVersion must strip. One package is only deinstalled with
// its config files kept, so it does not count as installed. The remaining entries let the scan
// test show that a dpkg entry alone never makes a record or overrides a binary found outside a
// package.
constexpr char kDpkgStatus[] =
    "Package: chromium\n"
    "Status: install ok installed\n"
    "Version: 1:120.0.6099.224-1~deb12u1\n"
    "\n"
    "Package: google-chrome-beta\n"
    "Status: deinstall ok config-files\n"
    "Version: 125.0.1.2-1\n"
    "\n"
    "Package: microsoft-edge-stable\n"
    "Status: install ok installed\n"
    "Version: 99.0.1-1\n"
    "\n"
    "Package: vivaldi-stable\n"
    "Status: install ok installed\n"
    "Version: 6.5.3206.48-1\n";

// Home is root/home/u and the environment answers only PATH; every other variable reads as empty.
// The runs share a 5 second limit, and the clock stays null, so the limit is measured on the
// steady clock.
LinuxScan ScanOf(const TempDir& root, std::string pathVar) {
  std::string home = root / "home/u";
  auto env = [pathVar](std::string_view name) { return name == "PATH" ? pathVar : std::string(); };
  return LinuxScan{catalog::hostPlatform(home, env), root.path(), std::chrono::milliseconds(5000)};
}

// emplace keeps the first record of an id, which matches the scan's own first-wins rule.
std::map<std::string, Installed> ByID(const std::vector<Installed>& list) {
  std::map<std::string, Installed> out;
  for (const Installed& in : list) out.emplace(in.ID, in);
  return out;
}

// One fake machine with the real layouts of the usual packages.
TEST(InstalledTest, ScanFindsTheUsualLinuxLayouts) {
  TempDir root;
  const std::string r = root.path();
  // Google's deb: the real binary below /opt, the wrapper on PATH.
  WriteScript(r + "/opt/google/chrome/chrome", "echo 'Google Chrome 124.0.6367.91 '");
  // The wrapper is on PATH too, yet the record below names the /opt binary, since install folders
  // are tried before PATH.
  WriteScript(r + "/usr/bin/google-chrome-stable", "exec /opt/google/chrome/chrome \"$@\"");
  // Debian's chromium: dpkg knows the version; the binary is not asked.
  WriteScript(r + "/usr/lib/chromium/chromium", "echo 'Chromium 1.0'");
  // For chromium the status gives "1:120.0.6099.224-1~deb12u1", and the record must read
  // 120.0.6099.224 rather than the 1.0 the script prints.
  WriteFile(r + "/var/lib/dpkg/status", kDpkgStatus);
  // Chrome Beta's deb was removed but its config stays: still found, the
  // browser tells its version.
  WriteScript(r + "/opt/google/chrome-beta/chrome", "echo 'Google Chrome 126.0.6478.17 beta'");
  // Brave as the user's Flatpak.
  MakeDir(r + "/home/u/.local/share/flatpak/app/com.brave.Browser/current/active/files");
  // The exported launcher only exits, so the expected 1.66.118 can only come from this metainfo
  // file; it is both the first and the highest release listed.
  WriteFile(r + "/home/u/.local/share/flatpak/app/com.brave.Browser/current/active/files/share/metainfo/"
                "com.brave.Browser.metainfo.xml",
            "<component><releases><release version=\"1.66.118\" date=\"2024-06-01\"/>"
            "<release version=\"1.65.1\"/></releases></component>");
  // The app folder (current/active) and this launcher are both present; the next test shows that a
  // launcher alone finds nothing.
  WriteScript(r + "/home/u/.local/share/flatpak/exports/bin/com.brave.Browser", "exit 0");
  // Opera as a system snap.
  WriteFile(r + "/snap/opera/current/meta/snap.yaml", "name: opera\nversion: '110.0.5130.49'\n");
  // This launcher prints nothing, so the record's version is snap.yaml's quoted value with its
  // quotes removed.
  WriteScript(r + "/snap/bin/opera", "exit 0");
  // Edge only as a command on PATH, in a folder listed after a relative
  // one; a file of /usr/local is no package's, whatever dpkg says.
  WriteScript(r + "/usr/local/bin/microsoft-edge", "echo 'Microsoft Edge 125.0.2535.51'");
  // Vivaldi's binary is not executable: not an install.
  WriteFile(r + "/opt/vivaldi/vivaldi-bin", "", 0644);

  // Vivaldi is missing from the expected ids although dpkg lists vivaldi-stable as installed,
  // because its only binary cannot be executed.
  std::vector<Installed> list = ScanInstalled(ScanOf(root, "bin:/usr/local/bin:/usr/bin"));
  std::vector<std::string> ids;
  for (const Installed& in : list) ids.push_back(in.ID);
  // Catalogue order.
  EXPECT_THAT(ids, ::testing::ElementsAre("chrome", "edge", "brave", "opera", "chrome-beta", "chromium"));

  std::map<std::string, Installed> got = ByID(list);
  const Installed& chrome = got["chrome"];
  EXPECT_EQ(chrome.Path, r + "/opt/google/chrome/chrome");
  // For an install in its own folder, Executable equals Path; the snap and Flatpak records below
  // name their launchers instead.
  EXPECT_EQ(chrome.Executable, chrome.Path);
  EXPECT_EQ(chrome.Version, "124.0.6367.91");
  EXPECT_EQ(chrome.Name, "Google Chrome");
  EXPECT_EQ(chrome.Engine, "chromium");
  EXPECT_EQ(chrome.Channel, "stable");
  EXPECT_EQ(chrome.Via, "");
  // User-data folders are resolved under the fake home, root/home/u.
  EXPECT_EQ(chrome.UserDataDir, r + "/home/u/.config/google-chrome");
  EXPECT_EQ(chrome.DebugSupport, "supported");

  EXPECT_EQ(got["chromium"].Path, r + "/usr/lib/chromium/chromium");
  EXPECT_EQ(got["chromium"].Version, "120.0.6099.224");
  EXPECT_EQ(got["chrome-beta"].Version, "126.0.6478.17");

  const Installed& brave = got["brave"];
  EXPECT_EQ(brave.Via, "flatpak");
  EXPECT_EQ(brave.Package, "com.brave.Browser");
  EXPECT_EQ(brave.Executable, r + "/home/u/.local/share/flatpak/exports/bin/com.brave.Browser");
  EXPECT_EQ(brave.Version, "1.66.118");
  // A Flatpak's user data lives under ~/.var/app/<package>/config.
  EXPECT_EQ(brave.UserDataDir, r + "/home/u/.var/app/com.brave.Browser/config/BraveSoftware/Brave-Browser");

  const Installed& opera = got["opera"];
  EXPECT_EQ(opera.Via, "snap");
  EXPECT_EQ(opera.Package, "opera");
  EXPECT_EQ(opera.Executable, r + "/snap/bin/opera");
  EXPECT_EQ(opera.Version, "110.0.5130.49");
  // A snap's user data lives under ~/snap/<name>/current.
  EXPECT_EQ(opera.UserDataDir, r + "/home/u/snap/opera/current/.config/opera");

  EXPECT_EQ(got["edge"].Path, r + "/usr/local/bin/microsoft-edge");
  // The version is 125.0.2535.51 from the script, not dpkg's 99.0.1.
  EXPECT_EQ(got["edge"].Version, "125.0.2535.51");
}

// Each case lays out only chromium's files on a fresh root with PATH "/usr/bin:/snap/bin". A snap
// also needs /snap/<name>/current, and a Flatpak needs app/<id>/current/active beside its
// launcher. A launcher left on its own yields no record, even when its folder is on PATH.
TEST(InstalledTest, ScanPrefersInstallFolderThenSnapThenFlatpakThenPath) {
  struct Case {
    const char* name;
    std::vector<std::string> files;  // executables, below the root
    std::vector<std::string> dirs;
    const char* wantPath;  // below the root; "" for none found
    const char* wantVia;
  };
  const Case cases[] = {
      {"folder over snap",
       {"/usr/lib/chromium-browser/chrome", "/snap/bin/chromium"},
       {"/snap/chromium/current"},
       "/usr/lib/chromium-browser/chrome",
       ""},
      {"snap over PATH wrapper",
       {"/snap/bin/chromium", "/usr/bin/chromium-browser"},
       {"/snap/chromium/current"},
       "/snap/bin/chromium",
       "snap"},
      {"snap launcher without the snap", {"/snap/bin/chromium"}, {}, "", ""},
      {"system flatpak over PATH",
       {"/var/lib/flatpak/exports/bin/org.chromium.Chromium", "/usr/bin/chromium"},
       {"/var/lib/flatpak/app/org.chromium.Chromium/current/active"},
       "/var/lib/flatpak/exports/bin/org.chromium.Chromium",
       "flatpak"},
      {"flatpak launcher left behind", {"/var/lib/flatpak/exports/bin/org.chromium.Chromium"}, {}, "", ""},
      {"second command name", {"/usr/bin/chromium-browser"}, {}, "/usr/bin/chromium-browser", ""},
      {"snap/bin on PATH is not a plain command", {"/snap/bin/chromium"}, {}, "", ""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    TempDir root;
    // substr(1) drops the leading slash so that each path lands below the temporary root.
    for (const std::string& f : tc.files) WriteScript(root / f.substr(1), "exit 0");
    for (const std::string& d : tc.dirs) MakeDir(root / d.substr(1));
    std::vector<Installed> list = ScanInstalled(ScanOf(root, "/usr/bin:/snap/bin"));
    std::map<std::string, Installed> got = ByID(list);
    // An empty wantPath means there is no chromium record at all, not a record with an empty path.
    if (std::string(tc.wantPath).empty()) {
      EXPECT_EQ(got.count("chromium"), 0u);
      continue;
    }
    ASSERT_EQ(got.count("chromium"), 1u);
    EXPECT_EQ(got["chromium"].Path, root.path() + tc.wantPath);
    EXPECT_EQ(got["chromium"].Via, tc.wantVia);
  }
}

TEST(InstalledTest, DesktopEntriesNameInstallsElsewhere) {
  TempDir root;
  const std::string r = root.path();
  // Chromium unpacked in the user's folder, started by the user's entry.
  WriteScript(r + "/home/u/apps/chrome-linux/chrome", "echo 'Chromium 125.0.6422.0'");
  // The Exec line starts with env and a VAR=value word and ends with %U. desktopExec passes over
  // the first two and returns the path, and the scan then asks that binary for its version.
  WriteFile(r + "/home/u/.local/share/applications/chromium.desktop",
            "[Desktop Entry]\nName=Chromium\nExec=env LANG=C /home/u/apps/chrome-linux/chrome %U\n");
  // A system entry for Edge that starts its Flatpak is not a plain install.
  WriteFile(r + "/usr/share/applications/microsoft-edge.desktop",
            "[Desktop Entry]\nExec=/usr/bin/flatpak run com.microsoft.Edge\n");
  // The program the system entry names exists and is executable, so the missing edge record cannot
  // come from a missing file.
  WriteScript(r + "/usr/bin/flatpak", "exit 0");
  std::map<std::string, Installed> got = ByID(ScanInstalled(ScanOf(root, "/usr/bin")));
  ASSERT_EQ(got.count("chromium"), 1u);
  EXPECT_EQ(got["chromium"].Path, r + "/home/u/apps/chrome-linux/chrome");
  EXPECT_EQ(got["chromium"].Version, "125.0.6422.0");
  EXPECT_EQ(got.count("edge"), 0u);

  struct Case {
    const char* entry;
    const char* want;
  };
  const Case cases[] = {
      {"[Desktop Entry]\nExec=/opt/x/chrome %U\n", "/opt/x/chrome"},
      {"[Desktop Entry]\nExec=\"/opt/my apps/chrome\" --flag\n", "/opt/my apps/chrome"},
      {"[Desktop Entry]\nExec=/usr/bin/env A=1 B=2 /opt/x/chrome\n", "/opt/x/chrome"},
      {"[Desktop Entry]\nExec=chromium %U\n", ""},  // a command: PATH was looked at
      {"[Desktop Action new]\nExec=/opt/x/other\n[Desktop Entry]\nExec=/opt/x/chrome\n", "/opt/x/chrome"},
      {"[Desktop Entry]\nName=x\n[Desktop Action new]\nExec=/opt/x/other\n", ""},
      {"[Desktop Entry]\nExec=\"/opt/unclosed\n", ""},
      {"", ""},
  };
  // Only the [Desktop Entry] group's Exec counts. An Exec in an action group listed before it is
  // passed over, and one found only in an action group gives "". A bare command, an unclosed quote
  // or an empty text also give "".
  for (const Case& tc : cases) EXPECT_EQ(desktopExec(tc.entry), tc.want) << tc.entry;
}

TEST(InstalledTest, ElectronAppsInTheirOwnFolders) {
  TempDir root;
  const std::string r = root.path();
  // Marks a folder as an Electron app: resources/app.asar, or a resources/app folder when asar is
  // false, plus the runtime file icudtl.dat, then the given executables as scripts.
  auto app = [&](const std::string& dir, const std::vector<std::string>& exes, bool asar = true) {
    if (asar) {
      WriteFile(dir + "/resources/app.asar", "x");
    } else {
      MakeDir(dir + "/resources/app");
    }
    WriteFile(dir + "/icudtl.dat", "x");
    for (const std::string& e : exes) WriteScript(dir + "/" + e, "exit 0");
  };
  // The sandbox, crash handler and library are helpers, which leaves signal-desktop as the
  // executable. The id comes from the folder name "Signal", not from that file's name.
  app(r + "/opt/Signal", {"chrome-sandbox", "chrome_crashpad_handler", "libffmpeg.so", "signal-desktop"});
  app(r + "/opt/Claude", {"claude"});
  app(r + "/usr/share/code", {"bin-helper", "code"}, false);
  // This folder holds only helper executables, so there is no application to start and no record.
  app(r + "/opt/OnlyHelpers", {"update-helper", "uninstall"});
  WriteFile(r + "/opt/NotElectron/resources/app.asar", "x");  // no runtime files
  WriteScript(r + "/opt/NotElectron/tool", "exit 0");
  // The lower-case folder in the home gives the same slug as /opt/Claude.
  app(r + "/home/u/.local/share/claude", {"claude"});

  std::vector<Installed> apps = linuxElectronApps(ScanOf(root, "/usr/bin"));
  // Four records: the two /opt apps in folder name order (OnlyHelpers and NotElectron drop out),
  // then /usr/share/code, then the one in the home folder.
  ASSERT_EQ(apps.size(), 4u);
  EXPECT_EQ(apps[0].ID, "electron:claude");
  EXPECT_EQ(apps[0].Name, "Claude");
  EXPECT_EQ(apps[0].DebugSupport, "disabled");
  EXPECT_EQ(apps[0].Engine, "electron");
  EXPECT_EQ(apps[0].Path, r + "/opt/Claude");
  EXPECT_EQ(apps[0].Executable, r + "/opt/Claude/claude");
  EXPECT_EQ(apps[1].ID, "electron:signal");
  EXPECT_EQ(apps[1].Executable, r + "/opt/Signal/signal-desktop");
  EXPECT_EQ(apps[1].DebugSupport, "supported");
  EXPECT_EQ(apps[2].ID, "electron:code");
  EXPECT_EQ(apps[2].Executable, r + "/usr/share/code/code");
  // The same slug later is dropped by the scan, not here; its case decides
  // whether debugging is blocked.
  EXPECT_EQ(apps[3].ID, "electron:claude");
  EXPECT_EQ(apps[3].DebugSupport, "supported");

  std::vector<Installed> all = ScanInstalled(ScanOf(root, "/usr/bin"));
  // Three, not four, because the home folder's electron:claude repeats an id already taken. No
  // browsers are laid out, so the first record is /opt/Claude.
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].Path, r + "/opt/Claude");
}

TEST(InstalledTest, VersionsFromTheBrowserItself) {
  TempDir dir;
  const std::string pidFile = dir / "hang.pid";
  struct Case {
    const char* name;
    const char* body;  // script body; nullptr for a missing file
    const char* want;
  };
  const Case cases[] = {
      {"plain", "echo 'Google Chrome 124.0.6367.91 '", "124.0.6367.91"},
      {"words after", "echo 'Chromium 120.0.6099.224 built on Debian 12.4, running on Debian 12.4'", "120.0.6099.224"},
      {"no version", "echo 'Chromium'", ""},
      {"failing", "echo 'Chrome 124.0.1.2'; exit 3", ""},
      {"on stderr only", "echo 'Chrome 124.0.1.2' >&2", ""},
      {"missing", nullptr, ""},
      {"hangs", nullptr, ""},
  };
  // The runs that end by themselves get a limit no loaded machine reaches;
  // only the one that hangs meets a short one.
  std::vector<std::string> exes, hanging;
  for (const Case& tc : cases) {
    std::string path = dir / tc.name;
    if (std::string_view(tc.name) == "hangs") {
      // Prints, then keeps its output open past the limit through a child.
      WriteScript(path, "echo 'Chrome 124.0.1.2'; sleep 30 & echo $! > '" + pidFile + "'; wait");
      hanging.push_back(path);
      continue;
    }
    // "missing" gets no file but still joins exes, so a path that cannot run must give "".
    if (tc.body != nullptr) WriteScript(path, tc.body);
    exes.push_back(path);
  }
  // Within this limit, "failing" prints a version yet exits with 3, and "on stderr only" writes
  // nothing to standard output; both give "".
  std::vector<std::string> got = versionsOf(exes, std::chrono::seconds(30));
  ASSERT_EQ(got.size(), exes.size());
  // Indexing cases by i holds only because "hangs" is the last case, so exes keeps the case order.
  for (std::size_t i = 0; i < exes.size(); ++i) EXPECT_EQ(got[i], cases[i].want) << cases[i].name;
  EXPECT_EQ(versionsOf(hanging, std::chrono::milliseconds(1500)), std::vector<std::string>{""});

  // The hanging script's child died with its group: gone, or a zombie
  // waiting for the init process.
  std::string pid = testing::ReadFile(pidFile);
  while (!pid.empty() && pid.back() == '\n') pid.pop_back();
  // The state letter in /proc/<pid>/stat follows ") " after the parenthesised command name, and
  // rfind takes the last ')' in case the name holds one. An unreadable or short file counts as not
  // running, and 'Z' marks a zombie.
  ASSERT_FALSE(pid.empty());
  auto running = [&] {
    std::string stat = testing::ReadFile("/proc/" + pid + "/stat");
    std::size_t paren = stat.rfind(')');
    return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z';
  };
  EXPECT_TRUE(testkit::WaitUntil([&] { return !running(); }, "the process to end"));
}

TEST(InstalledTest, PackageManagerVersions) {
  // The epoch "1:" and the revision "-1~deb12u1" are removed; "chrom" below is only a prefix of a
  // package name and must not match it.
  EXPECT_EQ(dpkgVersion(kDpkgStatus, "chromium"), "120.0.6099.224");
  EXPECT_EQ(dpkgVersion(kDpkgStatus, "vivaldi-stable"), "6.5.3206.48");
  EXPECT_EQ(dpkgVersion(kDpkgStatus, "google-chrome-beta"), "");  // not installed
  EXPECT_EQ(dpkgVersion(kDpkgStatus, "chrom"), "");
  EXPECT_EQ(dpkgVersion("", "chromium"), "");

  EXPECT_EQ(snapVersion("name: chromium\nversion: 121.0.6167.85\nsummary: x\n"), "121.0.6167.85");
  // Double quotes around the value are removed, just as the single quotes were in the scan test.
  EXPECT_EQ(snapVersion("version: \"1.2\""), "1.2");
  EXPECT_EQ(snapVersion("name: x\n"), "");
}

TEST(InstalledTest, CompareVersions) {
  struct Case {
    const char* a;
    const char* b;
    int want;
  };
  // Parts compare as numbers, not text: 2 < 10, and 1.10.0 > 1.9.9. Leading zeros are ignored (007
  // equals 7), a 23-digit part must still beat 2 without overflowing, and "" equals "0".
  const Case cases[] = {
      {"1.2", "1.2.0", 0},
      {"1.10.0", "1.9.9", 1},
      {"1.2.9", "1.10.0", -1},
      {"1.x", "1.0", 0},
      {"2", "10", -1},
      {"007.1", "7.1", 0},
      {"99999999999999999999999.0", "2.0", 1},
      {"", "0", 0},
  };
  for (const Case& tc : cases) {
    EXPECT_EQ(compareVersions(tc.a, tc.b), tc.want) << tc.a << " vs " << tc.b;
    // Each case is also checked reversed with the negated result, so the comparison must be
    // antisymmetric.
    EXPECT_EQ(compareVersions(tc.b, tc.a), -tc.want) << tc.b << " vs " << tc.a;
  }
}

TEST(InstalledTest, HighestVersionDir) {
  TempDir dir;
  for (const char* d : {"app-1.2.9", "app-1.10.0", "app-1.11", "1.99.0", "app-2"}) MakeDir(dir / d);
  WriteFile(dir / "app-9.9.9", "a file");
  // With prefix "app-" the candidates are 1.2.9, 1.10.0 and 1.11. app-2 has a single part and
  // app-9.9.9 is a file, so 1.11 wins (11 > 10) and comes back without its prefix.
  EXPECT_EQ(highestVersionDir(dir.path(), "app-"), "1.11");
  // With no prefix, only "1.99.0" starts with a decimal part.
  EXPECT_EQ(highestVersionDir(dir.path(), ""), "1.99.0");
  EXPECT_EQ(highestVersionDir(dir / "missing", ""), "");
}

TEST(InstalledTest, NamesAndCommands) {
  EXPECT_EQ(slug("Microsoft Teams (work)"), "microsoft-teams-work");
  // Leading spaces and the trailing "!" add no "-".
  EXPECT_EQ(slug("  1Password!"), "1password");
  // Each accented letter is a run of non-ASCII bytes and becomes one "-".
  EXPECT_EQ(slug("Café Müller"), "caf-m-ller");
  EXPECT_EQ(slug("***"), "");

  EXPECT_TRUE(helperExe("update.exe"));
  EXPECT_TRUE(helperExe("chrome_crashpad_handler"));
  EXPECT_FALSE(helperExe("slack"));

  // The spaces before the quote are skipped, and the quoted path comes back without its quotes or
  // the arguments.
  EXPECT_EQ(commandExe(R"(  "C:\Program Files\Google\Chrome\Application\chrome.exe" -- "%1")"),
            R"(C:\Program Files\Google\Chrome\Application\chrome.exe)");
  EXPECT_EQ(commandExe(R"(C:\Apps\Chrome.EXE --flag)"), R"(C:\Apps\Chrome.EXE)");
  // With neither a quote nor ".exe", the whole trimmed text stays, %U included.
  EXPECT_EQ(commandExe(" /usr/bin/chromium %U "), "/usr/bin/chromium %U");
  // An unclosed quote is not a quoted part, so the text comes back with its quote.
  EXPECT_EQ(commandExe(R"("unclosed)"), R"("unclosed)");
}

TEST(InstalledTest, JSONLeavesOutEmptyFields) {
  Installed in{.ID = "chrome",
               .Name = "Google Chrome",
               .Engine = "chromium",
               .Path = "/p",
               .Executable = "/p",
               .DebugSupport = "supported"};
  // sortKeys false keeps the order in which ToJSON adds keys. Channel, Version, Via, Package,
  // UserDataDir and BundleID are empty and DebugBuild is false, so none of them appear.
  EXPECT_EQ(json::Encode(ToJSON(in), {.html = json::Html::kKeep, .sortKeys = false}),
            R"({"id":"chrome","name":"Google Chrome","engine":"chromium","path":"/p","executable":"/p",)"
            R"("debugSupport":"supported"})");
  in.Via = "snap";
  in.DebugBuild = true;
  json::Value o = ToJSON(in);
  ASSERT_NE(o.Find("via"), nullptr);
  EXPECT_EQ(*o.Find("via"), json::Value::String("snap"));
  ASSERT_NE(o.Find("debugBuild"), nullptr);
  EXPECT_EQ(*o.Find("debugBuild"), json::Value::Bool(true));
}

}  // namespace
}  // namespace zelk::browser
