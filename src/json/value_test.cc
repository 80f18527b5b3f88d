/*
 * Tests the Value tree through its public API and Encode: member order across Set, Erase and
 * lookups, empty results from accessors of the wrong kind, rejection of malformed number text,
 * Go-style float formatting and structural equality. Several cases encode the tree so that content
 * and order are checked in one string.
 */
#include "json/value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "json/writer.h"

namespace zelk::json {
namespace {

TEST(ValueTest, EditingAnObjectKeepsMemberOrder) {
  Value v = Value::Object();
  v.Set("id", Value::Int(7));
  v.Set("method", Value::String("Page.navigate"));
  v.Set("params", Value::Object()).Set("url", Value::String("about:blank"));
  v.Set("id", Value::Int(8));  // replaced in place
  // With sortKeys off the stored order shows: replacing "id" kept its first position instead of
  // moving it to the end.
  EXPECT_EQ(Encode(v, {.sortKeys = false}), R"({"id":8,"method":"Page.navigate","params":{"url":"about:blank"}})");
  EXPECT_TRUE(v.Erase("method"));
  EXPECT_FALSE(v.Erase("method"));
  EXPECT_EQ(v.Find("method"), nullptr);
  EXPECT_EQ(v.Find("params")->Find("url")->GetString(), "about:blank");
  // Default options sort keys; after erasing "method" the remaining keys are already in byte
  // order.
  EXPECT_EQ(Encode(v), R"({"id":8,"params":{"url":"about:blank"}})");
}

TEST(ValueTest, AccessorsOfTheWrongKindGiveEmptyValues) {
  Value s = Value::String("x");
  EXPECT_FALSE(s.GetBool());
  EXPECT_EQ(s.NumberText(), "");
  EXPECT_EQ(s.Int64(), std::nullopt);
  EXPECT_TRUE(s.Items().empty());
  EXPECT_TRUE(s.Members().empty());
  EXPECT_EQ(s.Find("x"), nullptr);
  // Push replaces the string payload, so the earlier "x" does not appear in the output.
  s.Push(Value::Bool(true));  // turns it into an array
  EXPECT_EQ(Encode(s), "[true]");
}

TEST(ValueTest, NumbersBuiltInCodeAreAlwaysValidJson) {
  EXPECT_EQ(Value::Number("1.50").NumberText(), "1.50");
  // Each rejected text breaks the grammar in one way: empty, leading zero, bare dot at either end,
  // plus sign, hex, empty exponent, a word, trailing space.
  for (const char* bad : {"", "01", "1.", ".5", "+1", "0x10", "1e", "NaN", "1 "}) {
    SCOPED_TRACE(bad);
    EXPECT_TRUE(Value::Number(bad).IsNull());
  }
  EXPECT_EQ(Value::Int(INT64_MIN).NumberText(), "-9223372036854775808");
  EXPECT_EQ(Value::Uint(UINT64_MAX).NumberText(), "18446744073709551615");
  EXPECT_TRUE(Value::Float(std::nan("")).IsNull());
  EXPECT_TRUE(Value::Float(std::numeric_limits<double>::infinity()).IsNull());
}

TEST(ValueTest, FloatsAreWrittenAsGoWritesThem) {
  struct Case {
    double d;
    const char* want;
  };
  // Cases straddle the switch between plain and exponent form (1e-6 and 1e20 plain, 1e-7 and 1e21
  // with exponents) and probe the smallest subnormal and largest finite double.
  const Case cases[] = {
      {1e-7, "1e-7"},
      {1e21, "1e+21"},
      {1e20, "100000000000000000000"},
      {0.1, "0.1"},
      {-0.0, "-0"},
      {123456789, "123456789"},
      {1e-6, "0.000001"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {0.000001234, "0.000001234"},
      {12.5, "12.5"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Value::Float(c.d).NumberText(), c.want) << c.d;
  }
}

TEST(ValueTest, EqualityIsStructuralAndNumbersCompareByText) {
  // Int(1) stores the text "1", equal to the literal; "1.0" differs as text though not in value.
  EXPECT_EQ(Value::Number("1"), Value::Int(1));
  EXPECT_NE(Value::Number("1.0"), Value::Int(1));
  Value a = Value::Object();
  a.Set("x", Value::Array()).Push(Value());
  Value b = Value::Object();
  b.Set("x", Value::Array()).Push(Value());
  EXPECT_EQ(a, b);
  b.Set("y", Value::Bool(false));
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace zelk::json
