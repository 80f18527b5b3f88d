/*
 * Table-driven tests for response.cc: header normalization, body and coding rules, header
 * filtering, status text, and the head frame. Each case pairs an input with the expected output
 * and streams its name or value into the failure message, so a failing row identifies itself.
 */
#include "caps/http/response.h"

#include <gtest/gtest.h>

namespace zelk::caps::http {
namespace {

using Pairs = std::vector<Pair>;

TEST(ResponseTest, HeaderList) {
  Pairs fields = {{"Vary", "Accept"},
                  {"Set-Cookie", "b=2"},
                  {"X-Z", "z"},
                  {"vary", "Origin"},
                  {"Content-Type", "text/plain"},
                  {"SET-COOKIE", "a=1"},
                  {"X-Latin", "caf\xc3\xa9\xff"}};
  // Names sort as content-type, vary, x-latin, x-z, and the cookies follow in received order (b=2
  // before a=1). Input already in UTF-8 is encoded a second time: C3 becomes C3 83, A9 becomes C2
  // A9, and FF becomes C3 BF.
  EXPECT_EQ(HeaderList(fields), (Pairs{{"content-type", "text/plain"},
                                       {"vary", "Accept, Origin"},
                                       {"x-latin", "caf\xc3\x83\xc2\xa9\xc3\xbf"},
                                       {"x-z", "z"},
                                       {"set-cookie", "b=2"},
                                       {"set-cookie", "a=1"}}));
  EXPECT_EQ(HeaderList({}), Pairs{});
}

TEST(ResponseTest, HasBodyAndCodings) {
  EXPECT_FALSE(HasBody("head", 200));
  EXPECT_FALSE(HasBody("HEAD", 200));
  for (int status : {100, 101, 199, 204, 205, 304}) EXPECT_FALSE(HasBody("GET", status)) << status;
  for (int status : {200, 206, 302, 404, 500}) EXPECT_TRUE(HasBody("GET", status)) << status;
  // A method that is not exactly four letters is never HEAD.
  EXPECT_TRUE(HasBody("HEADX", 200));

  struct Case {
    const char* value;
    std::vector<std::string> codings;
    bool decodable;
  };
  const Case cases[] = {
      {"", {}, false},
      {"identity", {}, false},
      {" , identity ,", {}, false},
      {"GZIP", {"gzip"}, true},
      {"gzip, br", {"gzip", "br"}, true},
      {"x-gzip,deflate", {"x-gzip", "deflate"}, true},
      {"gzip, compress", {"gzip", "compress"}, false},
      {"zstd", {"zstd"}, false},
  };
  for (const auto& c : cases) {
    CodingList got = Codings(c.value);
    EXPECT_EQ(got.codings, c.codings) << c.value;
    EXPECT_EQ(got.decodable, c.decodable) << c.value;
  }
  // DecodedPartial needs both status 206 and decodable codings.
  EXPECT_TRUE(DecodedPartial(206, {{"content-encoding", "gzip"}}));
  EXPECT_FALSE(DecodedPartial(206, {{"content-encoding", "compress"}}));
  EXPECT_FALSE(DecodedPartial(200, {{"content-encoding", "gzip"}}));
}

TEST(ResponseTest, ResponseHeaders) {
  struct Case {
    const char* name;
    const char* method;
    int status;
    Pairs in;
    Pairs out;
    std::vector<std::string> codings;
  };
  // Method case only matters for HEAD, which is why "get" works. In the last case, x-private goes
  // because Connection lists X-Private, matched after lower-casing. The "close" token names no
  // field here.
  const Case cases[] = {
      {"decoded coding loses its length and name",
       "GET",
       200,
       {{"content-encoding", "gzip"}, {"content-length", "20"}, {"content-type", "text/plain"}},
       {{"content-type", "text/plain"}},
       {"gzip"}},
      {"stacked codings", "get", 200, {{"content-encoding", "gzip, br"}}, {}, {"gzip", "br"}},
      {"a coding not decoded passes with its length",
       "GET",
       200,
       {{"content-encoding", "compress"}, {"content-length", "20"}},
       {{"content-encoding", "compress"}, {"content-length", "20"}},
       {}},
      {"identity alone is removed",
       "GET",
       200,
       {{"content-encoding", " Identity "}, {"content-length", "5"}},
       {{"content-length", "5"}},
       {}},
      {"HEAD keeps content headers",
       "head",
       200,
       {{"content-encoding", "gzip"}, {"content-length", "20"}},
       {{"content-encoding", "gzip"}, {"content-length", "20"}},
       {}},
      {"304 keeps content headers", "GET", 304, {{"content-encoding", "gzip"}}, {{"content-encoding", "gzip"}}, {}},
      {"hop-by-hop and connection-listed names go",
       "GET",
       200,
       {{"connection", "X-Private, close"},
        {"keep-alive", "timeout=5"},
        {"transfer-encoding", "chunked"},
        {"x-private", "p"},
        {"x-public", "q"}},
       {{"x-public", "q"}},
       {}},
  };
  for (const auto& c : cases) {
    PassedHeaders got = ResponseHeaders(c.method, c.status, c.in);
    EXPECT_EQ(got.pairs, c.out) << c.name;
    EXPECT_EQ(got.codings, c.codings) << c.name;
  }
}

TEST(ResponseTest, StatusText) {
  struct Case {
    const char* line;
    int status;
    const char* want;
  };
  const Case cases[] = {
      {"200 OK", 200, "OK"},
      {"404 Not  Found", 404, "Not  Found"},
      {"200", 200, ""},
      {"", 200, "OK"},
      {"", 599, ""},
      {"", 418, "I'm a teapot"},
      {"299 caf\xe9", 299, "caf\xc3\xa9"},
  };
  // Each row checks one path through StatusText.
  for (const auto& c : cases) EXPECT_EQ(StatusText(c.line, c.status), c.want) << c.line;
}

TEST(ResponseTest, EncodeHead) {
  auto frame = EncodeHead(
      {.status = 200, .statusText = "OK", .headers = {{"x-a", "<b> & \"c\""}}, .url = "http://a.test/?q=<1>&r#f"});
  ASSERT_TRUE(frame.ok());
  const std::string json =
      R"({"status":200,"statusText":"OK","headers":[["x-a","<b> & \"c\""]],"url":"http://a.test/?q=<1>&r#f"})";
  // Comparing with Frame(json) checks the length prefix as well as the text.
  EXPECT_EQ(*frame, Frame(json));
  auto empty = EncodeHead({.status = 204, .url = "u"});
  ASSERT_TRUE(empty.ok());
  // substr(4) skips the length prefix. Empty headers are written as [] and the missing status text
  // as "".
  EXPECT_EQ(empty->substr(4), R"({"status":204,"statusText":"","headers":[],"url":"u"})");
}

}  // namespace
}  // namespace zelk::caps::http
