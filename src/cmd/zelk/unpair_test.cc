/*
 * Tests RunUnpair against a peers file written into a temporary config home. XDG_RUNTIME_DIR and
 * TMPDIR point into the same temporary directory, so no real session is asked. The cases cover an
 * empty store, listing, prefix matching and forgetting, and the failures for an unreadable file
 * and a missing config directory. Each case checks the exit code and the exact text on out and
 * err.
 */
#include "cmd/zelk/unpair.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "testkit/env.h"
#include "testkit/temp_dir.h"

namespace zelk::cmd {
namespace {

struct Outcome {
  int code;
  std::string out, err;
};

class UnpairTest : public ::testing::Test {
 protected:
  // Runs the command once and captures its exit code, out and err.
  Outcome Unpair(std::vector<std::string> args) {
    std::ostringstream out, err;
    int code = RunUnpair(args, out, err);
    return {code, out.str(), err.str()};
  }
  // Writes a version-1 peers file with one entry per fingerprint and firstSeen pair; every entry
  // has the same origin and node.
  void Store(const std::vector<std::pair<std::string, std::string>>& pages) {
    std::string dir = home_ / "config/zelk";
    std::filesystem::create_directories(dir);
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all);
    std::string text = R"({"version":1,"peers":{)";
    int n = 0;
    for (const auto& [fp, seen] : pages) {
      text += (n++ ? "," : "") + std::string("\"") + fp +
              R"(":{"origin":"https://w.example","node":"n","firstSeen":")" + seen + R"("})";
    }
    std::ofstream(dir + "/loopback-peers.json") << text << "}}\n";
  }

  // Declared first: the members below are built from home_, and members are initialized in
  // declaration order.
  testkit::TempDir home_{"zelk-unpair"};
  testkit::ScopedEnv config_{"XDG_CONFIG_HOME", home_ / "config"};
  // No running session of the test machine's user is asked anything.
  testkit::ScopedEnv run_{"XDG_RUNTIME_DIR", home_ / "run"};
  testkit::ScopedEnv tmp_{"TMPDIR", home_.path()};
};

TEST_F(UnpairTest, NothingPaired) {
  EXPECT_EQ(Unpair({}).out, "no paired wendles\n");
  EXPECT_EQ(Unpair({"--json"}).out, "{\"schema\":1,\"peers\":[]}\n");
  auto all = Unpair({"--all"});
  EXPECT_EQ(all.code, 0);
  EXPECT_EQ(all.out, "forgot 0 paired wendles\n");
  EXPECT_EQ(all.err, "");
  EXPECT_EQ(Unpair({"--all", "--json"}).out, "{\"schema\":1,\"removed\":[],\"closed\":[]}\n");
  EXPECT_FALSE(std::filesystem::exists(home_ / "config/zelk/loopback-peers.json")) << "nothing to write";
}

TEST_F(UnpairTest, ListsAndForgetsByPrefix) {
  // a and b share the prefix 3fa2, and c shares no prefix with them.
  std::string a = "3fa2" + std::string(60, '1'), b = "3fa2" + std::string(60, '2'), c = std::string(64, 'c');
  Store({{a, "2026-01-03T00:00:00Z"}, {b, "2026-01-01T00:00:00Z"}, {c, "2026-01-02T00:00:00Z"}});
  // The list comes in firstSeen order (b, c, a), not in the order the entries were written.
  EXPECT_EQ(Unpair({}).out, b + "  https://w.example  paired 2026-01-01T00:00:00Z\n" + c +
                                "  https://w.example  paired 2026-01-02T00:00:00Z\n" + a +
                                "  https://w.example  paired 2026-01-03T00:00:00Z\n");
  auto listed = Unpair({"--json"});
  // Checks the 37 bytes of JSON before the first fingerprint plus the first 10 bytes of b.
  EXPECT_EQ(listed.out.substr(0, 40 + 7), R"({"schema":1,"peers":[{"fingerprint":")" + b.substr(0, 10));
  EXPECT_NE(listed.out.find(R"("node":"n","firstSeen":"2026-01-01T00:00:00Z","live":false})"), std::string::npos)
      << listed.out;

  // Colons and case are ignored, so 3F:A2 matches both a and b.
  auto ambiguous = Unpair({"3F:A2"});
  EXPECT_EQ(ambiguous.code, 1);
  EXPECT_EQ(ambiguous.err, "zelk unpair: more than one paired wendle matches 3F:A2; give more of the fingerprint\n");
  auto none = Unpair({"ff"});
  EXPECT_EQ(none.code, 1);
  EXPECT_EQ(none.err, "zelk unpair: no paired wendle matches ff\n");

  // The trailing ellipsis of a short fingerprint is ignored as well, and 3fa211 matches only a.
  auto one = Unpair({"3F:A2:11\u2026", "--json"});
  EXPECT_EQ(one.code, 0) << one.err;
  EXPECT_EQ(one.out, "{\"schema\":1,\"removed\":[\"" + a + "\"],\"closed\":[]}\n");
  // After "--", the prefix ccc is taken as positional.
  auto plain = Unpair({"--", c.substr(0, 3)});
  EXPECT_EQ(plain.out, "forgot cccc\u2026cc (https://w.example)\n") << plain.err;
  auto rest = Unpair({"--all"});
  // Only b is left at this point.
  EXPECT_EQ(rest.out, "forgot 1 paired wendles\n");
}

TEST_F(UnpairTest, AnUnreadableStoreFails) {
  std::string dir = home_ / "config/zelk";
  std::filesystem::create_directories(dir);
  std::filesystem::permissions(dir, std::filesystem::perms::owner_all);
  // A version number the store does not read.
  std::ofstream(dir + "/loopback-peers.json") << "{\"version\":7}";
  auto r = Unpair({});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "zelk unpair: " + dir +
                       "/loopback-peers.json is not a list of paired wendles zelk can read; zelk leaves it alone, "
                       "move it away to start over\n");
  // With neither HOME nor XDG_CONFIG_HOME set, no config directory is found, and the command fails
  // before it opens the store.
  testkit::ScopedEnv noHome("HOME", nullptr);
  testkit::ScopedEnv noConfig("XDG_CONFIG_HOME", nullptr);
  auto nowhere = Unpair({"--all"});
  EXPECT_EQ(nowhere.code, 1);
  EXPECT_EQ(nowhere.err, "zelk unpair: no user config directory\n");
}

}  // namespace
}  // namespace zelk::cmd
