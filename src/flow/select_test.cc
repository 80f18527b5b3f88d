/*
 * Tests which ranked rows a default run uses. Small builders make the rows: endpoints, installed
 * browsers, the synthetic pair row and an older-edition row. The row-only checks run as table
 * cases that compare error texts. Tests that list folders use a fixture with a scratch home and
 * profiles folder, so Profiles, Fallback, WithPair and ResolveTolvar see only the folders each
 * test makes.
 */
#include "flow/select.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "browser/profile.h"
#include "browser/tolvar.h"
#include "browser/tolvar_launch.h"
#include "catalog/tables.h"

namespace zelk::flow {
namespace {

using browser::Entry;

// The Electron tier comes from the catalog tables rather than a literal, so these tests follow
// whatever value the tables hold.
std::int64_t Electron() { return catalog::LoadTables()->tiers.electron; }

// An endpoint row whose CDP address is fixed. Passing headless sets a HeadlessChrome product, and
// source tells a probed endpoint ("probe") from one given some other way, such as "flag". Demoted
// uses both of these.
Entry Endpoint(std::string id, std::int64_t tier = 2, bool headless = false, std::string source = "probe") {
  browser::Endpoint ep{.CDP = "http://127.0.0.1:9222", .Source = std::move(source)};
  if (headless) ep.Product = "HeadlessChrome/120.0";
  return Entry{.ID = std::move(id), .Kind = "endpoint", .Tier = tier, .Name = "ep", .endpoint = ep};
}

// An installed row with tier 3, or the catalog's Electron tier when the engine is "electron". The
// debug argument fills DebugSupport, which CanExtra checks.
Entry Installed(std::string id, std::string name, std::string engine = "chromium", std::string debug = "supported") {
  browser::Installed in{.ID = id, .Name = name, .Engine = engine, .DebugSupport = debug};
  return Entry{.ID = std::move(id),
               .Kind = "installed",
               .Tier = engine == "electron" ? Electron() : 3,
               .Name = std::move(name),
               .installed = in};
}

// The pair row gets no tier here; WithPair sets one, and the Fallback test below checks it.
Entry Pair() { return Entry{.ID = "default-browser", .Kind = "default-browser", .Name = "Default browser"}; }

// The kind "tolvar" and the tolvar member make IsTolvar true for this row, which keeps it out of
// the default pick.
Entry TolvarRow() {
  return Entry{.ID = "tolvar", .Kind = "tolvar", .Tier = 6, .Name = "old", .tolvar = browser::Tolvar{.Dir = "/x"}};
}

std::vector<std::string> IDs(const std::vector<Entry>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.ID);
  return out;
}

// Per the cases, an Electron app or a row whose debugging is disabled can go as an extra but not
// as host. The pair row must stand alone, and a row of an unknown kind is refused by name.
TEST(SelectTest, Check) {
  struct Case {
    std::string name;
    std::vector<Entry> rows;
    std::string want;  // "" for no error
  } cases[] = {
      {"empty", {}, "no browser to control: run `zelk open` to link wendle in your everyday browser"},
      {"pair alone", {Pair()}, ""},
      {"pair then other",
       {Pair(), Endpoint("cdp:a")},
       "your default browser links without cdp, so it can't go with other browsers"},
      {"pair not first",
       {Endpoint("cdp:a"), Pair()},
       "your default browser links without cdp, so it can't go with other browsers"},
      {"electron first",
       {Installed("electron:app", "Slacky", "electron"), Endpoint("cdp:a")},
       "Slacky is an Electron app and can't host wendle; select it with space as an extra browser"},
      {"electron second", {Endpoint("cdp:a"), Installed("electron:app", "Slacky", "electron")}, ""},
      {"blocked extra",
       {Endpoint("cdp:a"), Installed("edge", "Edge", "chromium", "disabled")},
       "Edge blocks remote debugging"},
      {"blocked host", {Installed("edge", "Edge", "chromium", "disabled")}, ""},
      {"not a browser", {Entry{.ID = "x", .Kind = "other"}}, "x is not a browser"},
  };
  for (const auto& c : cases) {
    base::Error err = Check(c.rows);
    // An empty expected text means Check returned no error.
    EXPECT_EQ(err ? err.Text() : "", c.want) << c.name;
  }
}

// The rows differ only in the case of their ids, so each lookup shows which rule matched: "chrome"
// matches the second row's id exactly, and "EDGE" matches only by folding case.
TEST(SelectTest, FindPrefersExactIDThenCaseInsensitive) {
  std::vector<Entry> rows{Installed("CHROME", "Big"), Installed("chrome", "Chrome"), Installed("edge", "Edge")};
  EXPECT_EQ(Find(rows, "chrome")->Name, "Chrome");
  EXPECT_EQ(Find(rows, "Chrome")->ID, "CHROME");  // id of the first row before the name of a later one
  EXPECT_EQ(Find(rows, "EDGE")->ID, "edge");
  EXPECT_FALSE(Find(rows, "safari"));
}

// The older-edition row comes first, so the empty-names case shows Default skipping it. "chrome"
// and "Chrome" pick the same row only once. "slacky" on its own still comes back in the list,
// together with the host error from Check.
TEST(SelectTest, Resolve) {
  std::vector<Entry> rows{TolvarRow(), Installed("chrome", "Chrome"), Endpoint("cdp:127.0.0.1:9333"),
                          Installed("electron:app", "Slacky", "electron")};
  struct Case {
    std::vector<std::string> names;
    std::vector<std::string> want;
    std::string err;
  } cases[] = {
      {{}, {"chrome"}, ""},  // the older edition's row is never the default
      {{"chrome", "Chrome"}, {"chrome"}, ""},
      {{"chrome", "slacky"}, {"chrome", "electron:app"}, ""},
      {{"slacky"},
       {"electron:app"},
       "Slacky is an Electron app and can't host wendle; select it with space as an extra browser"},
      {{"nope"}, {}, "no browser \"nope\"; see zelk browsers"},
      {{"tolvar"}, {}, "tolvar is ZELK tolvar's Chrome; only --profile tolvar uses it"},
  };
  for (const auto& c : cases) {
    Resolved r = Resolve(rows, c.names);
    EXPECT_EQ(IDs(r.rows), c.want) << c.names.size();
    EXPECT_EQ(r.err ? r.err.Text() : "", c.err);
  }
  // With only the older-edition row there is no default, so Resolve reports the no-browser error
  // instead of picking that row.
  EXPECT_EQ(Resolve({TolvarRow()}, {}).err.Text(),
            "no browser to control: run `zelk open` to link wendle in your everyday browser");
}

// h1 is a probed headless endpoint, and flag is headless but came by flag, so flag keeps its
// place.
TEST(SelectTest, DemotedMovesFoundHeadlessEndpointsAheadOfElectron) {
  std::vector<Entry> rows{Endpoint("h1", 2, true), Endpoint("flag", 2, true, "flag"), Endpoint("v", 2),
                          Installed("chrome", "Chrome"), Installed("electron:a", "A", "electron")};
  // h1 moves behind every visible row and stops just before the first Electron-tier row.
  EXPECT_EQ(IDs(Demoted(rows)), (std::vector<std::string>{"flag", "v", "chrome", "h1", "electron:a"}));
  rows.pop_back();
  // With no Electron row left, h1 goes to the end.
  EXPECT_EQ(IDs(Demoted(rows)), (std::vector<std::string>{"flag", "v", "chrome", "h1"}));
  std::vector<Entry> none{Endpoint("v", 2), Installed("chrome", "Chrome")};
  // When there is no probed headless endpoint, the order does not change.
  EXPECT_EQ(IDs(Demoted(none)), IDs(none));
}

class ProfilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The folder name holds the process id and the test name, so parallel runs and the two tests
    // here never share a folder.
    dir_ = std::filesystem::temp_directory_path() / ("flow-select-" + std::to_string(::getpid()) + "-" +
                                                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears anything a crashed earlier run left behind, so a test starts with no profiles.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    opts_.Home = dir_.string();
    opts_.ProfilesDir = (dir_ / "profiles").string();
    // An environment lookup that returns nothing keeps the developer's own variables out of the
    // folder lookups.
    opts_.Getenv = [](std::string_view) { return std::string(); };
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
  browser::Options opts_;
};

TEST_F(ProfilesTest, FallbackAndPairRow) {
  std::vector<Entry> rows{Installed("chrome", "Chrome"), Installed("electron:a", "A", "electron")};
  // Per these cases, no rows, an Electron app alone, or installed rows alone all mean fallback,
  // while any endpoint, which can be attached at once, does not.
  EXPECT_TRUE(Fallback({}, opts_));
  EXPECT_TRUE(Fallback({Installed("electron:a", "A", "electron")}, opts_));
  EXPECT_FALSE(Fallback({Endpoint("cdp:x")}, opts_));
  EXPECT_TRUE(Fallback(rows, opts_));
  // While Fallback holds, the pair row goes first with tier 0, so it becomes the default.
  auto paired = WithPair(rows, opts_);
  EXPECT_EQ(IDs(paired), (std::vector<std::string>{"default-browser", "chrome", "electron:a"}));
  EXPECT_EQ(paired[0].Tier, 0);

  // A profile of the program's own, with a stray file and a bad name beside it.
  auto profile = std::filesystem::path(*browser::ProfileDir(opts_, *rows[0].installed, ""));
  // Only the parent of the default profile folder is made, so "work" is the only profile folder
  // that exists. The hidden folder and the plain file beside it test what Profiles skips.
  std::filesystem::create_directories(profile.parent_path() / "work");
  std::filesystem::create_directories(profile.parent_path() / ".hidden");
  std::ofstream(profile.parent_path() / "file");
  EXPECT_EQ(Profiles(opts_, *rows[0].installed), std::vector<std::string>{"work"});
  // Once a profile of the program's own exists, Fallback turns false. The pair row then drops to
  // the Electron tier, behind chrome but ahead of the Electron app.
  EXPECT_FALSE(Fallback(rows, opts_));
  paired = WithPair(rows, opts_);
  EXPECT_EQ(IDs(paired), (std::vector<std::string>{"chrome", "default-browser", "electron:a"}));
  EXPECT_EQ(paired[1].Tier, Electron());
}

TEST_F(ProfilesTest, ResolveTolvar) {
  std::vector<Entry> rows{Installed("chrome", "Chrome"), Installed("edge", "Edge"), Endpoint("cdp:x")};
  // Before the older edition's profile folder exists, resolving it fails with errTolvarMissing.
  EXPECT_TRUE(base::Is(ResolveTolvar(0, rows, {}, opts_).err, browser::errTolvarMissing));

  auto t = browser::TolvarProfileFor(0, opts_);
  std::filesystem::create_directories(t.Dir);
  // "edge" names the browser that opens the profile, "Edge" repeats it and is dropped, and "cdp:x"
  // goes along as an extra.
  Resolved r = ResolveTolvar(0, rows, {"edge", "Edge", "cdp:x"}, opts_);
  ASSERT_FALSE(r.err) << r.err;
  // The profile's row takes the profile's label as its id, not the opener's id, and the opener
  // sits in its installed member.
  EXPECT_EQ(IDs(r.rows), (std::vector<std::string>{t.Label, "cdp:x"}));
  EXPECT_EQ(r.rows[0].installed->ID, "edge");
  // An endpoint cannot open the profile, so naming one first is refused with this text.
  EXPECT_EQ(ResolveTolvar(0, rows, {"cdp:x"}, opts_).err.Text(),
            "--browser cdp:x: with --profile tolvar, --browser names the installed Chromium browser that opens "
            "tolvar's profile");
  // Without a name the profile's own browser (else Chrome) opens it.
  r = ResolveTolvar(0, rows, {}, opts_);
  ASSERT_FALSE(r.err) << r.err;
  ASSERT_TRUE(r.rows[0].installed);
  // No name is given and this fresh folder has no browser of its own, so the catalog's Chrome id
  // opens it.
  EXPECT_EQ(r.rows[0].installed->ID, catalog::LoadTables()->chromeId);
}

// The secret text holds a home path and a loopback address, which must not leave the process for
// an older-edition row.
TEST(SelectTest, Reportable) {
  Entry tolvar = TolvarRow();
  base::Error secret = base::Error::New("launch /home/u/secret at http://127.0.0.1:9555");
  // For any other row, the error passes through unchanged.
  EXPECT_EQ(reportable(Installed("chrome", "Chrome"), secret), secret);
  // An unknown error on the older-edition row is replaced by one fixed text.
  EXPECT_EQ(reportable(tolvar, secret).Text(), "ZELK tolvar's profile: the launch or attach failed");
  // Known fixed errors come back bare, and the wrapping context ("set up", "probe /home/u") is
  // dropped with any path it held.
  EXPECT_EQ(reportable(tolvar, base::Wrap(ErrTolvarNoChrome, "set up")), ErrTolvarNoChrome);
  EXPECT_EQ(reportable(tolvar, base::Wrap(browser::errTolvarUnreachable, "probe /home/u")),
            browser::errTolvarUnreachable);
}

}  // namespace
}  // namespace zelk::flow
