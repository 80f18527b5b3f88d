#include "cmd/zelk/run.h"

#include <gtest/gtest.h>

#include <sstream>

namespace zelk::cmd {
namespace {

struct Outcome {
  int code;
  std::string out, err;
};

Outcome RunWords(std::vector<std::string> args) {
  std::ostringstream out, err;
  int code = Run(args, -1, -1, out, err);
  return {code, out.str(), err.str()};
}

TEST(RunTest, HelpVersionAndUnknown) {
  for (const char* w : {"--help", "-h", "help"}) {
    auto r = RunWords({w});
    EXPECT_EQ(r.code, 0) << w;
    EXPECT_EQ(r.out.rfind("zelk: ZELK's command line for wendle\n", 0), 0u) << w;
  }
  auto v = RunWords({"--version"});
  EXPECT_EQ(v.code, 0);
  EXPECT_EQ(v.out.rfind("zelk ", 0), 0u);
  auto u = RunWords({"frobnicate"});
  EXPECT_EQ(u.code, 2);
  EXPECT_EQ(u.err.rfind("zelk: unknown command \"frobnicate\"\n\n", 0), 0u);
  EXPECT_EQ(RunWords({"@"}).code, 2);
}

TEST(RunTest, AttachArgumentErrors) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string errPrefix;  // "" for none
    std::string out;        // prefix of stdout, "" for none
  } cases[] = {
      {{"attach"}, 2, "zelk attach: --cdp is required\n\nusage: zelk attach", ""},
      {{"attach", "--signal", "tcp"}, 2, "zelk attach: --signal must be cdp or stdio\n", ""},
      {{"attach", "--json", "--signal", "stdio"}, 2,
       "zelk attach: --json and --signal stdio don't go together: stdout carries the setup messages\n", ""},
      {{"attach", "--signal", "stdio", "--no-kernel", "--kernel-port", "0"}, 2,
       "zelk attach: --kernel-port must be 1-65535\n", ""},
      {{"attach", "--cdp", "9222", "--cdp", "9223"}, 2,
       "zelk attach: invalid value \"9223\" for flag -cdp: --cdp names one browser; use --cdp-extra for more", ""},
      {{"attach", "--signal", "stdio", "extra"}, 2, "zelk attach: unexpected argument \"extra\"", ""},
      {{"attach", "--bogus"}, 2, "zelk attach: flag provided but not defined: -bogus", ""},
      {{"attach", "--deny", "not-a-rule!"}, 2, "zelk attach: invalid value \"not-a-rule!\" for flag -deny", ""},
      {{"attach", "--signal", "stdio", "--origin", "https://a.example/app"}, 2,
       "zelk: signal: \"https://a.example/app\" is not an origin (scheme://host[:port])\n", ""},
      {{"attach", "--runner", "bash", "-c", "-h"}, 0, "", "usage: zelk attach --cdp <url> [flags]"},
      {{"attach", "-help"}, 0, "usage: zelk attach", ""},
  };
  for (const auto& c : cases) {
    auto r = RunWords(c.args);
    std::string label = ::testing::PrintToString(c.args);
    EXPECT_EQ(r.code, c.code) << label << "\n" << r.err;
    if (!c.errPrefix.empty()) {
      EXPECT_EQ(r.err.rfind(c.errPrefix, 0), 0u) << label << "\n" << r.err;
    }
    if (!c.out.empty()) {
      EXPECT_EQ(r.out.rfind(c.out, 0), 0u) << label;
    }
  }
}

}  // namespace
}  // namespace zelk::cmd
