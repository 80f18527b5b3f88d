#include "base/random.h"

#include <set>

#include <gtest/gtest.h>

namespace zelk::base {
namespace {

TEST(RandomTest, BytesDifferAndFillLargeRequests) {
  Result<std::string> a = RandomBytes(32);
  Result<std::string> b = RandomBytes(32);
  ASSERT_TRUE(a.ok()) << a.error();
  ASSERT_TRUE(b.ok()) << b.error();
  EXPECT_EQ(a->size(), 32u);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(RandomBytes(0).value_or("x"), "");

  // Larger than one getrandom call may return at once.
  Result<std::string> big = RandomBytes(1 << 20);
  ASSERT_TRUE(big.ok());
  ASSERT_EQ(big->size(), size_t{1} << 20);
  std::set<char> seen(big->begin(), big->end());
  EXPECT_EQ(seen.size(), 256u);
  // No long run of zeros left unfilled at the end.
  EXPECT_NE(big->substr(big->size() - 64), std::string(64, '\0'));
}

}  // namespace
}  // namespace zelk::base
