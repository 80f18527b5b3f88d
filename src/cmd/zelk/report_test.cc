/*
 * Checks the reporting pieces against fixed texts. The capabilities document must equal a golden
 * file once its VERSION placeholder is replaced by the build's version. The browsers table is
 * printed from hand-built endpoint and installed rows. The browsers command runs with a stub
 * discovery that records the options it was given and returns canned errors and rows, so no real
 * browser is looked for.
 */
#include "cmd/zelk/report.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "cmd/zelk/run.h"
#include "cmd/zelk/version.h"

namespace zelk::cmd {
namespace {

// Reads the whole file in binary mode, so line endings stay as written. A missing file fails the
// test and gives empty text.
std::string Golden(const std::string& name) {
  std::ifstream in(std::string(ZELK_CMD_TESTDATA) + "/" + name, std::ios::binary);
  EXPECT_TRUE(in) << name;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(CapabilitiesTest, DocumentIsTheGoldenOne) {
  std::string want = Golden("capabilities.json");
  // 7 is the length of "VERSION". Only its first occurrence is replaced.
  want.replace(want.find("VERSION"), 7, Version());
  std::ostringstream out, err;
  EXPECT_EQ(RunCapabilities({"--json"}, out, err), 0);
  EXPECT_EQ(out.str(), want);
  EXPECT_EQ(err.str(), "");

  auto names = CapabilityEventNames();
  // Duplicates count separately here, so twenty names with each of these seven kinds seen exactly
  // once pins both the list's size and its lack of repeats for them.
  EXPECT_EQ(names.size(), 20u);
  for (const char* once : {"exited", "detached", "closed", "error", "launched", "attached", "browser-slow"}) {
    EXPECT_EQ(std::count(names.begin(), names.end(), once), 1) << once;
  }
}

TEST(CapabilitiesTest, PlainTable) {
  std::ostringstream out, err;
  EXPECT_EQ(RunCapabilities({}, out, err), 0);
  std::string text = out.str();
  // The plain form opens with the version and contract line, a blank line, the column heads, and
  // then "abort" as its first row.
  std::string head = "zelk " + Version() + ", contract 1\n\nCOMMAND       JSON\nabort         none\n";
  EXPECT_EQ(text.rfind(head, 0), 0u) << text;
  EXPECT_NE(text.find("\nwatch         events\n"), std::string::npos) << text;
}

// Name and Version are copied out of `ep` before it is moved into the entry; read after the move,
// they could be empty.
browser::Entry EndpointRow(std::string id, browser::Endpoint ep) {
  browser::Entry e;
  e.ID = std::move(id);
  e.Kind = "endpoint";
  e.Tier = 1;
  e.Name = ep.Name;
  e.Version = ep.Version;
  e.endpoint = std::move(ep);
  return e;
}

// The row's ID comes from the installed record itself. As above, the copies come before the move.
browser::Entry InstalledRow(browser::Installed in) {
  browser::Entry e;
  e.ID = in.ID;
  e.Kind = "installed";
  e.Tier = 3;
  e.Name = in.Name;
  e.Version = in.Version;
  e.installed = std::move(in);
  return e;
}

TEST(BrowsersTest, TableStatesAndPlaces) {
  browser::Endpoint headless;
  headless.CDP = "http://127.0.0.1:9222/devtools/browser/secret-token";
  headless.Name = "Chrome";
  headless.Version = "120.0";
  headless.Product = "HeadlessChrome/120.0";
  headless.WendleOpen = true;
  browser::Endpoint app;
  app.CDP = "http://127.0.0.1:9333";
  app.Name = "Electron";
  app.App = "Notes\tApp";
  app.WSOnly = true;
  app.Tolvar = true;
  browser::Installed snap{.ID = "chromium",
                          .Name = "Chromium",
                          .Engine = "chromium",
                          .Path = "/snap/bin/chromium",
                          .Via = "snap",
                          .Package = "chromium",
                          .DebugSupport = "disabled"};
  browser::Installed electron{
      .ID = "electron:notes", .Name = "Notes", .Engine = "electron", .Path = "/opt/Notes", .DebugSupport = "supported"};

  std::vector<browser::Entry> rows = {EndpointRow("cdp:127.0.0.1:9222", headless),
                                      EndpointRow("cdp:127.0.0.1:9333", app), InstalledRow(snap),
                                      InstalledRow(electron)};
  std::ostringstream out;
  PrintEntries(out, rows);
  // A tab in a name is shown escaped rather than shifting the columns.
  EXPECT_EQ(out.str(),
            "ID                  NAME        VERSION  STATE                                           WHERE\n"
            "cdp:127.0.0.1:9222  Chrome      120.0    running, headless, wendle open                  "
            "http://127.0.0.1:9222\n"
            "cdp:127.0.0.1:9333  Notes\\tApp  -        running, websocket only, ZELK tolvar's profile  "
            "http://127.0.0.1:9333\n"
            "chromium            Chromium    -        installed, debugging disabled                   snap chromium\n"
            "electron:notes      Notes       -        installed, electron                             /opt/Notes\n");
  // The token in the CDP URL's path never reaches the table.
  EXPECT_EQ(out.str().find("secret-token"), std::string::npos);

  std::ostringstream none;
  PrintEntries(none, {});
  EXPECT_EQ(none.str(), "no browsers found\n");
}

TEST(BrowsersTest, CommandReportsErrorsAndPrintsJSON) {
  browser::Options seen;
  // The stub copies the options it is given, so the checks below can see how the command line was
  // parsed.
  auto discover = [&](const browser::Options& opts) {
    seen = opts;
    browser::Result r;
    r.Errors.push_back(base::Error::New("probe 127.0.0.1:1: connection refused"));
    browser::Installed in{.ID = "chrome",
                          .Name = "Chrome <Beta> & co",
                          .Engine = "chromium",
                          .Path = "/opt/google/chrome/chrome",
                          .DebugSupport = "supported"};
    r.Entries.push_back(InstalledRow(in));
    return r;
  };
  std::ostringstream out, err;
  // Repeated --cdp values are kept in order, and "a,b" is not split at its comma. The discovery
  // error goes to standard error under the command's prefix, and the exit code stays 0.
  EXPECT_EQ(RunBrowsersWith({"--json", "--cdp", "9222", "--cdp", "a,b", "--no-bundle-scan"}, out, err, discover), 0);
  EXPECT_EQ(seen.CDPURLs, (std::vector<std::string>{"9222", "a,b"}));
  EXPECT_TRUE(seen.NoBundleScan);
  EXPECT_EQ(err.str(), "zelk browsers: probe 127.0.0.1:1: connection refused\n");
  std::string doc = out.str();
  EXPECT_EQ(doc.rfind("{\n  \"schema\": 1,\n  \"minChromium\": ", 0), 0u) << doc;
  EXPECT_NE(doc.find("\"name\": \"Chrome \\u003cBeta\\u003e \\u0026 co\""), std::string::npos) << doc;
  EXPECT_EQ(doc.back(), '\n');

  std::ostringstream emptyOut, emptyErr;
  // With no entries and no errors, the document still has its entries key, holding an empty array.
  EXPECT_EQ(RunBrowsersWith({"--json"}, emptyOut, emptyErr, [](const browser::Options&) { return browser::Result{}; }),
            0);
  EXPECT_NE(emptyOut.str().find("\"entries\": []"), std::string::npos) << emptyOut.str();
}

}  // namespace
}  // namespace zelk::cmd
