/*
 * Tests for the catalogue loader and the start-up tables built from it. Load parses the built-in
 * document and hands every caller and thread the same Catalog. Parse is given small inline
 * documents to check its error texts, its defaults for absent keys and its tolerance of unknown
 * keys. BuildTables turns a parsed Catalog into compiled patterns and copied lists, and is tested
 * both through LoadTables on the built-in document and on documents it must refuse. The Wendle
 * label rules are checked against the labels the built-in catalogue carries.
 */
#include "catalog/catalog.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "catalog/tables.h"

namespace zelk::catalog {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Records a failure without aborting when the built-in document does not load, so each test that
// uses it reports the loader's error text.
const Catalog& Builtin() {
  const base::Result<Catalog>& c = Load();
  if (!c.ok()) ADD_FAILURE() << c.error();
  return *c;
}

TEST(CatalogTest, BuiltinLoadsWithItsSettingsFilledIn) {
  // The text from Default() must hold no "@ZELK_" marker; the failure message treats any such
  // marker as a setting left unfilled.
  EXPECT_EQ(Default().find("@ZELK_"), std::string_view::npos) << "an unfilled setting";
  const Catalog& c = Builtin();
  EXPECT_EQ(c.schema, 1);
  EXPECT_EQ(c.minChromiumMajor, 116);
  ASSERT_EQ(c.browsers.size(), 19u);
  EXPECT_EQ(c.browsers.front().id, "chrome");
  EXPECT_EQ(c.browsers.back().id, "chromium");
  EXPECT_EQ(c.electron.macosApps.size(), 29u);

  std::set<std::string> ids;
  for (const Browser& b : c.browsers) {
    // set::insert returns false in .second for an id already seen, so each repeat is reported with
    // its id.
    EXPECT_TRUE(ids.insert(b.id).second) << "duplicate id " << b.id;
    EXPECT_EQ(b.engine, "chromium") << b.id;
  }
  // Rows without a Linux record.
  for (const char* id : {"arc", "atlas", "dia", "edge-canary"}) {
    // ASSERT_NE stops the test before the end iterator would be dereferenced when an id is missing
    // from the catalogue.
    auto it = std::find_if(c.browsers.begin(), c.browsers.end(), [&](const Browser& b) { return b.id == id; });
    ASSERT_NE(it, c.browsers.end());
    EXPECT_FALSE(it->linux_.has_value()) << id;
  }

  // The web domain, vault host and excluded service label agree with each
  // other wherever the document repeats them.
  const ProtectedOrigins& po = c.protectedOrigins;
  // Exactly one domain and one host are expected, so the agreement checks below compare single
  // values.
  ASSERT_EQ(po.domains.size(), 1u);
  ASSERT_EQ(po.hosts.size(), 1u);
  const std::string& domain = po.domains[0];
  // The leading "." puts the host below the domain at a label boundary, so a host that only ends
  // in the same letters fails.
  EXPECT_TRUE(po.hosts[0].ends_with("." + domain)) << po.hosts[0];
  EXPECT_EQ(c.wendle.sitePattern, "[*." + std::string("]") + domain);
  // QuoteMeta escapes the domain's dots, so the pattern must end with the literal domain anchored
  // at the end.
  EXPECT_TRUE(c.wendle.originHostPattern.ends_with(re2::RE2::QuoteMeta(domain) + "$")) << c.wendle.originHostPattern;
  EXPECT_EQ(c.wendle.excludedLabels.size(), 5u);

  EXPECT_EQ(po.unparseable, "protected");
  EXPECT_EQ(po.unparseableRefusal, "zelk: refused: zelk can't parse this URL, so it could be a protected page");
  // Raw strings keep the regular expression and the Windows paths exactly as the document holds
  // them, backslashes included.
  EXPECT_EQ(c.discovery.chromeMajorPattern, R"((?:Chrome|Chromium|HeadlessChrome)/(\d+))");
  EXPECT_EQ(c.discovery.sourceRank.at("probe"), 3);
  EXPECT_EQ(c.discovery.names.products.at("Edg"), "Microsoft Edge");
  EXPECT_EQ(c.discovery.process.valueQuotes, (Strings{"\"", "'"}));
  EXPECT_EQ(c.platforms.windows.roots.at("PROGRAMFILES(X86)").absolute, R"(C:\Program Files (x86))");
  EXPECT_EQ(c.platforms.windows.registry.openCommand, R"(shell\open\command)");
  ASSERT_EQ(c.wendle.prefs.size(), 3u);
  // Preference values are JSON values, so the comparison checks type as well as content: the
  // integer 0, not the text "0".
  EXPECT_EQ(c.wendle.prefs[2].value, json::Value::Int(0));
  EXPECT_EQ(c.wendle.cleanExit[0].value, json::Value::String("Normal"));
  EXPECT_EQ(c.launch.electron.reservedPorts.size(), 8u);
  EXPECT_EQ(c.profiles.tolvar.roots.linux_.base.env, "XDG_STATE_HOME");
  EXPECT_EQ(c.profiles.tolvar.defaultPort, 5710);
}

TEST(CatalogTest, LoadParsesOnceForEveryThread) {
  std::vector<const Catalog*> seen(8);
  {
    // Each jthread joins when this vector is destroyed at the closing brace, so every slot of seen
    // is written before the checks read it.
    std::vector<std::jthread> threads;
    for (std::size_t i = 0; i < seen.size(); ++i) {
      threads.emplace_back([&seen, i] { seen[i] = &*Load(); });
    }
  }
  // Equal addresses show that every thread received the same Catalog object, and a later call on
  // this thread still returns it.
  for (const Catalog* c : seen) EXPECT_EQ(c, seen[0]);
  EXPECT_EQ(&*Load(), seen[0]);
}

TEST(CatalogTest, ParseRefusesBadDocuments) {
  struct Case {
    const char* name;
    const char* doc;
    const char* want;  // exact text, or a part of it when `exact` is false
    // When false, the error need only begin with the common prefix and contain want; this covers
    // errors whose detail comes from the JSON parser or names a path.
    bool exact;
  };
  // A missing schema and a null document both report schema 0, so an absent whole number reads as
  // 0 before the version check. Type errors name a dotted path with list indexes, such as
  // browsers[1].chromiumVersion.
  const Case cases[] = {
      {"schema 2", R"({"schema":2})", "zelk-browsers catalog: schema 2, want 1", true},
      {"no schema", R"({"browsers":[]})", "zelk-browsers catalog: schema 0, want 1", true},
      {"null document", "null", "zelk-browsers catalog: schema 0, want 1", true},
      {"not JSON", "{\"schema\":1,", "zelk-browsers catalog: ", false},
      {"empty text", "", "zelk-browsers catalog: ", false},
      {"trailing garbage", R"({"schema":1} x)", "zelk-browsers catalog: ", false},
      {"top-level list", "[1]", "want an object", false},
      {"schema as text", R"({"schema":"1"})", "schema: want a whole number", false},
      {"fractional schema", R"({"schema":1.5})", "schema: want a whole number", false},
      {"browsers not a list", R"({"schema":1,"browsers":{}})", "browsers: want an array", false},
      {"nested bad type", R"({"schema":1,"browsers":[{"id":"a"},{"chromiumVersion":"yes"}]})",
       "browsers[1].chromiumVersion: want a bool, got a string", false},
      {"bad list element", R"({"schema":1,"discovery":{"probePorts":[9222,"x"]}})",
       "discovery.probePorts[1]: want a whole number", false},
      {"bad map value", R"({"schema":1,"platforms":{"windows":{"roots":{"A":{"home":"x"}}}}})",
       "platforms.windows.roots.A.home: want an array", false},
  };
  for (const Case& tc : cases) {
    // SCOPED_TRACE labels each failure with its case name, because every case runs inside one
    // test.
    SCOPED_TRACE(tc.name);
    base::Result<Catalog> r = Parse(tc.doc);
    // ASSERT ends the test at the first document that parses, before error() is read from a
    // successful result.
    ASSERT_FALSE(r.ok());
    if (tc.exact) {
      EXPECT_EQ(r.error().Text(), tc.want);
    } else {
      EXPECT_THAT(r.error().Text(), StartsWith("zelk-browsers catalog: "));
      EXPECT_THAT(r.error().Text(), HasSubstr(tc.want));
    }
  }
}

TEST(CatalogTest, ParseIgnoresUnknownKeysAndLeavesMissingOnesEmpty) {
  base::Result<Catalog> r = Parse(R"({
    "schema": 1,
    "future": {"anything": [1, 2, {"x": null}]},
    "browsers": [{"id": "x", "name": null, "windows": {"roots": ["R"], "extra": true}}],
    "wendle": null,
    "rank": {"tiers": {"chrome": 7}}
  })");
  // Unknown keys at any depth ("future", "extra") are skipped without error, and a null where text
  // is expected leaves the field at its default.
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_EQ(r->browsers.size(), 1u);
  const Browser& b = r->browsers[0];
  EXPECT_EQ(b.id, "x");
  EXPECT_EQ(b.name, "");
  // An absent key leaves its field at the default: false, empty text, 0, an empty list, or no
  // Linux record.
  EXPECT_FALSE(b.chromiumVersion);
  ASSERT_TRUE(b.windows.has_value());
  EXPECT_EQ(b.windows->roots, Strings{"R"});
  EXPECT_FALSE(b.linux_.has_value());
  // A null section ("wendle") is treated like a missing one.
  EXPECT_TRUE(r->wendle.originScheme.empty());
  EXPECT_EQ(r->rank.tiers.chrome, 7);
  EXPECT_EQ(r->rank.tiers.tolvar, 0);
  EXPECT_TRUE(r->protectedOrigins.domains.empty());
}

