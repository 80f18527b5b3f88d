/*
 * Exercises the parser against Go's behaviour. The tests check that numbers keep their source text
 * and convert only when they fit, that Raw returns exact sub-document bytes, that escapes and
 * invalid UTF-8 decode as described, and that each error gives Go's wording and a SyntaxError
 * offset. Further tests hold the parser to its depth and size limits, its handling of hostile
 * nesting, and its duplicate-key rules.
 */
#include "json/parse.h"

#include <gtest/gtest.h>

#include <string>

#include "json/writer.h"

namespace zelk::json {
namespace {

// Each number must come back byte for byte from both NumberText and Encode. That includes forms a
// double would rewrite, such as "1.50" and "-0.0", and digit strings beyond any 64-bit integer.
TEST(ParseTest, NumbersKeepTheirSourceText) {
  for (std::string text :
       {"1.50", "1e3", "1E+2", "-0", "0.1e-10", "-0.0", "12345678901234567890123", "18446744073709551616", "5e-324"}) {
    SCOPED_TRACE(text);
    auto doc = Parse("[" + text + "]");
    ASSERT_TRUE(doc.ok()) << doc.error();
    const Value& n = doc->root().Items().at(0);
    EXPECT_EQ(n.NumberText(), text);
    EXPECT_EQ(Encode(doc->root()), "[" + text + "]");
  }
}

// Int64 and Uint64 read only plain digit strings that fit their type. "1.0" and "1e3" fail even
// though their values are whole, and "-0" has no unsigned reading.
TEST(ParseTest, WholeNumbersReadOnlyWhenTheyAreWholeAndFit) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> i;
    std::optional<std::uint64_t> u;
  };
  const Case cases[] = {
      {"7", 7, 7},
      {"-0", 0, std::nullopt},
      {"-42", -42, std::nullopt},
      {"9223372036854775807", INT64_MAX, INT64_MAX},
      {"9223372036854775808", std::nullopt, 9223372036854775808ull},
      {"18446744073709551615", std::nullopt, UINT64_MAX},
      {"18446744073709551616", std::nullopt, std::nullopt},
      {"1.0", std::nullopt, std::nullopt},
      {"1e3", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto v = ParseValue(c.text);
    ASSERT_TRUE(v.ok()) << v.error();
    EXPECT_EQ(v->Int64(), c.i);
    EXPECT_EQ(v->Uint64(), c.u);
  }
  EXPECT_EQ(ParseValue("1e3")->Float64(), 1000.0);
  // Overflow gives no double, while underflow reads as zero.
  EXPECT_EQ(ParseValue("1e400")->Float64(), std::nullopt);
  EXPECT_EQ(ParseValue("1e-400")->Float64(), 0.0);
  EXPECT_EQ(ParseValue("\"7\"")->Int64(), std::nullopt);
}

TEST(ParseTest, RawGivesTheExactSourceBytesOfSubDocuments) {
  // The document has white space around it and inside it. Raw must drop only the outer space and
  // keep the inner spacing and the escapes exactly as written.
  const std::string src = " {\"a\" : {\"b\" : [1, 2.50 ]},\t\"c\":\"x\\u0041\", \"d\":[] } \n";
  auto doc = Parse(src);
  ASSERT_TRUE(doc.ok()) << doc.error();
  const Value& root = doc->root();
  EXPECT_EQ(doc->Raw(root), "{\"a\" : {\"b\" : [1, 2.50 ]},\t\"c\":\"x\\u0041\", \"d\":[] }");
  EXPECT_EQ(doc->Raw(*root.Find("a")), "{\"b\" : [1, 2.50 ]}");
  EXPECT_EQ(doc->Raw(root.Find("a")->Find("b")->Items()[1]), "2.50");
  EXPECT_EQ(doc->Raw(*root.Find("c")), "\"x\\u0041\"");
  // The decoded string differs from its raw bytes, because the escape is resolved.
  EXPECT_EQ(root.Find("c")->GetString(), "xA");
  EXPECT_EQ(doc->Raw(*root.Find("d")), "[]");
  EXPECT_EQ(doc->source(), src);
  // A value built in code has no source.
  EXPECT_EQ(doc->Raw(Value::String("a")), "");
}

TEST(ParseTest, StringsDecodeAsGoDoes) {
  struct Case {
    std::string in;
    std::string want;
  };
  // In the invalid UTF-8 rows, each rejected byte becomes its own U+FFFD, so the number of
  // replacement characters equals the number of bytes. The last row shows valid multi-byte
  // characters passing through unchanged.
  const Case cases[] = {
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u00e9\u0000")", std::string("\xc3\xa9\0", 3)},
      {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
      // Lone surrogates become U+FFFD; the next escape is read on its own.
      {R"("\ud800")", "\xef\xbf\xbd"},
      {R"("\ud800\u0041")",
       "\xef\xbf\xbd"
       "A"},
      {R"("\udc00x")",
       "\xef\xbf\xbd"
       "x"},
      // Each byte of invalid UTF-8 becomes U+FFFD.
      {"\"\xff\"", "\xef\xbf\xbd"},
      {"\"\xe2\x82\"", "\xef\xbf\xbd\xef\xbf\xbd"},
      {"\"\xed\xa0\x80\"", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"\"\xc0\xaf\"", "\xef\xbf\xbd\xef\xbf\xbd"},
      {"\"\xf4\x90\x80\x80\"", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"\"caf\xc3\xa9 \xe2\x80\xa8\"", "caf\xc3\xa9 \xe2\x80\xa8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto v = ParseValue(c.in);
    ASSERT_TRUE(v.ok()) << v.error();
    EXPECT_EQ(v->GetString(), c.want);
  }
}

TEST(ParseTest, ErrorsReadAsGoReportsThem) {
  struct Case {
    std::string in;
    const char* want;
  };
  // Truncated input at any point reports "unexpected end of JSON input". Other failures name the
  // byte found there, with ' ' standing for the end of input inside a number or literal.
  const Case cases[] = {
      {"", "unexpected end of JSON input"},
      {"  ", "unexpected end of JSON input"},
      {"{", "unexpected end of JSON input"},
      {"[", "unexpected end of JSON input"},
      {"{\"a\"", "unexpected end of JSON input"},
      {"\"abc", "unexpected end of JSON input"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {"{\"a\":1,}", "invalid character '}' looking for beginning of object key string"},
      {"01", "invalid character '1' after top-level value"},
      {"{} {}", "invalid character '{' after top-level value"},
      {"-", "invalid character ' ' in numeric literal"},
      {"-x", "invalid character 'x' in numeric literal"},
      {"1.", "invalid character ' ' after decimal point in numeric literal"},
      {"[1.x]", "invalid character 'x' after decimal point in numeric literal"},
      {"1e", "invalid character ' ' in exponent of numeric literal"},
      {"1e+x", "invalid character 'x' in exponent of numeric literal"},
      {"[tru", "invalid character ' ' in literal true (expecting 'e')"},
      {"nulL", "invalid character 'L' in literal null (expecting 'l')"},
      {"\"a\nb\"", "invalid character '\\n' in string literal"},
      {"\"\\x\"", "invalid character 'x' in string escape code"},
      {"\"\\u12g4\"", "invalid character 'g' in \\u hexadecimal character escape"},
      {"[1 2]", "invalid character '2' after array element"},
      {"{\"a\" 1}", "invalid character '1' after object key"},
      {"{\"a\":1 \"b\"}", "invalid character '\"' after object key:value pair"},
      {"/* */1", "invalid character '/' looking for beginning of value"},
      {"\x01", "invalid character '\\x01' looking for beginning of value"},
      {"'", "invalid character '\\'' looking for beginning of value"},
      {"\xe9", "invalid character '\xc3\xa9' looking for beginning of value"},
      {"\x7f", "invalid character '\\x7f' looking for beginning of value"},
      {"{\"a\":1,\"a\":2}", "duplicate key \"a\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto v = ParseValue(c.in);
    ASSERT_FALSE(v.ok());
    EXPECT_EQ(v.error().Text(), c.want);
    EXPECT_NE(base::As<SyntaxError>(v.error()), nullptr);
  }
  // 'x' sits at byte 7, the offset where parsing stopped.
  auto v = ParseValue("[1, 2, x]");
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(base::As<SyntaxError>(v.error())->offset(), 7u);
}

TEST(ParseTest, DepthLimitCountsNestedContainers) {
  ParseOptions eight{.maxDepth = 8};
  // Eight arrays pass maxDepth 8. In the object rows, the object counts as one level, so nine
  // arrays inside it exceed 9 while eight fit.
  std::string ok = std::string(8, '[') + "1" + std::string(8, ']');
  std::string tooDeep = std::string(9, '[') + "1" + std::string(9, ']');
  EXPECT_TRUE(ParseValue(ok, eight).ok());
  auto v = ParseValue(tooDeep, eight);
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error().Text(), "invalid character '[' exceeded max depth");
  EXPECT_FALSE(ParseValue("{\"a\":" + tooDeep + "}", ParseOptions{.maxDepth = 9}).ok());
  EXPECT_TRUE(ParseValue("{\"a\":" + ok + "}", ParseOptions{.maxDepth = 9}).ok());
}

TEST(ParseTest, HostileNestingFailsWithoutExhaustingTheStack) {
  // Far beyond any stack if parsing recursed without a limit; also beyond the
  // cap that applies whatever the caller asks for.
  const std::string deep(1'000'000, '[');
  // Both limits fail on the 1001st '[' because of the cap, long before the input ends.
  for (std::size_t depth : {std::size_t{1000}, std::size_t{1} << 40}) {
    auto v = ParseValue(deep, ParseOptions{.maxDepth = depth});
    ASSERT_FALSE(v.ok());
    EXPECT_EQ(v.error().Text(), "invalid character '[' exceeded max depth");
  }
  // The deepest tree allowed survives copying, encoding and destruction.
  const std::string deepest = std::string(1000, '[') + std::string(1000, ']');
  auto ok = ParseValue(deepest, ParseOptions{.maxDepth = std::size_t{1} << 40});
  ASSERT_TRUE(ok.ok()) << ok.error();
  Value copy = *ok;
  EXPECT_EQ(Encode(copy), deepest);
  std::string objects;
  // The unclosed objects exceed the default depth of 1000 before input runs out, so the parse
  // fails.
  for (int i = 0; i < 200000; ++i) objects += "{\"a\":";
  EXPECT_FALSE(ParseValue(objects).ok());
}

TEST(ParseTest, DuplicateKeysFailUnlessAllowedThenTheLastWins) {
  const std::string src = R"({"url":"https://a.example","x":1,"url":"https://b.example"})";
  auto strict = Parse(src);
  ASSERT_FALSE(strict.ok());
  EXPECT_EQ(strict.error().Text(), "duplicate key \"url\"");

  auto lax = Parse(src, ParseOptions{.allowDuplicateKeys = true});
  ASSERT_TRUE(lax.ok()) << lax.error();
  EXPECT_EQ(lax->root().Find("url")->GetString(), "https://b.example");
  EXPECT_EQ(lax->root().Members().size(), 3u);
  // All three members are kept and Find returns the last "url". The encoding writes the name only
  // once, at the first position, with the last value.
  EXPECT_EQ(Encode(lax->root()), R"({"url":"https://b.example","x":1})");

  // Many members: the check must still see a duplicate far from its twin,
  // including names equal after unescaping.
  std::string big = "{";
  for (int i = 0; i < 50000; ++i) big += "\"k" + std::to_string(i) + "\":0,";
  EXPECT_TRUE(ParseValue(big + "\"end\":1}").ok());
  auto dup = ParseValue(big + "\"k\\u0031\":1}");
  ASSERT_FALSE(dup.ok());
  EXPECT_EQ(dup.error().Text(), "duplicate key \"k1\"");
}

TEST(ParseTest, SizeLimitAndHugeStrings) {
  // "[1,2,3,4]" is 9 bytes long.
  auto small = ParseValue("[1,2,3,4]", ParseOptions{.maxBytes = 8});
  ASSERT_FALSE(small.ok());
  EXPECT_EQ(small.error().Text(), "document too large: 9 bytes, limit 8");
  EXPECT_TRUE(ParseValue("[1,2,3,4]", ParseOptions{.maxBytes = 9}).ok());

  // This is a 16 MiB string with one byte that needs escaping. It must decode intact, and Raw must
  // cover the whole quoted source.
  std::string body(16 << 20, 'x');
  body[1000] = '\n';  // escaped below
  std::string src = Quote(body);
  auto doc = Parse(src);
  ASSERT_TRUE(doc.ok()) << doc.error();
  EXPECT_EQ(doc->root().GetString(), body);
  EXPECT_EQ(doc->Raw(doc->root()).size(), src.size());
}

}  // namespace
}  // namespace zelk::json
