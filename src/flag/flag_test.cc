/*
 * Checks the flag parser against cases recorded from Go's flag package, then against hand-built
 * sets for list flags, boolean callbacks, WasSet, usage callbacks and error causes. The golden
 * test reads one JSON object per line of a data file and builds a fresh set with the same eight
 * flags for each case. It parses the case's args and compares the error text, help status,
 * remaining words and captured output. Only when parsing succeeded does it also compare every
 * bound variable.
 */
#include "flag/flag.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "json/parse.h"
#include "json/writer.h"
#include "zelk_paths.h"

namespace zelk::flag {
namespace {

using ::testing::ElementsAre;

// A boolean flag of its own kind that refuses "maybe".
class OnOff : public Value {
 public:
  // Only these four words are accepted; any other text, such as "maybe", returns an error and
  // leaves `on` unchanged.
  base::Error Set(std::string_view text) override {
    if (text == "true" || text == "on") {
      on = true;
    } else if (text == "false" || text == "off") {
      on = false;
    } else {
      return base::Error::New("want on or off");
    }
    return {};
  }
  std::string String() const override { return on ? "true" : "false"; }
  // Reporting a boolean kind makes the set treat "-switch" alone as a use with "true" and never
  // take the next word as its value.
  bool IsBoolFlag() const override { return true; }
  bool on = false;
};

// Expects every item of the JSON array to be a string.
std::vector<std::string> Texts(const json::Value& array) {
  std::vector<std::string> out;
  for (const auto& item : array.Items()) out.push_back(item.GetString());
  return out;
}

// Every line of the data file holds arguments and what Go's flag package
// made of them with the same flags defined (see tools/golden/flag).
TEST(FlagSetTest, MatchesGoFlagPackage) {
  std::ifstream in(ZELK_SOURCE_DIR "/src/flag/testdata/parse.jsonl");
  ASSERT_TRUE(in.good());
  std::string line;
  int cases = 0;
  while (std::getline(in, line)) {
    auto want = json::ParseValue(line);
    ASSERT_TRUE(want.ok()) << want.error();
    std::vector<std::string> args = Texts(*want->Find("args"));
    SCOPED_TRACE(json::Encode(*want->Find("args")));
    ++cases;

    std::string output;
    // Without a usage callback, the default usage text ("Usage of test:" and Defaults()) also
    // lands in `output`, so the golden output covers it.
    FlagSet fs("test", Settings{.output = [&](std::string_view s) { output += s; }});
    bool v = false, asJson = false;
    std::string name;
    std::int64_t n = 0;
    std::chrono::nanoseconds wait{};
    std::vector<std::string> mounts, checks;
    OnOff sw;
    fs.BoolVar(&v, "v", false, "verbose");
    // The two-line usage and the back-quoted `label` below exercise the usage layout that the
    // golden output records.
    fs.BoolVar(&asJson, "json", false, "print JSON\nover two lines");
    fs.StringVar(&name, "name", "zelk", "the `label` to show");
    fs.IntVar(&n, "n", 0, "how many");
    fs.DurationVar(&wait, "wait", std::chrono::milliseconds(1500), "how long to wait");
    fs.StringListVar(&mounts, "mount", "a folder to share (repeatable)");
    fs.Func("check", "a value that must not be bad", [&](std::string_view s) {
      if (s == "bad") return base::Error::New("bad is refused");
      checks.emplace_back(s);
      return base::Error();
    });
    fs.Var(&sw, "switch", "on or off");

    base::Error err = fs.Parse(args);
    EXPECT_EQ(err.Text(), want->Find("err")->GetString());
    EXPECT_EQ(base::Is(err, ErrHelp), want->Find("help")->GetBool());
    EXPECT_EQ(fs.Args(), Texts(*want->Find("rest")));
    EXPECT_EQ(output, want->Find("output")->GetString());
    // Go stores a clamped or zero value when an int or a duration fails to
    // parse; ours keeps the old one. Either way the command stops there.
    if (err) continue;
    EXPECT_EQ(v, want->Find("v")->GetBool());
    EXPECT_EQ(asJson, want->Find("json")->GetBool());
    EXPECT_EQ(name, want->Find("name")->GetString());
    EXPECT_EQ(n, want->Find("n")->Int64());
    EXPECT_EQ(wait.count(), want->Find("wait")->Int64());
    EXPECT_EQ(mounts, Texts(*want->Find("mount")));
    EXPECT_EQ(checks, Texts(*want->Find("check")));
    EXPECT_EQ(sw.on, want->Find("switch")->GetBool());
  }
  // Guards against an empty or truncated data file passing with no cases checked.
  EXPECT_GT(cases, 40);
}

TEST(FlagSetTest, CommaListsBoolCallbacksAndWhatWasSet) {
  FlagSet fs("browsers");
  std::vector<std::string> allow;
  std::vector<std::string> seen;
  bool quiet = true;
  fs.CommaListVar(&allow, "allow", "rules");
  fs.BoolFunc("cdp-port", "", [&](std::string_view s) {
    seen.emplace_back(s);
    return base::Error();
  });
  fs.BoolVar(&quiet, "quiet", true, "");
  ASSERT_FALSE(fs.Parse({"--allow", "10.0.0.0/8, ,::1", "--cdp-port", "9222", "-allow=a,"}));
  EXPECT_THAT(allow, ElementsAre("10.0.0.0/8", "::1"));
  EXPECT_THAT(fs.Args(), ElementsAre("9222", "-allow=a,"));
  EXPECT_THAT(seen, ElementsAre("true"));
  EXPECT_TRUE(fs.WasSet("allow"));
  EXPECT_TRUE(fs.WasSet("cdp-port"));
  // quiet kept its default true, but it was never given, so WasSet reports false.
  EXPECT_FALSE(fs.WasSet("quiet"));
  EXPECT_EQ(fs.Lookup("allow")->value->String(), "10.0.0.0/8,::1");
  EXPECT_EQ(fs.Lookup("nope"), nullptr);
  // Defaults differing from the kind's zero value are shown; true for a bool.
  EXPECT_EQ(fs.Defaults(), "  -allow value\n    \trules\n  -cdp-port\n    \t\n  -quiet\n    \t (default true)\n");
}

TEST(FlagSetTest, UsageCallbackRunsOnErrorsAndHelpRequests) {
  int usages = 0;
  std::string output;
  // The callback replaces the default usage text, so a help request writes nothing to output, and
  // an error writes only its message line.
  FlagSet fs("tray", Settings{.output = [&](std::string_view s) { output += s; }, .usage = [&] { ++usages; }});
  bool q = false;
  fs.BoolVar(&q, "q", false, "pids only");
  EXPECT_TRUE(base::Is(fs.Parse({"--help"}), ErrHelp));
  EXPECT_EQ(usages, 1);
  EXPECT_EQ(output, "");
  EXPECT_EQ(fs.Parse({"-x"}).Text(), "flag provided but not defined: -x");
  EXPECT_EQ(usages, 2);
  EXPECT_EQ(output, "flag provided but not defined: -x\n");

  // A help flag the command defines itself is an ordinary flag.
  FlagSet own("own");
  bool help = false;
  own.BoolVar(&help, "help", false, "");
  // Because "help" is defined here, "-help" sets it instead of returning ErrHelp.
  EXPECT_FALSE(own.Parse({"-help"}));
  EXPECT_TRUE(help);
}

TEST(FlagSetTest, InvalidValueErrorsKeepTheirCause) {
  FlagSet fs("x");
  std::int64_t n = 0;
  fs.IntVar(&n, "n", 0, "");
  // Twenty digits exceed the int64 maximum of about 9.2e18, so the cause is ErrRange rather than
  // ErrParse.
  auto err = fs.Parse({"-n", "99999999999999999999"});
  EXPECT_EQ(err.Text(), "invalid value \"99999999999999999999\" for flag -n: value out of range");
  EXPECT_TRUE(base::Is(err, ErrRange));
  // The quoted value escapes both the byte that is not valid UTF-8 and the tab.
  err = fs.Parse({"-n", "\xff\t"});
  EXPECT_EQ(err.Text(), "invalid value \"\\xff\\t\" for flag -n: parse error");
  EXPECT_TRUE(base::Is(err, ErrParse));

  // A boolean-style callback that refuses its implied "true".
  const base::Error refused = base::Error::New("not now");
  // The callback receives "true" when the flag stands alone and is refused. Given "=no", it
  // receives "no" unchecked by ParseBool and accepts it.
  fs.BoolFunc("later", "", [&](std::string_view v) { return v == "true" ? refused : base::Error(); });
  err = fs.Parse({"-later"});
  EXPECT_EQ(err.Text(), "invalid boolean flag later: not now");
  EXPECT_TRUE(base::Is(err, refused));
  EXPECT_FALSE(fs.Parse({"-later=no"}));
}

}  // namespace
}  // namespace zelk::flag
