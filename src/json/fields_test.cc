/*
 * Exercises Fields, which reads typed members of a parsed object into caller variables and keeps
 * the first failed read as its error text. Each case parses its text, runs the same reads on a
 * fresh Fields, and then checks either the variables or the message. Null or absent members leave
 * the targets as they were, and a later failure does not replace an earlier message.
 */
#include "json/fields.h"

#include <gtest/gtest.h>

#include <functional>

#include "json/parse.h"

namespace zelk::json {
namespace {

// Duplicate names are allowed so that cases can repeat a member. A failed parse is recorded as a
// test failure, and an empty Value is returned so that the case still runs.
Value parse(std::string_view text) {
  auto v = ParseValue(text, {.allowDuplicateKeys = true});
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? *v : Value();
}

TEST(FieldsTest, ReadsTypedMembers) {
  struct Case {
    std::string text;
    bool foldCase;
    bool saturate;
    std::string name;  // "name" after the reads
    std::int64_t n;    // "n" after the reads
    std::string err;   // Text()
  };
  // Rows with a repeated name expect the last value. With foldCase off, "Name" and "NAME" do not
  // match "name", so it stays "keep"; with it on, "NAME":"b" wins. 18446744073709551615 is above
  // INT64_MAX, so it becomes INT64_MAX only when saturate is set and fails otherwise.
  std::vector<Case> cases = {
      {R"({"name":"a","n":7})", false, false, "a", 7, ""},
      {R"({"name":null,"n":null})", false, false, "keep", -1, ""},
      {R"({})", false, false, "keep", -1, ""},
      {R"({"name":"a","name":"b"})", false, false, "b", -1, ""},
      {R"({"Name":"a","NAME":"b"})", false, false, "keep", -1, ""},
      {R"({"Name":"a","NAME":"b"})", true, false, "b", -1, ""},
      {R"({"n":18446744073709551615})", false, true, "keep", INT64_MAX, ""},
      {R"({"n":18446744073709551615})", false, false, "keep", -1, R"(cannot read "n" as an integer)"},
      {R"({"n":-99999999999999999999})", false, false, "keep", -1, R"(cannot read "n" as an integer)"},
      {R"({"n":1.0})", false, false, "keep", -1, R"(cannot read "n" as an integer)"},
      {R"({"n":"1"})", false, false, "keep", -1, R"(cannot read "n" as an integer)"},
      {R"({"NAME":1,"name":"b"})", true, false, "b", -1, R"(cannot read "NAME" as a string)"},
      {R"({"name":1,"n":"x"})", false, false, "keep", -1, R"(cannot read "name" as a string)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Value v = parse(c.text);
    Fields f({.foldCase = c.foldCase, .saturate = c.saturate});
    // Sentinel starting values let each case see whether a read wrote to its target at all.
    std::string name = "keep";
    std::int64_t n = -1;
    // String is read before Int64, so in the last row the message names "name" even though "n" is
    // also wrong. With foldCase, the message names the member as it is spelled in the document
    // ("NAME").
    f.String(v, "name", name);
    f.Int64(v, "n", n);
    if (c.err.empty()) {
      EXPECT_TRUE(f.ok()) << f.Text();
      EXPECT_EQ(name, c.name);
      EXPECT_EQ(n, c.n);
    } else {
      EXPECT_FALSE(f.ok());
      EXPECT_EQ(f.Text(), c.err);
    }
  }
}

TEST(FieldsTest, ListsObjectsAndBooleans) {
  Value v = parse(R"({"caps":["a","b"],"bad":["a",1],"o":{"x":true},"l":[1],"b":"yes"})");
  Fields f;
  std::optional<std::vector<std::string>> caps, absent;
  f.StringList(v, "caps", caps);
  f.StringList(v, "none", absent);
  ASSERT_TRUE(caps);
  EXPECT_EQ(*caps, (std::vector<std::string>{"a", "b"}));
  // A missing member leaves the optional empty rather than holding an empty list.
  EXPECT_FALSE(absent);
  const Value* o = f.Object(v, "o");
  ASSERT_NE(o, nullptr);
  bool x = false;
  f.Bool(*o, "x", x);
  EXPECT_TRUE(x);
  EXPECT_NE(f.Array(v, "l"), nullptr);
  EXPECT_TRUE(f.ok());

  struct Case {
    std::function<void(Fields&)> read;
    std::string err;
  };
  std::vector<Case> cases = {
      {[&](Fields& g) { g.StringList(v, "bad", absent); }, R"(cannot read "bad" as a list of strings)"},
      {[&](Fields& g) { g.Object(v, "l"); }, R"(cannot read "l" as an object)"},
      {[&](Fields& g) { g.Array(v, "o"); }, R"(cannot read "o" as a list)"},
      {[&](Fields& g) { g.Bool(v, "b", x); }, R"(cannot read "b" as a boolean)"},
      {[&](Fields& g) { g.Fail("browsers", Fields::Want::kObjectList); },
       R"(cannot read "browsers" as a list of objects)"},
  };
  for (const auto& c : cases) {
    Fields g;
    c.read(g);
    g.Fail("later", Fields::Want::kString);  // only the first error counts
    EXPECT_EQ(g.Text(), c.err);
  }
}

}  // namespace
}  // namespace zelk::json
