/*
 * Checks the JSON writers by comparing their exact output text with expected strings. Quote is
 * tested in both Html modes, and ObjectWriter and ArrayWriter are tested for field order, omitted
 * empty fields, nesting and raw text. Encode is tested for key sorting and number text, Indent for
 * layout, and HTMLSafe for agreement with Quote.
 */
#include "json/writer.h"

#include <gtest/gtest.h>

#include "json/parse.h"

namespace zelk::json {
namespace {

TEST(WriterTest, StringsAreEscapedAsGoEscapesThem) {
  struct Case {
    std::string in;
    const char* html;  // Html::kEscape
    const char* keep;  // Html::kKeep
  };
  const Case cases[] = {
      {"<a>&b", R"("\u003ca\u003e\u0026b")", R"("<a>&b")"},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")", R"("\u2028\u2029")"},
      {"\x01\x1f\x7f", "\"\\u0001\\u001f\x7f\"", "\"\\u0001\\u001f\x7f\""},
      {"\b\f\n\r\t\"\\/", R"("\b\f\n\r\t\"\\/")", R"("\b\f\n\r\t\"\\/")"},
      {std::string("\0", 1), R"("\u0000")", R"("\u0000")"},
      {"\xff", R"("\ufffd")", R"("\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")", R"("\ufffd\ufffd\ufffd")"},
      {"a\xe2\x82", R"("a\ufffd\ufffd")", R"("a\ufffd\ufffd")"},
      {"caf\xc3\xa9 \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xf0\x9f\x98\x80\"", "\"caf\xc3\xa9 \xf0\x9f\x98\x80\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    // Quote without a mode must match the html column, so escaping is its default.
    EXPECT_EQ(Quote(c.in), c.html);
    EXPECT_EQ(Quote(c.in, Html::kKeep), c.keep);
  }
}

TEST(WriterTest, ObjectWriterKeepsDeclaredOrderAndOmitsEmptyFields) {
  // The same fields are written on every call, so the two calls below differ only in the values.
  // FieldOmitEmpty drops zero, false, an empty string and an empty vector, while Field still
  // writes an empty vector as [].
  auto event = [](std::string reason, std::vector<std::string> browsers, int pid, bool launched) {
    ObjectWriter w;
    w.Field("schema", 1);
    w.Field("event", "closed");
    w.FieldOmitEmpty("pid", pid);
    w.FieldOmitEmpty("launched", launched);
    w.FieldOmitEmpty("reason", reason);
    w.FieldOmitEmpty("caps", browsers);
    w.Field("browsers", browsers);
    return w.Text();
  };
  EXPECT_EQ(event("", {}, 0, false), R"({"schema":1,"event":"closed","browsers":[]})");
  EXPECT_EQ(event("<gone>", {"chrome"}, 12, true),
            R"({"schema":1,"event":"closed","pid":12,"launched":true,)"
            R"("reason":"\u003cgone\u003e","caps":["chrome"],"browsers":["chrome"]})");
}

// Writers nest as values, and FieldRaw copies its text byte for byte, spacing included. An empty
// raw text and a default Value are omitted. A parsed tree comes out with sorted keys and its
// number text kept.
TEST(WriterTest, NestedWritersRawTextAndTrees) {
  ObjectWriter network;
  network.Field("exit", false).Field("policy", "local");
  ArrayWriter mounts;
  mounts.Add(ObjectWriter().Field("name", "src").Field("readOnly", true));
  // With kKeep, the "<" inside the parsed tree appears unescaped in the expected text.
  ObjectWriter w(Html::kKeep);
  w.Field("mounts", mounts)
      .Field("rejected", ArrayWriter())
      .Field("network", network)
      .FieldRaw("params", R"({"b":1.50, "a":2})")
      .FieldRawOmitEmpty("result", "")
      .Field("tree", *ParseValue(R"({"z":"<",  "y":1e3})"))
      .FieldOmitEmpty("none", Value())
      .FieldNull("null")
      .Field("ratio", 0.25)
      .Field("big", std::uint64_t{18446744073709551615u});
  EXPECT_EQ(w.Text(), R"({"mounts":[{"name":"src","readOnly":true}],"rejected":[],)"
                      R"("network":{"exit":false,"policy":"local"},"params":{"b":1.50, "a":2},)"
                      R"("tree":{"y":1e3,"z":"<"},"null":null,"ratio":0.25,"big":18446744073709551615})");
  EXPECT_TRUE(ObjectWriter().empty());
  EXPECT_EQ(ObjectWriter().Text(), "{}");
}

TEST(WriterTest, RelayEncodingSortsKeysKeepsNumbersAndSkipsHtmlEscapes) {
  // The 23-digit integer does not fit in 64 bits, yet it must come back digit for digit, as 1.50,
  // -0 and 1e3 do.
  auto v = ParseValue(R"({"b":1.50,"a":"<x&y>","c":{"z":1e3,"y":-0,"x":[{"k":20000000000000000000001}]}})");
  ASSERT_TRUE(v.ok()) << v.error();
  EXPECT_EQ(Encode(*v, {.html = Html::kKeep}),
            R"({"a":"<x&y>","b":1.50,"c":{"x":[{"k":20000000000000000000001}],"y":-0,"z":1e3}})");
  // Keys sort by their bytes, as Go sorts map keys.
  auto keys = ParseValue(R"({"b":0,"B":0,"a":0,"\u00e9":0,"_":0,"aa":0})");
  // Keys sort by bytes: 'B' (0x42) comes before '_' (0x5f), which comes before lowercase letters,
  // and the two-byte key comes last because its first byte is 0xc3.
  EXPECT_EQ(Encode(*keys), "{\"B\":0,\"_\":0,\"a\":0,\"aa\":0,\"b\":0,\"\xc3\xa9\":0}");
}

TEST(WriterTest, ReencodingAParsedTreeReadsBackTheSame) {
  // The source mixes escape forms (a lone high surrogate, an escaped slash), so the test compares
  // parsed values, not text.
  const char* src = R"({"s":"\u2028\ud800<\/>","n":[0,-1.5e-3,1E2],"o":{},"a":[],"t":true,"f":false,"z":null})";
  auto v = ParseValue(src);
  ASSERT_TRUE(v.ok()) << v.error();
  for (Html html : {Html::kEscape, Html::kKeep}) {
    auto back = ParseValue(Encode(*v, {.html = html, .sortKeys = false}));
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(*back, *v);
  }
}

TEST(WriterTest, IndentMatchesGoMarshalIndent) {
  ObjectWriter w;
  w.Field("version", 1)
      .Field("peers", ArrayWriter())
      .Field("m", ObjectWriter())
      .FieldRaw("list", R"([1,{"a":"b, c:[{"}])");
  // Empty [] and {} stay on one line, and the brackets and commas inside the string "b, c:[{" are
  // not treated as structure.
  EXPECT_EQ(Indent(w.Text()),
            "{\n  \"version\": 1,\n  \"peers\": [],\n  \"m\": {},\n  \"list\": [\n    1,\n"
            "    {\n      \"a\": \"b, c:[{\"\n    }\n  ]\n}");
  // The second argument begins every line after the first, and the third is repeated once per
  // nesting level.
  EXPECT_EQ(Indent(R"({"a":"\"}"})", "> ", "\t"), "{\n> \t\"a\": \"\\\"}\"\n> }");
  EXPECT_EQ(Indent("[]"), "[]");
  // Whitespace around a bare value is dropped.
  EXPECT_EQ(Indent(" 7 "), "7");
}

TEST(WriterTest, HTMLSafeEscapesAsTheWritersDo) {
  const std::string tricky = "<b>&amp;\xE2\x80\xA8\xE2\x80\xA9\xE2\x80\xA7";
  // HTMLSafe rewrites already encoded JSON so that a string's escapes equal those Quote gives for
  // the same text.
  EXPECT_EQ(HTMLSafe(R"({"a":")" + tricky + R"("})"), R"({"a":)" + Quote(tricky) + "}");
  EXPECT_EQ(HTMLSafe("[1]\xE2\x80"), "[1]\xE2\x80") << "a sequence cut at the end is kept";
}

}  // namespace
}  // namespace zelk::json
