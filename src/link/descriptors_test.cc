#include "link/descriptors.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "testkit/no_descriptors.h"

namespace zelk::link {
namespace {

TEST(DescriptorShare, TakesWholeCountsOrNothing) {
  ASSERT_EQ(DescriptorsTaken(), 0u);
  auto share = DescriptorShare::New();
  const std::size_t most = LinkDescriptorShare();
  auto all = share->Take(most - 2);
  ASSERT_TRUE(all.ok()) << all.error();
  auto three = share->Take(3);
  ASSERT_FALSE(three.ok());
  EXPECT_TRUE(base::Is(three.error(), ErrNoDescriptors));
  EXPECT_EQ(three.error().Text(), "too many open files");
  EXPECT_EQ(share->Taken(), most - 2);  // a refusal takes nothing
  EXPECT_EQ(DescriptorsTaken(), most - 2);
  auto two = share->Take(2);
  ASSERT_TRUE(two.ok());
  EXPECT_FALSE(share->Take(1).ok());
  EXPECT_FALSE(DescriptorShare::New()->Take(most + 1).ok());

  DescriptorSlots moved = std::move(*two);
  EXPECT_EQ(share->Taken(), most);
  moved = DescriptorSlots();  // gives the two back
  EXPECT_EQ(share->Taken(), most - 2);
  // Slots outlive the share's other owners.
  share.reset();
  EXPECT_EQ(DescriptorsTaken(), most - 2);
  all->reset();
  EXPECT_EQ(DescriptorsTaken(), 0u);
}

// Each share is bounded by itself, and all of them by the pool, which
// leaves the program its reserve however low the limit is.
TEST(DescriptorShare, SharesTogetherLeaveTheReserve) {
  testkit::DescriptorLimit limit;
  for (rlim_t cur : {rlim_t{200}, rlim_t{300}, rlim_t{1000}}) {
    SCOPED_TRACE(cur);
    ASSERT_TRUE(limit.Set(cur));
    EXPECT_GE(DescriptorReserve(), kDescriptorReserve);
    EXPECT_EQ(DescriptorPool() + DescriptorReserve(), std::max<std::size_t>(cur, DescriptorReserve()));
    std::vector<DescriptorSlots> held;
    std::size_t shares = 0;
    for (; shares < 10; ++shares) {
      auto share = DescriptorShare::New();
      std::size_t got = 0;
      for (auto s = share->Take(); s.ok(); s = share->Take()) {
        held.push_back(std::move(*s));
        ++got;
      }
      EXPECT_LE(got, LinkDescriptorShare());
      if (got == 0) break;
    }
    EXPECT_EQ(DescriptorsTaken(), DescriptorPool());
    if (DescriptorPool() >= kLinkShares) EXPECT_GE(shares, kLinkShares);
    EXPECT_GE(cur - DescriptorsTaken(), std::min<std::size_t>(cur, kDescriptorReserve));
  }
}

}  // namespace
}  // namespace zelk::link
