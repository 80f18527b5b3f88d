/*
 * Checks that RaiseDescriptorLimit lifts a deliberately lowered soft descriptor limit, leaves the
 * hard limit alone, and returns the same value when called a second time.
 */
#include "cmd/zelk/limits.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

namespace zelk::cmd {
namespace {

rlimit Current() {
  rlimit lim{};
  EXPECT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
  return lim;
}

TEST(RaiseDescriptorLimitTest, SoftLimitReachesTheHardLimit) {
  const rlimit before = Current();
  rlimit low = before;
  // An unprivileged process may set its soft limit to any value up to the hard limit, so lowering
  // it to 64 needs no extra rights.
  low.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);

  auto raised = RaiseDescriptorLimit();
  ASSERT_TRUE(raised.ok()) << raised.error();
  const rlimit after = Current();
  EXPECT_EQ(after.rlim_cur, *raised);
  EXPECT_EQ(after.rlim_max, before.rlim_max);
  // With an unlimited hard limit the target is the kernel ceiling, so there is no fixed value to
  // compare against here.
  if (before.rlim_max != RLIM_INFINITY) {
    EXPECT_EQ(after.rlim_cur, before.rlim_max);
  }
  EXPECT_GT(after.rlim_cur, 64u);

  // Already there: nothing changes.
  auto again = RaiseDescriptorLimit();
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(*again, *raised);
  // Restores the limits the test started with.
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);
}

}  // namespace
}  // namespace zelk::cmd
