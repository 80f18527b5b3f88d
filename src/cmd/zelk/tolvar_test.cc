/*
 * Table-driven checks of the older-edition helpers: which argument counts as an older flag, how
 * suggested command lines are quoted and masked, that registered older flags never take a value,
 * and how --mount values are sorted into older and current forms. It also covers the shared
 * repeatable and hosts-file flag types, startup's jitter bounds and its notice buffer.
 */
#include "cmd/zelk/tolvar.h"

#include <gtest/gtest.h>

#include <sstream>

#include "cmd/zelk/flags.h"
#include "cmd/zelk/startup.h"
#include "testkit/temp_dir.h"

namespace zelk::cmd {
namespace {

TEST(TolvarTest, FlagIn) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{"foo", "--electron"}, "--electron"},
      {{"--cdp-port=9222", "-v"}, "--cdp-port"},
      {{"-v=1"}, ""},  // only double-dash flags take "=" forms
      {{"--electronic"}, ""},
      {{"foo", "--", "--electron"}, ""},
      {{"--join=https://t.example/join/x"}, "--join"},
      {{}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(TolvarFlagIn(c.args), c.want) << ::testing::PrintToString(c.args);
}

TEST(TolvarTest, CommandAndQuoting) {
  struct Case {
    std::string arg, want;
  } quotes[] = {
      {"it's", "'it''s'"}, {"", "''"},     {"--%x", "'--%x'"}, {"C:\\work", "C:\\work"},
      {"~x", "'~x'"},      {"a~b", "a~b"}, {"a b", "'a b'"},
  };
  // "C:\\work" stays bare because backslash and colon are in the safe set; "--%x" matches that set
  // but is quoted anyway.
  for (const auto& c : quotes) EXPECT_EQ(ShellQuote(c.arg), c.want) << c.arg;

  EXPECT_EQ(TolvarCommand({}), "npx zelky@tolvar");
  EXPECT_EQ(TolvarCommand({"https://t.example/join/abc", "--join=https://t.example/join/abc", "follow"}),
            "npx zelky@tolvar <join-url> --join=<join-url> follow");
  // This "=" ends a name that itself holds "/join/", so the whole word is masked, not just the
  // value.
  EXPECT_EQ(TolvarCommand({"--x/join/=y"}), "npx zelky@tolvar <join-url>");
  EXPECT_EQ(TolvarCommand({"--lead", "a b"}), "npx zelky@tolvar --lead 'a b'");
}

TEST(TolvarTest, RegisteredFlagsNeverTakeAValue) {
  flag::FlagSet fs("zelk");
  auto seen = std::make_shared<std::string>();
  RegisterTolvar(fs, seen);
  // Since --cdp-port is boolean, "9222" is the first positional word and parsing stops there,
  // leaving "--kill" unparsed and unrecorded.
  ASSERT_FALSE(fs.Parse({"--cdp-port", "9222", "--kill"}));
  EXPECT_EQ(*seen, "--cdp-port");
  EXPECT_EQ(fs.Args(), (std::vector<std::string>{"9222", "--kill"}));

  flag::FlagSet again("zelk");
  auto first = std::make_shared<std::string>();
  RegisterTolvar(again, first);
  // A fresh string for a fresh FlagSet; the "-v" after "--kill=yes" does not replace the first
  // record.
  ASSERT_FALSE(again.Parse({"--kill=yes", "-v"})) << "any value is accepted";
  EXPECT_EQ(*first, "--kill");
}

TEST(TolvarTest, MountForms) {
  testkit::TempDir tmp;
  std::string folderWithColon = tmp.path() + "/a:/b";
  // Read on its own, this path looks like <os-path>:<vfs-path> with "/b" as the vfs path; only the
  // folder check keeps it in current form.
  ASSERT_EQ(::system(("mkdir -p '" + folderWithColon + "'").c_str()), 0);
  struct Case {
    std::string value;
    bool older;
    std::string suggestion;
  } cases[] = {
      {"C:/data:/work", true, "C:/data:work"},
      {"C:/data", false, ""},
      {"/srv:/", true, "/srv"},
      {"D:/x:/y/:ro", true, "D:/x:y:ro"},
      {"C:/data:docs", false, ""},
      {"/srv/data:/a/b/..", true, "/srv/data"},
      {"/srv/data", false, ""},
      {"/srv/data:docs:ro", false, ""},
      {folderWithColon, false, ""},  // an existing folder whose name holds ":/"
  };
  for (const auto& c : cases) {
    auto [suggestion, older] = TolvarMount(c.value);
    EXPECT_EQ(older, c.older) << c.value;
    // For current-form values TolvarMount hands back the input, so only older-form suggestions are
    // compared.
    if (c.older) {
      EXPECT_EQ(suggestion, c.suggestion) << c.value;
    }
  }
  std::ostringstream err;
  // "/ok" has no colon. "/x:/y" is also in the older form but is never reported, because the first
  // hit returns.
  EXPECT_EQ(CheckMounts({"/ok", "/srv:/it's", "/x:/y"}, "zelk attach", err), 2);
  EXPECT_EQ(err.str(),
            "zelk attach: --mount /srv:/it's is ZELK tolvar's form, <os-path>:<vfs-path>. This is the new ZELK "
            "(wendle): use --mount <path>[:<name>][:ro], such as --mount '/srv:it''s', then mount the folder in "
            "wendle.\n");
  std::ostringstream none;
  EXPECT_EQ(CheckMounts({"/ok", "/srv:docs"}, "zelk", none), -1);
  EXPECT_EQ(none.str(), "");
}

TEST(SharedFlagsTest, RepeatableValuesAndHostsFile) {
  flag::FlagSet fs("attach");
  StringList mounts;
  Multi origins;
  HostsFlag hosts;
  fs.Var(&mounts, "mount", "");
  fs.Var(&origins, "origin", "");
  fs.Var(&hosts, "hosts", "");
  ASSERT_FALSE(fs.Parse({"--mount", "a,b", "--mount=c", "--origin", "https://x.example"}));
  EXPECT_EQ(mounts.values(), (std::vector<std::string>{"a,b", "c"})) << "no comma splitting";
  EXPECT_EQ(mounts.String(), "a,b,c");
  EXPECT_EQ(origins.values().size(), 1u);

  testkit::TempDir tmp;
  std::string good = tmp.path() + "/hosts";
  ASSERT_EQ(::system(("printf '10.0.0.1 box\\n' > " + good).c_str()), 0);
  ASSERT_FALSE(hosts.Set(good));
  EXPECT_EQ(hosts.String(), good);
  ASSERT_TRUE(hosts.hosts());
  auto bad = hosts.Set(tmp.path() + "/missing");
  ASSERT_TRUE(bad);
  // rfind at position 0 checks that the message starts with the prefix.
  EXPECT_EQ(bad.Text().rfind("hosts file: ", 0), 0u) << bad;
  EXPECT_EQ(hosts.String(), good) << "a failed load keeps the earlier file";
}

TEST(StartupTest, JitterStaysWithinAQuarter) {
  using std::chrono::nanoseconds;
  EXPECT_EQ(Jitter(nanoseconds(0)), nanoseconds(0));
  // Jitter is random, so the bounds of 750 to 1250 (a quarter either side of 1000) are sampled 200
  // times.
  for (int i = 0; i < 200; ++i) {
    auto j = Jitter(nanoseconds(1000));
    EXPECT_GE(j.count(), 750);
    EXPECT_LE(j.count(), 1250);
  }
  auto huge = Jitter(nanoseconds(INT64_MAX / 2));
  EXPECT_GT(huge.count(), 0) << "no overflow";
  AddNotice("zelk 2.0 is out\n");
  std::ostringstream out;
  FlushNotice(out);
  // An empty TakeNotice after the flush shows that FlushNotice consumes the buffered notice.
  EXPECT_EQ(out.str(), "zelk 2.0 is out\n");
  EXPECT_EQ(TakeNotice(), "");
}

}  // namespace
}  // namespace zelk::cmd
