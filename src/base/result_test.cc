/*
 * Tests Result<T>, which holds either a value or an Error and converts implicitly from both. The
 * checks cover the success and failure accessors and keep a sentinel error recognisable after
 * Wrap. They also show that an Error still fails a Result<bool>, that even a default Error counts
 * as a failure, that move-only values can be taken out, and that value() on a failure aborts with
 * the error's text.
 */
#include "base/result.h"

#include <memory>
#include <string>

#include <gtest/gtest.h>

namespace zelk::base {
namespace {

// Odd input takes the Errorf path, so Half(3) fails with "odd number 3" while Half(8) yields 4.
Result<int> Half(int n) {
  if (n % 2 != 0) return Errorf("odd number {}", n);
  return n / 2;
}

TEST(ResultTest, ValueAndError) {
  Result<int> ok = Half(8);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, 4);
  EXPECT_EQ(ok.value(), 4);
  // On success error() tests false; a failed Result's error() tests true even when the Error is
  // default-built.
  EXPECT_FALSE(ok.error());
  EXPECT_EQ(ok.value_or(-1), 4);

  Result<int> bad = Half(3);
  ASSERT_FALSE(bad.ok());
  EXPECT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "odd number 3");
  EXPECT_EQ(bad.value_or(-1), -1);
}

TEST(ResultTest, SentinelSurvives) {
  Result<std::string> r = Wrap(ErrEOF, "read header");
  EXPECT_TRUE(Is(r.error(), ErrEOF));
}

TEST(ResultTest, BoolResultKeepsErrorsApart) {
  // bool can be built from an Error explicitly; an Error must still fail.
  Result<bool> failed = ErrEOF;
  EXPECT_FALSE(failed.ok());
  Result<bool> no = false;
  ASSERT_TRUE(no.ok());
  EXPECT_FALSE(*no);
}

TEST(ResultTest, NullErrorStillFails) {
  Result<int> r = Error();
  EXPECT_FALSE(r.ok());
  EXPECT_TRUE(r.error());
}

TEST(ResultTest, MoveOnlyAndAccessors) {
  Result<std::unique_ptr<std::string>> r = std::make_unique<std::string>("abc");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->get()->size(), 3u);
  // Calling value() on an rvalue Result hands the unique_ptr out, which a move-only type requires.
  std::unique_ptr<std::string> taken = std::move(r).value();
  EXPECT_EQ(*taken, "abc");

  Result<std::string> s = std::string("hello");
  EXPECT_EQ(s->size(), 5u);
  s->append("!");
  EXPECT_EQ(*s, "hello!");
  const Result<std::string>& cs = s;
  EXPECT_EQ(cs.value(), "hello!");
  EXPECT_EQ(Result<std::string>(ErrEOF).value_or("none"), "none");
}

TEST(ResultDeathTest, ValueOfFailureAborts) {
  Result<int> r = Error::New("boom");
  EXPECT_DEATH((void)r.value(), "boom");
}

}  // namespace
}  // namespace zelk::base
