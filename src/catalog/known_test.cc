/*
 * Tests for the known-browser table and the path lookups over it. The table built from the loaded
 * catalogue is checked field by field for a few rows. priority, classifyWindowsExe,
 * knownByExecutable and processApp are then each run over a list of paths with expected results.
 * These lookups read the start-up tables, so the expected ids assume the built-in catalogue.
 */
#include "catalog/known.h"

#include <gtest/gtest.h>

namespace zelk::catalog {
namespace {

std::string IdOf(const known* k) { return k == nullptr ? "<none>" : k->id; }

TEST(KnownTest, TableFollowsTheCatalogue) {
  const base::Result<Catalog>& c = Load();
  ASSERT_TRUE(c.ok()) << c.error();
  // knownFromCatalog runs here on the loaded catalogue, while the lookups below read the start-up
  // table.
  std::vector<known> table = knownFromCatalog(*c);
  ASSERT_EQ(table.size(), 19u);

  const known* chrome = knownByID("chrome");
  ASSERT_NE(chrome, nullptr);
  EXPECT_EQ(chrome->name, "Google Chrome");
  EXPECT_TRUE(chrome->chromium);
  // The parts of each Windows executable path are joined with "\", and so is the data folder; the
  // macOS data folder stays a list of parts.
  EXPECT_EQ(chrome->win.exe, Strings{R"(Google\Chrome\Application\chrome.exe)"});
  EXPECT_EQ(chrome->win.data, R"(Google\Chrome\User Data)");
  EXPECT_EQ(chrome->mac.data, (Strings{"Google", "Chrome"}));

  const known* opera = knownByID("opera");
  ASSERT_NE(opera, nullptr);
  EXPECT_EQ(opera->win.exe, (Strings{R"(Programs\Opera\opera.exe)", R"(Opera\opera.exe)"}));
  EXPECT_EQ(opera->win.dataRoot, "APPDATA");

  const known* brave = knownByID("brave");
  ASSERT_NE(brave, nullptr);
  EXPECT_FALSE(brave->chromium);
  EXPECT_EQ(brave->linux_.config, "BraveSoftware/Brave-Browser");
  EXPECT_TRUE(brave->win.startMenu == Strings{"Brave"});

  const known* chromium = knownByID("chromium");
  ASSERT_NE(chromium, nullptr);
  EXPECT_EQ(chromium->linux_.snapDir, "chromium");
  EXPECT_EQ(chromium->linux_.flatpak, "org.chromium.Chromium");

  const known* arc = knownByID("arc");
  ASSERT_NE(arc, nullptr);
  // A row with no Windows or Linux record gets empty lists, so no Windows or Linux path can select
  // it.
  EXPECT_TRUE(arc->win.exe.empty());
  EXPECT_TRUE(arc->linux_.bins.empty());

  EXPECT_EQ(knownByID("netscape"), nullptr);
  EXPECT_EQ(knownByID(""), nullptr);
}

TEST(KnownTest, Priority) {
  // Priority is the catalogue position; an unknown or empty id gets 19, the table size, so it
  // sorts after every known browser.
  EXPECT_EQ(priority("chrome"), 0u);
  EXPECT_EQ(priority("edge"), 1u);
  EXPECT_EQ(priority("chromium"), 18u);
  EXPECT_EQ(priority("netscape"), 19u);
  EXPECT_EQ(priority(""), 19u);
}

TEST(KnownTest, ClassifyWindowsExe) {
  struct Case {
    const char* path;
    const char* want;
  };
  // Matching ignores case and reads "/" as "\". The required "\" before the stored path keeps
  // "C:\MyGoogle\..." from matching. A row's second path matches on its own (D:\Opera\opera.exe),
  // and a bare file name outside any install folder matches nothing.
  const Case cases[] = {
      {"c:/program files/microsoft/edge/application/msedge.exe", "edge"},
      {R"(C:\Program Files\Google\Chrome Beta\Application\chrome.exe)", "chrome-beta"},
      {R"(C:\Program Files\Google\Chrome\Application\chrome.exe)", "chrome"},
      {R"(C:\Users\u\AppData\Local\Google\Chrome SxS\Application\CHROME.EXE)", "chrome-canary"},
      {R"(C:\Users\u\AppData\Local\Programs\Opera\opera.exe)", "opera"},
      {R"(D:\Opera\opera.exe)", "opera"},
      {R"(C:\Users\u\AppData\Local\Chromium\Application\chrome.exe)", "chromium"},
      // The match must start at a folder boundary.
      {R"(C:\MyGoogle\Chrome\Application\chrome.exe)", "<none>"},
      {R"(D:\portable\chrome.exe)", "<none>"},
      {"", "<none>"},
  };
  for (const Case& tc : cases) EXPECT_EQ(IdOf(classifyWindowsExe(tc.path)), tc.want) << tc.path;
}

TEST(KnownTest, KnownByExecutable) {
  struct Case {
    const char* path;
    const char* want;
  };
  // The ".exe" check ignores case, so an uppercase extension still takes the Windows route. A
  // wrapper name matches by its last element under any folder, and "\" counts as a separator, so a
  // share path that ends in a command name matches too.
  const Case cases[] = {
      {"", "<none>"},
      {R"(C:\Program Files\Microsoft\Edge\Application\msedge.EXE)", "edge"},
      {"/Applications/Google Chrome.app/Contents/MacOS/Google Chrome", "chrome"},
      {"/Applications/Google Chrome Beta.app/Contents/MacOS/Google Chrome Beta", "chrome-beta"},
      {"/Applications/Arc.app/Contents/MacOS/Arc", "arc"},
      {"/usr/lib/chromium/chromium", "chromium"},
      {"/usr/bin/chromium-browser", "chromium"},
      {"/opt/google/chrome/google-chrome", "chrome"},
      {"/usr/bin/brave", "brave"},
      {R"(\\host\share\vivaldi-stable)", "vivaldi"},
      // The real binaries of Linux installs, not only the wrappers on PATH.
      {"/opt/google/chrome/chrome", "chrome"},
      {"/opt/google/chrome-beta/chrome", "chrome-beta"},
      {"/opt/google/chrome-unstable/chrome", "chrome-dev"},
      {"/opt/microsoft/msedge/msedge", "edge"},
      {"/opt/microsoft/msedge-dev/msedge", "edge-dev"},
      {"/opt/vivaldi/vivaldi-bin", "vivaldi"},
      {"/opt/brave.com/brave/brave", "brave"},
      {"/opt/brave.com/brave-nightly/brave", "brave-nightly"},
      {"/usr/lib/x86_64-linux-gnu/opera/opera", "opera"},
      {"/snap/chromium/2873/usr/lib/chromium-browser/chrome", "chromium"},
      {"/usr/lib/chromium-browser/chrome", "chromium"},
      {"/app/extra/chrome", "chrome"},
      {"/home/u/.cache/ms/chrome/linux-124.0.6367.91/chrome-linux64/chrome", "chrome-for-testing"},
      // Inside a browser's snap or Flatpak tree the package names it.
      {"/snap/brave/421/opt/brave.com/brave/brave", "brave"},
      {"/var/lib/flatpak/app/com.google.ChromeDev/x86_64/stable/abc/files/extra/chrome", "chrome-dev"},
      {"/home/u/.local/share/flatpak/app/org.chromium.Chromium/x86_64/stable/abc/files/chromium/chrome", "chromium"},
      {"/var/lib/flatpak/app/com.google.Chrome/x86_64/stable/abc/files/extra/nacl_helper", "<none>"},
      {"/snap/chromium/2873/usr/lib/chromium-browser/chromedriver", "<none>"},
      // A folder or binary name alone is not an install.
      {"/usr/bin/chrome", "<none>"},
      {"/opt/google/chrome/chrome_crashpad_handler", "<none>"},
      {"/opt/google/chrome/chrome/extra", "<none>"},
      {"/home/u/google/chrome-beta", "<none>"},
      {"/usr/bin/Chromium", "<none>"},
      {"/usr/bin/firefox", "<none>"},
  };
  // A Flatpak path ending ".../files/extra/chrome" does not end with "/app/extra/chrome", so only
  // its package folder names it. A helper binary fails the binary-name check first and matches
  // nothing, even inside a known package. "/usr/bin/Chromium" shows that command names are
  // compared with case.
  for (const Case& tc : cases) EXPECT_EQ(IdOf(knownByExecutable(tc.path)), tc.want) << tc.path;
}

TEST(KnownTest, ProcessApp) {
  struct Case {
    const char* path;
    const char* want;
  };
  // The first path misses every browser and has no ".app/", so its file name without ".exe" is
  // returned. A browser's file name outside its install folder gives empty text, with "MSEDGE"
  // compared without case. A path containing ".app/" gives the folder before it, cut at the last
  // "/" or "\", so "C:\Apps\Odd.app/inner\bin" gives "Odd".
  const Case cases[] = {
      {R"(C:\Tools\Slack\slack.exe)", "slack"},
      {R"(D:\portable\chrome.exe)", ""},
      {R"(D:\portable\MSEDGE.EXE)", ""},
      {"/Applications/Visual Studio Code.app/Contents/MacOS/Electron", "Visual Studio Code"},
      {R"(C:\Apps\Odd.app/inner\bin)", "Odd"},
      {R"(C:\Program Files\Google\Chrome\Application\chrome.exe)", "Google Chrome"},
      {"/usr/lib/chromium/chromium", "Chromium"},
      {"/opt/google/chrome/chrome", "Google Chrome"},
      {"/usr/bin/chrome", ""},
      {"/opt/Signal/signal-desktop", "signal-desktop"},
      {"/usr/bin/code.EXE", "code"},
      {"electron", "electron"},
      {"", ""},
  };
  for (const Case& tc : cases) EXPECT_EQ(processApp(tc.path), tc.want) << tc.path;
}

}  // namespace
}  // namespace zelk::catalog
