#include "link/descriptors.h"

#include <gtest/gtest.h>

namespace zelk::link {
namespace {

TEST(DescriptorSlots, TakeWholeCountsOrNothing) {
  ASSERT_EQ(DescriptorsTaken(), 0u);
  const std::size_t share = DescriptorShare();
  auto most = DescriptorSlots::Take(share - 2);
  ASSERT_TRUE(most.ok()) << most.error();
  auto three = DescriptorSlots::Take(3);
  ASSERT_FALSE(three.ok());
  EXPECT_TRUE(base::Is(three.error(), ErrNoDescriptors));
  EXPECT_EQ(three.error().Text(), "too many open files");
  EXPECT_EQ(DescriptorsTaken(), share - 2);  // a refusal takes nothing
  auto two = DescriptorSlots::Take(2);
  ASSERT_TRUE(two.ok());
  EXPECT_FALSE(DescriptorSlots::Take(1).ok());
  EXPECT_FALSE(DescriptorSlots::Take(share + 1).ok());

  DescriptorSlots moved = std::move(*two);
  EXPECT_EQ(DescriptorsTaken(), share);
  moved = DescriptorSlots();  // gives the two back
  EXPECT_EQ(DescriptorsTaken(), share - 2);
  most->reset();
  EXPECT_EQ(DescriptorsTaken(), 0u);
}

}  // namespace
}  // namespace zelk::link
