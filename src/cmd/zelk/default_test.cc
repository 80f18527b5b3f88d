#include "cmd/zelk/default.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

#include "cmd/zelk/run.h"

namespace zelk::cmd {
namespace {

using Words = std::vector<std::string>;

// The dispatcher's start-up work migrates browser profiles in the user's
// home folder for the default run: confined discovery leaves the test
// machine's folders alone.
const bool kConfined = (::setenv("ZELK_DISCOVERY", "none", 1), true);

TEST(DefaultBrowserArgsTest, TakesOutOnlyZelksOwnFlag) {
  struct Case {
    Words args;
    Words rest;
    bool on;
  } cases[] = {
      {{"--default-browser", "--yes"}, {"--yes"}, true},
      {{"-default-browser=1", "--name", "x"}, {"--name", "x"}, true},
      {{"--default-browser=true", "-default-browser=False"}, {}, false},
      {{"--name", "--default-browser"}, {"--name"}, true},
      // A runner's words are its own, up to the "--" that closes them.
      {{"--runner", "printf", "--default-browser"}, {"--runner", "printf", "--default-browser"}, false},
      {{"-shell", "sh", "--default-browser", "--", "--yes"},
       {"-shell", "sh", "--default-browser", "--", "--yes"},
       false},
      {{"--runner", "bash", "-c", "--", "--default-browser"}, {"--runner", "bash", "-c", "--"}, true},
      {{"--eval", "python3", "--", "--runner", "sh", "--", "--default-browser=t"},
       {"--eval", "python3", "--", "--runner", "sh", "--"},
       true},
      // A runner written with "=" is an error for the parser, not an argv.
      {{"--runner=bash", "--default-browser"}, {"--runner=bash"}, true},
      // After a lone "--" nothing is a flag.
      {{"--yes", "--", "--default-browser"}, {"--yes", "--", "--default-browser"}, false},
      {{"---default-browser", "--default-browserx"}, {"---default-browser", "--default-browserx"}, false},
      // A value that is no boolean: nothing is taken, the parser says why.
      {{"--default-browser", "--default-browser=maybe"}, {}, false},
  };
  for (const Case& c : cases) {
    DefaultBrowserSplit got = DefaultBrowserArgs(c.args);
    EXPECT_EQ(got.rest, c.rest) << ::testing::PrintToString(c.args);
    EXPECT_EQ(got.on, c.on) << ::testing::PrintToString(c.args);
  }
}

TEST(DefaultBrowserArgsTest, TheDefaultRunReportsWhatItDoesNotTake) {
  struct Case {
    Words args;
    int code;
    std::string err;  // the start of standard error
  } cases[] = {
      {{"--default-browser=maybe"},
       2,
       "zelk: invalid boolean value \"maybe\" for -default-browser: parse error\n\nusage: zelk [flags]"},
      {{"--runner", "printf", "--default-browser", "--", "--bogus"},
       2,
       "zelk: flag provided but not defined: -bogus\n\nusage: zelk [flags]"},
      // Taken out, it makes the run zelk open, whose parser reports the rest.
      {{"--runner", "bash", "-c", "--", "--default-browser", "--bogus"},
       2,
       "zelk open: flag provided but not defined: -bogus\n\nusage: zelk open [flags]"},
      {{"--default-browser=0", "--kernel-port", "0"}, 2, "zelk: --kernel-port must be 1-65535\n"},
  };
  for (const Case& c : cases) {
    std::ostringstream out, err;
    int code = cmd::Run(c.args, -1, -1, out, err);
    EXPECT_EQ(code, c.code) << ::testing::PrintToString(c.args) << "\n" << err.str();
    EXPECT_EQ(err.str().rfind(c.err, 0), 0u) << ::testing::PrintToString(c.args) << "\n" << err.str();
  }
}

}  // namespace
}  // namespace zelk::cmd
