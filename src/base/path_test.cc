/*
 * Table test of SplitPath dropping empty names and "." while keeping "..", plus JoinPath's
 * single-slash joins.
 */
#include "base/path.h"

#include <gtest/gtest.h>

namespace zelk::base {
namespace {

TEST(PathTest, SplitAndJoin) {
  struct Case {
    std::string_view path;
    std::deque<std::string> names;
  } cases[] = {
      {"", {}}, {"/", {}}, {"a/b", {"a", "b"}}, {"//a/./b/", {"a", "b"}}, {"../a/..", {"..", "a", ".."}}, {".", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(SplitPath(c.path), c.names) << c.path;
  EXPECT_EQ(JoinPath("/a", "b"), "/a/b");
  EXPECT_EQ(JoinPath("/a/", "b"), "/a/b");
  // An empty dir still gets the slash, which yields an absolute path.
  EXPECT_EQ(JoinPath("", "b"), "/b");
}

}  // namespace
}  // namespace zelk::base
