#include "proc/owner.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>

namespace zelk::proc {
namespace {

TEST(EffectiveUidTest, NamesTheAccountOfALiveProcessOnly) {
  EXPECT_EQ(EffectiveUid(::getpid()), std::optional<uid_t>(::geteuid()));
  EXPECT_EQ(EffectiveUid(1), std::optional<uid_t>(0));  // init runs as root
  for (pid_t none : {0, -1, 0x7ffffff0}) EXPECT_EQ(EffectiveUid(none), std::nullopt) << none;
}

}  // namespace
}  // namespace zelk::proc
