/*
 * Tests for the ws OPEN parser, the record and close-frame encoders, close-payload parsing and the
 * log name of a URL. ParseOpen results are checked both for their exact refusal texts and for the
 * normalized URL, subprotocols and handshake headers they yield.
 */
#include "caps/ws/open.h"

#include <gtest/gtest.h>

namespace zelk::caps::ws {
namespace {

using namespace std::string_literals;

TEST(ParseOpenTest, Refusals) {
  struct Case {
    std::string payload;
    std::string err;
  };
  // Wrong JSON types give the generic "malformed ws OPEN", while a missing or null url, bad
  // schemes, credentials, duplicate or non-token subprotocols and bad header pairs each get their
  // own text. A header value is refused for a control byte or for a character above U+00FF, and
  // the message names the header in lower case.
  const Case cases[] = {
      {"[]", "malformed ws OPEN"},
      {R"({"kind":"ws","url":7})", "malformed ws OPEN"},
      {R"({"kind":"ws","url":"ws://h/","protocols":"chat"})", "malformed ws OPEN"},
      {R"({"kind":"ws","url":"ws://h/","headers":[["a",1]]})", "malformed ws OPEN"},
      {R"({"kind":"ws","url":"ws://h/","headers":["a"]})", "malformed ws OPEN"},
      {R"({"kind":"ws"})", "ws OPEN needs a url"},
      {R"({"kind":"ws","url":null})", "ws OPEN needs a url"},
      {R"({"kind":"ws","url":"ws://a b/"})", "url does not parse"},
      {R"({"kind":"ws","url":"http://h/"})", "url is not ws or wss"},
      {R"({"kind":"ws","url":"wss://u:p@h/"})", "url includes credentials"},
      {R"({"kind":"ws","url":"ws://h/","protocols":["chat","chat"]})", "subprotocol chat is listed twice"},
      {R"({"kind":"ws","url":"ws://h/","protocols":["a b"]})", "a subprotocol is not a token"},
      {R"({"kind":"ws","url":"ws://h/","protocols":[""]})", "a subprotocol is not a token"},
      {R"({"kind":"ws","url":"ws://h/","headers":[["a"]]})", "a header is not a [name, value] pair"},
      {R"({"kind":"ws","url":"ws://h/","headers":[["a",null]]})", "a header is not a [name, value] pair"},
      {R"({"kind":"ws","url":"ws://h/","headers":[null]})", "a header is not a [name, value] pair"},
      {R"({"kind":"ws","url":"ws://h/","headers":[["a:b","v"]]})", R"(header name "a:b" is not a token)"},
      {R"({"kind":"ws","url":"ws://h/","headers":[["x","a\u0001"]]})", "header x has an invalid value"},
      {R"({"kind":"ws","url":"ws://h/","headers":[["X","\u0100"]]})", "header x has an invalid value"},
  };
  for (const auto& c : cases) {
    auto o = ParseOpen(c.payload);
    ASSERT_FALSE(o.ok()) << c.payload;
    EXPECT_EQ(o.error().Text(), c.err) << c.payload;
  }
}

// Host, Upgrade and Sec-WebSocket-Key are dropped. Connection is dropped too, along with the
// header it names (x-gone). Repeats are joined with ", ", but Cookie is joined with "; ". Names
// come out capitalized, é is sent as the single byte 0xE9, and an empty User-Agent is appended
// when the page gave none.
TEST(ParseOpenTest, HeadersForTheHandshake) {
  auto o = ParseOpen(
      R"({"kind":"ws","url":"WSS://Example.com:8443/a/b?q=1#frag","protocols":["chat","v2.json"],)"
      R"("headers":[["Host","evil"],["upgrade","x"],["Sec-WebSocket-Key","k"],["x-trace-id","1"],)"
      R"(["X-TRACE-ID","2"],["cookie","a=1"],["Cookie","b=2"],["x-name","caf\u00e9"],["Connection","x-gone"],)"
      R"(["x-gone","v"]]})");
  ASSERT_TRUE(o.ok()) << o.error();
  // The scheme and host are lowercased and the fragment is removed.
  EXPECT_EQ(o->url.Href(), "wss://example.com:8443/a/b?q=1");
  EXPECT_EQ(o->protocols, (std::vector<std::string>{"chat", "v2.json"}));
  const std::vector<Header> want = {
      {"X-Trace-Id", "1, 2"},
      {"Cookie", "a=1; b=2"},
      {"X-Name", "caf\xe9"},
      {"User-Agent", ""},
  };
  EXPECT_EQ(o->headers, want);

  // A User-Agent the page supplies is kept, with its surrounding spaces trimmed.
  auto ua = ParseOpen(R"({"kind":"ws","url":"ws://h","headers":[["user-agent"," wendle/1 "]]})");
  ASSERT_TRUE(ua.ok()) << ua.error();
  EXPECT_EQ(ua->headers, (std::vector<Header>{{"User-Agent", "wendle/1"}}));
}

TEST(RecordTest, CloseRecords) {
  EXPECT_EQ(Record(kText, "hi"), "\x01\x00\x00\x00\x02hi"s);
  EXPECT_EQ(CloseRecord(kNoStatus, "ignored"), "\x08\x00\x00\x00\x00"s);
  // Type 8, then a length of 5: two bytes for the code plus the three reason bytes.
  EXPECT_EQ(CloseRecord(1000, "bye"), "\x08\x00\x00\x00\x05\x03\xe8"s + "bye");
  // A reason is cut to 123 bytes at a character boundary.
  std::string reason = std::string(122, 'a') + "\xc3\xa9";
  // 122 bytes plus the two-byte é makes 124; cutting at 123 would split é, so only the 122 a's
  // remain.
  EXPECT_EQ(ClosePayload(4000, reason), "\x0f\xa0"s + std::string(122, 'a'));
  // A limit of 3 falls inside the second two-byte character, so only the first character is kept.
  EXPECT_EQ(Truncate("\xc3\xa9\xc3\xa9", 3), "\xc3\xa9");
  EXPECT_EQ(Truncate("ab", 5), "ab");
}

TEST(RecordTest, ParseClose) {
  struct Case {
    std::string payload;
    bool ok;
    uint16_t code;
  };
  const Case cases[] = {
      {"", true, kNoStatus},
      {"\x03\xe8"s + "bye", true, 1000},
      {"\x0f\xa0"s, true, 4000},
      {"\x03"s, false, 0},
      {"\x03\xed"s, false, 0},      // 1005
      {"\x03\xee"s, false, 0},      // 1006
      {"\x03\xf7"s, false, 0},      // 1015
      {"\x07\xd0"s, false, 0},      // 2000
      {"\x03\xe8\xff"s, false, 0},  // not UTF-8
      {"\x03\xe8"s + std::string(124, 'a'), false, 0},
  };
  for (const auto& c : cases) {
    auto got = ParseClose(c.payload);
    ASSERT_EQ(got.has_value(), c.ok) << testing::PrintToString(c.payload);
    if (c.ok) {
      EXPECT_EQ(got->code, c.code);
    }
  }
  EXPECT_EQ(ParseClose("\x03\xe8"s + "bye")->reason, "bye");
}

TEST(NameTest, LeavesOutQueryAndFragment) {
  // The payload has no "kind" field, yet it still parses.
  auto o = ParseOpen(R"({"url":"ws://h:81/a%20b?secret=1#f"})");
  ASSERT_TRUE(o.ok()) << o.error();
  // The port and percent-escapes stay, while the query and fragment are left out.
  EXPECT_EQ(Name(o->url), "ws://h:81/a%20b");
}

}  // namespace
}  // namespace zelk::caps::ws