TEST(CatalogTest, BuiltinPatternsCompile) {
  const base::Result<Tables>& t = LoadTables();
  ASSERT_TRUE(t.ok()) << t.error();
  EXPECT_EQ(t->knownBrowsers.size(), 19u);
  int major = 0;
  // The pattern's first group captures the major version, so this user-agent text yields 124.
  EXPECT_TRUE(re2::RE2::PartialMatch("Mozilla/5.0 HeadlessChrome/124.0.0.0 Safari", *t->chromeMajor, &major));
  EXPECT_EQ(major, 124);
  EXPECT_TRUE(re2::RE2::FullMatch("QUENBY-Chrome-5710", *t->tolvarProfile));
  // A profile name that starts with "-" is refused.
  EXPECT_FALSE(re2::RE2::FullMatch("-bad", *t->profileName));
}

TEST(CatalogTest, BuiltinTablesCarryTheStartUpSettings) {
  const base::Result<Tables>& t = LoadTables();
  ASSERT_TRUE(t.ok()) << t.error();
  std::string name, version;
  // The product pattern captures a name and a version, here "HeadlessChrome" and "124.0.1"; the
  // trailing text lies outside the match.
  EXPECT_TRUE(re2::RE2::PartialMatch("HeadlessChrome/124.0.1 extra", *t->product, &name, &version));
  EXPECT_EQ(name, "HeadlessChrome");
  EXPECT_EQ(version, "124.0.1");
  // Text with no product name before the slash does not match.
  EXPECT_FALSE(re2::RE2::PartialMatch("/124", *t->product));
  EXPECT_EQ(t->defaultPorts, (std::map<std::string, std::string>{{"http", "80"}, {"https", "443"}}));

  struct VersionCase {
    const char* text;
    bool dir;   // a version folder name
    bool last;  // a leading four-part version
  };
  const VersionCase versions[] = {
      {"124.0.6367.91", true, true}, {"1.10", true, false},       {"124", false, false},
      {"1.2.", false, false},        {"v1.2", false, false},      {"1.2.3.4.5", true, true},
      {"1.2.3.4-beta", false, true}, {"124.0.6367", true, false},
  };
  for (const VersionCase& vc : versions) {
    EXPECT_EQ(re2::RE2::FullMatch(vc.text, *t->versionDir), vc.dir) << vc.text;
    EXPECT_EQ(re2::RE2::PartialMatch(vc.text, *t->lastVersion), vc.last) << vc.text;
  }

  EXPECT_EQ(t->activePortFile, "DevToolsActivePort");
  EXPECT_EQ(t->switches.size(), 4u);
  EXPECT_EQ(t->switches.front(), "--disable-background-timer-throttling");
  EXPECT_EQ(t->disabledFeatures.size(), 9u);
  EXPECT_EQ(t->disabledFeatures.back(), "AllowDevtoolsConnectedDiscard");
  EXPECT_EQ(t->disableFeaturesFlag, "--disable-features=");
  EXPECT_EQ(t->sitePattern, Builtin().wendle.sitePattern);
  EXPECT_EQ(t->tiers.wendleOpen, 1);
  EXPECT_EQ(t->tiers.tolvar, 6);
  EXPECT_EQ(t->chromeId, "chrome");
  EXPECT_EQ(t->tolvar.defaultName, "quenby-chrome");
  EXPECT_EQ(t->debugBlocked, (std::vector<std::string>{"Claude", "1Password"}));
  EXPECT_EQ(t->minChromiumMajor, 116);
  EXPECT_EQ(t->probePorts, (std::vector<std::uint16_t>{9222, 9223, 9224, 9225, 9226, 9227, 9228, 9229}));

  // The copies are the tables' own.
  std::vector<std::string> mine = t->switches;
  mine.push_back("--extra");
  EXPECT_EQ(Builtin().wendle.switches.size(), 4u);
}

