/*
 * Tests the ranking rules: tier assignment and order, tie-breaks between installed browsers,
 * version filtering, lookup by ID or name, tolvar rows, the JSON report, and the `Discover`
 * wiring. The expected tier numbers (1 to 6) and minimum major (116) are those of the catalogue
 * the tests run against. `ZELK_DISCOVERY` is set and unset around the two discovery tests to
 * confine what they scan.
 */
#include "browser/rank.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "json/writer.h"
#include "loop/loop.h"

namespace zelk::browser {
namespace {

using ::testing::ElementsAre;

// Name and version are fixed. Among these helper fields, the cases use the user agent to make an
// endpoint too old.
Endpoint EP(std::string cdp, std::string userAgent = "", bool wendleOpen = false, bool tolvar = false) {
  Endpoint e;
  e.CDP = std::move(cdp);
  e.Name = "Chrome";
  e.Version = "124.0";
  e.UserAgent = std::move(userAgent);
  e.WendleOpen = wendleOpen;
  e.Tolvar = tolvar;
  return e;
}

// Engine defaults to "chromium" and path to "/p", so cases set only the fields a tie-break or
// filter looks at.
Installed In(std::string id, std::string name, std::string version = "", std::string engine = "chromium",
             std::string path = "/p") {
  return Installed{.ID = std::move(id),
                   .Name = std::move(name),
                   .Engine = std::move(engine),
                   .Version = std::move(version),
                   .Path = std::move(path),
                   .DebugSupport = "supported"};
}

// Each row renders as "ID@tier", so one assertion checks both order and tiers.
std::vector<std::string> IDs(const std::vector<Entry>& entries) {
  std::vector<std::string> out;
  for (const Entry& e : entries) out.push_back(e.ID + "@" + std::to_string(e.Tier));
  return out;
}

TEST(RankTest, TiersAndOrder) {
  std::vector<Endpoint> endpoints = {
      EP("http://127.0.0.1:9333"),
      EP("http://127.0.0.1:9222", "Mozilla/5.0 Chrome/110.0.0.0"),  // too old
      EP("http://localhost:9224", "", /*wendleOpen=*/true),
      EP("http://127.0.0.1:10000"),  // ports compare as numbers
      EP("http://127.0.0.1:5710", "", /*wendleOpen=*/true, /*tolvar=*/true),
      EP("http://127.0.0.1:9225", "garbage"),  // unreadable version passes
  };
  std::vector<Installed> installed = {
      In("electron:slack", "Slack", "", "electron"), In("brave", "Brave Browser", "1.60.0"),  // Brave's own numbering
      In("chromium", "Chromium", "115.0.5790.170"),                                           // too old
      In("chrome-beta", "Google Chrome Beta"),       In("chrome", "Google Chrome", "124.0.6367.91"),
      In("edge", "Microsoft Edge", "not a version"), In("electron:code", "code", "", "electron"),
  };
  // Port 9222 is dropped for its Chromium 110 user agent and "chromium" for version 115.
  // "localhost" ranks under the key 127.0.0.1.
  std::vector<Entry> ranked = Rank(endpoints, installed);
  // Wendle 9224 is tier 1; plain endpoints are tier 2, ordered 9225, 9333, 10000 by port number;
  // Chrome is 3; Edge, Brave and Beta are 4, in catalogue priority; Electron apps are 5, "code"
  // before "slack"; the tolvar endpoint is last at 6. Edge's "not a version" reads as 0 and
  // passes.
  EXPECT_THAT(IDs(ranked), ElementsAre("cdp:127.0.0.1:9224@1", "cdp:127.0.0.1:9225@2", "cdp:127.0.0.1:9333@2",
                                       "cdp:127.0.0.1:10000@2", "chrome@3", "edge@4", "brave@4", "chrome-beta@4",
                                       "electron:code@5", "electron:slack@5", "cdp:127.0.0.1:5710@6"));
  EXPECT_EQ(ranked[0].Kind, "endpoint");
  ASSERT_TRUE(ranked[0].endpoint.has_value());
  EXPECT_EQ(ranked[0].endpoint->CDP, "http://localhost:9224");
  EXPECT_EQ(ranked[4].Kind, "installed");
  EXPECT_EQ(ranked[4].Version, "124.0.6367.91");
  ASSERT_TRUE(ranked[4].installed.has_value());
  EXPECT_EQ(ranked[4].installed->ID, "chrome");

  // Empty inputs give an empty ranking.
  EXPECT_TRUE(Rank({}, {}).empty());
}

TEST(RankTest, SortInstalledTieBreaks) {
  std::vector<Installed> list = {
      In("electron:b", "beta"),
      In("electron:a2", "Alpha", "", "electron", "/z"),
      In("electron:a1", "alpha", "", "electron", "/y"),
      In("chrome", "Google Chrome", "", "chromium", "/2"),
      In("chrome", "Google Chrome", "", "chromium", "/1"),
  };
  // `In` takes the engine as its fourth argument, so the first record becomes Electron only here.
  list[0].Engine = "electron";
  sortInstalled(list);
  std::vector<std::string> got;
  for (const Installed& in : list) got.push_back(in.ID + in.Path);
  // Same id: by path; same lower-cased name: by id.
  EXPECT_THAT(got, ElementsAre("chrome/1", "chrome/2", "electron:a1/y", "electron:a2/z", "electron:b/p"));
}

TEST(RankTest, VersionAllowed) {
  struct Case {
    const char* id;
    const char* version;
    bool want;
  };
  // The minimum is 116. Leading-zero versions ("", "x115", "0.1") pass, and the oversized number
  // caps at 1e9, above the minimum, so it passes too.
  const Case cases[] = {
      {"chrome", "115.0.0.0", false}, {"chrome", "116.0.0.0", true},       {"chrome", "", true},
      {"chrome", "x115", true},       {"edge-dev", "99.1", false},         {"brave", "1.60", true},
      {"electron:x", "3.0", true},    {"chrome-for-testing", "0.1", true}, {"chromium", "99999999999999999999", true},
  };
  for (const Case& tc : cases) {
    EXPECT_EQ(versionAllowed(In(tc.id, "n", tc.version)), tc.want) << tc.id << " " << tc.version;
  }
}

TEST(RankTest, FindInstalled) {
  // "Edge" comes before "edge" so the exact pass can be seen to win.
  std::vector<Installed> list = {In("Edge", "Something"), In("edge", "Microsoft Edge"), In("brave", "Brave")};
  struct Case {
    const char* query;
    const char* wantName;  // "" for not found
  };
  // "EDGE" matches no ID exactly, so the case-insensitive pass returns the first record,
  // "Something". The empty query finds nothing because no ID or name is empty.
  const Case cases[] = {
      {"edge", "Microsoft Edge"},  // exact id wins over an earlier case-insensitive match
      {"EDGE", "Something"},      {"microsoft edge", "Microsoft Edge"}, {"BRAVE", "Brave"}, {"chrome", ""}, {"", ""},
  };
  for (const Case& tc : cases) {
    std::optional<Installed> got = FindInstalled(list, tc.query);
    EXPECT_EQ(got ? got->Name : "", tc.wantName) << tc.query;
  }
}

TEST(RankTest, TolvarRows) {
  EXPECT_EQ(TolvarName({.Port = 0}), "Chrome · ZELK tolvar profile");
  // 5710 is the catalogue's default tolvar port, so no port is appended.
  EXPECT_EQ(TolvarName({.Port = 5710}), "Chrome · ZELK tolvar profile");
  EXPECT_EQ(TolvarName({.Port = 9333}), "Chrome · ZELK tolvar profile 9333");

  Tolvar t{.Dir = "/s/quenby-chrome-9333", .Label = "tolvar:9333", .Port = 9333};
  Entry bare = TolvarProfileEntry(t, std::nullopt);
  EXPECT_EQ(bare.ID, "tolvar:9333");
  EXPECT_EQ(bare.Kind, "tolvar");
  EXPECT_EQ(bare.Tier, 6);
  EXPECT_EQ(bare.Version, "");
  EXPECT_EQ(bare.tolvar, t);
  Entry with = TolvarProfileEntry(t, In("chrome", "Google Chrome", "124.0"));
  EXPECT_EQ(with.Version, "124.0");
  json::Value doc = ToJSON(with);
  // The tolvar field is never serialised, but the installed browser is, with its ID.
  EXPECT_EQ(doc.Find("tolvar"), nullptr);
  const json::Value* installed = doc.Find("installed");
  ASSERT_NE(installed, nullptr);
  ASSERT_NE(installed->Find("id"), nullptr);
  EXPECT_EQ(*installed->Find("id"), json::Value::String("chrome"));

  Entry ep = TolvarEntry(EP("http://LOCALHOST:9333"));
  EXPECT_EQ(ep.ID, "cdp:127.0.0.1:9333");
  EXPECT_EQ(ep.Kind, "endpoint");
  EXPECT_EQ(ep.Tier, 6);
  ASSERT_TRUE(ep.endpoint.has_value());
  EXPECT_TRUE(ep.endpoint->Tolvar);
}

TEST(RankTest, ReportJSON) {
  // With key sorting off, keys keep insertion order, and the entries of an empty list serialise as
  // [].
  EXPECT_EQ(json::Encode(ReportJSON({}), {.html = json::Html::kKeep, .sortKeys = false}),
            R"({"schema":1,"minChromium":116,"entries":[]})");
  // A row with an empty version and no endpoint or installed browser serialises only its four
  // fixed keys.
  json::Value one = ReportJSON({TolvarProfileEntry({.Label = "tolvar"}, std::nullopt)});
  ASSERT_NE(one.Find("entries"), nullptr);
  EXPECT_EQ(json::Encode(*one.Find("entries"), {.html = json::Html::kKeep, .sortKeys = false}),
            R"([{"id":"tolvar","kind":"tolvar","tier":6,"name":"Chrome · ZELK tolvar profile"}])");
}

TEST(RankTest, DiscoverRanksBothScans) {
  // Discovery confined to the installed scan and the user's one address,
  // which nothing answers.
  ::setenv("ZELK_DISCOVERY", "installed", 1);
  // There are no probe ports and one user address that nothing answers, so discovery reports
  // exactly one error and no endpoints.
  Options opts{.ProbePorts = std::vector<int>{}, .CDPURLs = {"127.0.0.1:1"}};
  opts.Timeout = std::chrono::seconds(2);
  Result r = loop::BlockOn(Discover(base::Context::Background(), opts));
  ::unsetenv("ZELK_DISCOVERY");
  EXPECT_TRUE(r.Endpoints.empty());
  ASSERT_EQ(r.Errors.size(), 1u);
  // Whatever this machine has installed, the entries must equal a fresh ranking of the returned
  // lists.
  EXPECT_EQ(r.Entries, Rank(r.Endpoints, r.installed));
}

TEST(RankTest, DiscoverInstalledHonoursTheScope) {
  // Confined discovery without "installed" never scans.
  ::setenv("ZELK_DISCOVERY", "none", 1);
  // The scope "none" leaves out the installed scan, so the result is empty without reading the
  // home folder.
  std::vector<Installed> got = loop::BlockOn(DiscoverInstalled(Options{.Home = "/nonexistent"}));
  ::unsetenv("ZELK_DISCOVERY");
  EXPECT_TRUE(got.empty());
}

}  // namespace
}  // namespace zelk::browser
