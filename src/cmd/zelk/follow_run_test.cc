#include "cmd/zelk/follow_run.h"

#include <gtest/gtest.h>

#include <string_view>

#include "cmd/zelk/follow.h"
#include "cmd/zelk/usage.h"

namespace zelk::cmd {
namespace {

using namespace std::chrono_literals;

TEST(FollowBackoffTest, GrowsToThirtySecondsAndStartsAgainAfterALink) {
  FollowBackoff b;
  std::vector<std::chrono::nanoseconds> bases;
  std::vector<std::int64_t> attempts;
  for (int i = 0; i < 7; ++i) {
    bases.push_back(b.Next(false));
    attempts.push_back(b.attempt);
    b.Grow(false);
  }
  EXPECT_EQ(bases, (std::vector<std::chrono::nanoseconds>{1s, 2s, 4s, 8s, 16s, 30s, 30s}));
  EXPECT_EQ(attempts, (std::vector<std::int64_t>{1, 2, 3, 4, 5, 6, 7}));
  // A link had been up: about a second, attempt 1, and no doubling after it.
  EXPECT_EQ(b.Next(true), 1s);
  EXPECT_EQ(b.attempt, 1);
  b.Grow(true);
  EXPECT_EQ(b.Next(false), 1s);
  EXPECT_EQ(b.attempt, 2);
  b.Grow(false);
  EXPECT_EQ(b.Next(false), 2s);
}

// Every linking command closes its usage with the same debugging-ports
// section, so that what one says of them the others say too.
TEST(FollowUsageTest, EndsWithTheSharedDebuggingPortsSection) {
  std::string_view usage = FollowUsage();
  EXPECT_TRUE(usage.ends_with(std::string("\n\n") + DebugPortsUsage())) << usage;
  EXPECT_EQ(usage.find("Debugging ports:"), usage.rfind("Debugging ports:"));
}

}  // namespace
}  // namespace zelk::cmd
