/*
 * Checks the version helpers against tables of texts: what Normalize trims, which texts
 * IsReleaseVersion accepts, and IsNewer's group-by-group order, including zero padding, unreadable
 * groups counting 0 and the largest 64-bit group.
 */
#include "update/version.h"

#include <gtest/gtest.h>

namespace zelk::update {
namespace {

TEST(VersionTest, Normalize) {
  EXPECT_EQ(Normalize("  v1.62.0\n"), "1.62.0");
  EXPECT_EQ(Normalize("vv1"), "v1");  // one "v" only
  EXPECT_EQ(Normalize(""), "");
}

TEST(VersionTest, IsReleaseVersion) {
  struct Case {
    const char* v;
    bool release;
  } cases[] = {
      {"1.61.5", true}, {"v2", true},       {" v1.62.0 ", true},    {"dev", false},
      {"", false},      {"v", false},       {"1..2", false},        {"1.2.", false},
      {".1", false},    {"1.2-rc1", false}, {"1.62.0-beta", false}, {"1.2 .3", false},
  };
  // Streaming c.v names the failing text in the message.
  for (const auto& c : cases) EXPECT_EQ(IsReleaseVersion(c.v), c.release) << c.v;
}

TEST(VersionTest, IsNewer) {
  struct Case {
    const char* candidate;
    const char* current;
    bool newer;
  } cases[] = {
      {"1.62.0", "1.61.9", true}, {"1.61.9", "1.62.0", false},
      {"1.2", "1.2.0", false},    {"1.2.0", "1.2", false},
      {"1.2.1", "1.2", true},     {"v0.10.1", "0.6.0", true},
      {"1.2.x", "1.2.0", false},  {"2", "1.99.99", true},
      {"1.0.0", "dev", true},     {"18446744073709551615", "1", true},
      {"0.6.0", "0.5.9", true},   {"v0.10", " 0.9.9 ", true},
      {"0.6.0", "0.6.0", false},  {"0.6.x", "0.6.0", false},
      {"0.6", "0.6.0", false},
  };
  // "18446744073709551615" is the largest uint64, so it still parses and beats 1. "1.2.x" reads as
  // 1.2.0 and is not newer than 1.2.0, and "dev" reads as 0.
  for (const auto& c : cases) EXPECT_EQ(IsNewer(c.candidate, c.current), c.newer) << c.candidate << " vs " << c.current;
}

}  // namespace
}  // namespace zelk::update