TEST(CatalogTest, TablesRefuseAProbePortOutOfRange) {
  for (const char* doc :
       {R"({"schema":1,"discovery":{"probePorts":[9222,0]}})", R"({"schema":1,"discovery":{"probePorts":[65536]}})"}) {
    // Parse accepts any whole number as a probe port; only BuildTables refuses them. 0 and 65536
    // lie just past each end of the range a port can take.
    base::Result<Catalog> c = Parse(doc);
    ASSERT_TRUE(c.ok()) << c.error();
    base::Result<Tables> t = BuildTables(*c);
    ASSERT_FALSE(t.ok()) << doc;
    EXPECT_THAT(t.error().Text(), HasSubstr("probe port"));
  }
}

TEST(CatalogTest, TablesRefuseAPatternThatDoesNotCompile) {
  // Patterns are compiled only when the tables are built, so the unclosed group passes Parse, and
  // the error names the setting that failed.
  base::Result<Catalog> c = Parse(R"({"schema":1,"discovery":{"chromeMajorPattern":"(unclosed"}})");
  ASSERT_TRUE(c.ok()) << c.error();
  base::Result<Tables> t = BuildTables(*c);
  ASSERT_FALSE(t.ok());
  EXPECT_THAT(t.error().Text(), HasSubstr("chromeMajorPattern"));
}

TEST(CatalogTest, WendleLabels) {
  const Wendle& w = Builtin().wendle;
  // The service label is taken from the catalogue's last excluded label rather than written out
  // here.
  const std::string service = w.excludedLabels.back();
  struct Case {
    std::string label;
    bool want;
  };
  // Excluded labels, the empty label and any label beginning "vault-" are refused. Near misses
  // such as "vaults", "my-vault" and "getting" are accepted, and "Vault" shows that the comparison
  // is case-sensitive.
  const Case cases[] = {
      {"", false},        {"vault", false},   {"vault-preview", false}, {"get", false}, {"echo", false},
      {service, false},   {"vault-x", false}, {"vault-", false},        {"app", true},  {"vaults", true},
      {"my-vault", true}, {"Vault", true},    {"getting", true},
  };
  for (const Case& tc : cases) EXPECT_EQ(w.IsWendleLabel(tc.label), tc.want) << tc.label;
}

}  // namespace
}  // namespace zelk::catalog
