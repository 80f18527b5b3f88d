/*
 * Table-driven tests for each request rule. Every refusal must be a protocol error whose text
 * matches exactly. Some tests go through BuildRequest to check how the parts combine: the order in
 * which errors are reported, User-Agent placement, canonical names and Latin-1 bytes.
 */
#include "caps/http/request.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace zelk::caps::http {
namespace {

TEST(RequestTest, IsToken) {
  EXPECT_TRUE(IsToken("GET"));
  EXPECT_TRUE(IsToken("x-!#$%&'*+-.^_`|~09Az"));
  // The two-byte "\xc3\xa9" and the tab fail because neither is in the token set.
  for (const char* bad : {"", "a b", "a:b", "a\"", "a(", "a\x7f", "\xc3\xa9", "a\t"}) EXPECT_FALSE(IsToken(bad)) << bad;
}

TEST(RequestTest, Method) {
  struct Case {
    const char* in;
    const char* out;  // the method sent, or the error
    bool ok;
  };
  // "patch" and "PROPFIND" are outside the normalised list, so they pass with their case
  // unchanged.
  const Case cases[] = {
      {"get", "GET", true},
      {"Post", "POST", true},
      {"oPtIoNs", "OPTIONS", true},
      {"delete", "DELETE", true},
      {"patch", "patch", true},
      {"PROPFIND", "PROPFIND", true},
      {"Connect", "method CONNECT is not allowed", false},
      {"trace", "method TRACE is not allowed", false},
      {"TRACK", "method TRACK is not allowed", false},
      {"GE T", "method is not a token", false},
  };
  for (const auto& c : cases) {
    auto m = Method(c.in);
    ASSERT_EQ(m.ok(), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(*m, c.out);
    } else {
      EXPECT_TRUE(IsProtoError(m.error()));
      EXPECT_EQ(m.error().Text(), c.out);
    }
  }
}

TEST(RequestTest, ParseURL) {
  struct Case {
    const char* in;
    const char* out;  // the URL fetched, or the error
    bool ok;
  };
  const Case cases[] = {
      {"http://example.test/a?b=c", "http://example.test/a?b=c", true},
      {"HTTPS://Example.TEST:8443/p#frag", "https://example.test:8443/p", true},
      {"http://[::1]:8080/", "http://[::1]:8080/", true},
      {"ftp://example.test/", "url is not http or https", false},
      {"ws://example.test/", "url is not http or https", false},
      {"/relative", "url is not http or https", false},
      {"http://:80/", "url has no host", false},
      {"http:example.test", "url has no host", false},
      {"http:/example.test", "url has no host", false},
      {"http://user:pw@example.test/", "url includes credentials", false},
      {"http://user@example.test/", "url includes credentials", false},
      {"http://exa mple.test/", "url does not parse", false},
      {"http://example.test/\n", "url does not parse", false},
      {"http://exa%zz/", "url does not parse", false},
      {"http://[::1/", "url does not parse", false},
  };
  for (const auto& c : cases) {
    auto u = ParseURL(c.in);
    ASSERT_EQ(u.ok(), c.ok) << c.in << ": " << u.error();
    if (c.ok) {
      EXPECT_EQ(u->Href(), c.out) << c.in;
    } else {
      EXPECT_TRUE(IsProtoError(u.error()));
      EXPECT_EQ(u.error().Text(), c.out) << c.in;
    }
  }
}

TEST(RequestTest, UpstreamHeaders) {
  using H = std::vector<Header>;
  // Kept as a std::string so it can build Header values inside the tables.
  const std::string ae(kAcceptEncoding);
  struct Case {
    const char* name;
    std::vector<Pair> in;
    H out;
  };
  // Values stay UTF-8 here; the Latin-1 byte form appears only in BuildRequest. A Range or
  // If-Range header suppresses the added accept-encoding.
  const Case cases[] = {
      {"empty", {}, H{{"accept-encoding", ae}}},
      {"cookies join with a semicolon",
       {{"Cookie", "a=1"}, {"X-B", "b"}, {"cookie", "c=2"}},
       H{{"cookie", "a=1; c=2"}, {"x-b", "b"}, {"accept-encoding", ae}}},
      {"others join with a comma", {{"X-A", "1"}, {"x-a", "2"}}, H{{"x-a", "1, 2"}, {"accept-encoding", ae}}},
      {"connection names drop themselves and what they list",
       {{"X-Secret", "s"}, {"Connection", "close, X-Secret ,,"}, {"X-Kept", "k"}},
       H{{"x-kept", "k"}, {"accept-encoding", ae}}},
      {"the client's own and hop-by-hop names never pass",
       {{"Host", "evil"},
        {"Content-Length", "9"},
        {"Accept-Encoding", "identity"},
        {"Expect", "100-continue"},
        {"Proxy-Authorization", "p"},
        {"Keep-Alive", "1"},
        {"Proxy-Connection", "x"},
        {"TE", "trailers"},
        {"Trailer", "x"},
        {"Transfer-Encoding", "chunked"},
        {"Upgrade", "h2c"}},
       H{{"accept-encoding", ae}}},
      {"a range asks for no coding", {{"Range", "bytes=0-1"}}, H{{"range", "bytes=0-1"}}},
      {"so does if-range", {{"If-Range", "\"e\""}}, H{{"if-range", "\"e\""}}},
      {"values are trimmed", {{"X-A", " \t v v \r\n"}}, H{{"x-a", "v v"}, {"accept-encoding", ae}}},
      {"latin-1 text passes",
       {{"X-A", "caf\xc3\xa9\xc2\x80\xc3\xbf"}},
       H{{"x-a", "caf\xc3\xa9\xc2\x80\xc3\xbf"}, {"accept-encoding", ae}}},
      // The values of dropped names are never tested.
      {"skipped values are not tested", {{"Host", "a\nb"}}, H{{"accept-encoding", ae}}},
  };
  for (const auto& c : cases) {
    auto out = UpstreamHeaders(c.in);
    ASSERT_TRUE(out.ok()) << c.name << ": " << out.error();
    EXPECT_EQ(*out, c.out) << c.name;
  }
}

TEST(RequestTest, UpstreamHeadersRefusals) {
  struct Case {
    std::vector<Pair> in;
    const char* err;
  };
  // U+0100 is the first character past U+00FF and is refused. Name errors show the name quoted,
  // with a newline escaped.
  const Case cases[] = {
      {{{"X-A", "a\nb"}}, "header x-a has an invalid value"},
      {{{"X-A", "a\x01"}}, "header x-a has an invalid value"},
      {{{"X-A", "a\x7f"}}, "header x-a has an invalid value"},
      {{{"X-A", "\xc4\x80"}}, "header x-a has an invalid value"},  // U+0100
      {{{"X-A", "\xe2\x82\xac"}}, "header x-a has an invalid value"},
      {{{"X-A", "\xff"}}, "header x-a has an invalid value"},
      {{{"X A", "v"}}, "header name \"X A\" is not a token"},
      {{{"", "v"}}, "header name \"\" is not a token"},
      {{{"X\nA", "v"}}, "header name \"X\\nA\" is not a token"},
      // Names are all tested before any value.
      {{{"X-A", "bad\n"}, {"Bad Name", "v"}}, "header name \"Bad Name\" is not a token"},
      // A value joined onto an earlier one is tested under that name.
      {{{"X-A", "ok"}, {"x-a", "\x01"}}, "header x-a has an invalid value"},
  };
  for (const auto& c : cases) {
    auto out = UpstreamHeaders(c.in);
    ASSERT_FALSE(out.ok()) << c.err;
    EXPECT_TRUE(IsProtoError(out.error()));
    EXPECT_EQ(out.error().Text(), c.err);
  }
}

// Checks that a very large head keeps its order and joins a repeat even after many names.
TEST(RequestTest, ManyHeaderNames) {
  // About as many as a 1 MiB head can hold.
  std::vector<Pair> pairs;
  // The final "X-0" repeats "x-0" with different case, so it must join the first entry.
  for (int i = 0; i < 60000; ++i) pairs.emplace_back(fmt::format("x-{}", i), "v");
  pairs.emplace_back("X-0", "w");
  auto req = BuildRequest("http://a.test/", "GET", pairs);
  ASSERT_TRUE(req.ok());
  // 60000 distinct names plus the User-Agent slot and Accept-Encoding; the repeat adds no entry.
  ASSERT_EQ(req->headers.size(), 60002u);  // User-Agent, the names, Accept-Encoding
  // Index 1 is the first page header, after User-Agent, now canonicalised and joined with ", ".
  EXPECT_EQ(req->headers[1], (Header{"X-0", "v, w"}));
}

TEST(RequestTest, DeclaredLength) {
  struct Case {
    std::vector<Pair> in;
    std::int64_t want;
  };
  // "", "7" passes because an empty value is never recorded, while "7", "" conflicts. The largest
  // int64_t passes and one more is refused.
  const Case cases[] = {
      {{}, -1},
      {{{"Content-Length", "10"}}, 10},
      {{{"content-length", " 5 "}, {"CONTENT-LENGTH", "5\t"}}, 5},
      {{{"content-length", "5"}, {"content-length", "6"}}, -1},
      {{{"content-length", ""}, {"content-length", "7"}}, 7},
      {{{"content-length", "7"}, {"content-length", ""}}, -1},
      {{{"content-length", "+5"}}, -1},
      {{{"content-length", "-5"}}, -1},
      {{{"content-length", "5 5"}}, -1},
      {{{"content-length", "0x10"}}, -1},
      {{{"content-length", "9223372036854775807"}}, 9223372036854775807},
      {{{"content-length", "9223372036854775808"}}, -1},
      {{{"x-content-length", "5"}}, -1},
  };
  for (const auto& c : cases) {
    // Prints the first value, if any, to name a failing case.
    EXPECT_EQ(DeclaredLength(c.in), c.want) << (c.in.empty() ? "" : c.in[0].second);
  }
}

TEST(RequestTest, BuildRequest) {
  // The page's Host is dropped, user-agent moves into the front slot though it comes third, and
  // "X-LATIN" is canonicalised to "X-Latin".
  auto req = BuildRequest("http://Example.test:8080/p?q#f", "get",
                          {{"x-request-id", "1"}, {"Host", "other"}, {"user-agent", "ua"}, {"X-LATIN", "\xc3\xa9"}});
  ASSERT_TRUE(req.ok()) << req.error();
  EXPECT_EQ(req->method, "GET");
  EXPECT_EQ(req->url.Href(), "http://example.test:8080/p?q");
  EXPECT_EQ(req->host, "example.test:8080");
  EXPECT_EQ(req->headers, (std::vector<Header>{{"User-Agent", "ua"},
                                               {"X-Request-Id", "1"},
                                               {"X-Latin", "\xe9"},
                                               {"Accept-Encoding", std::string(kAcceptEncoding)}}));
  // With no user-agent from the page, the front slot keeps its empty value.
  auto bare = BuildRequest("https://a.test/", "GET", {});
  ASSERT_TRUE(bare.ok());
  EXPECT_EQ(bare->headers.front(), (Header{"User-Agent", ""}));
}

TEST(RequestTest, BuildRequestReportsTheFirstFault) {
  struct Case {
    const char* url;
    const char* method;
    std::vector<Pair> pairs;
    const char* err;
  };
  // Each case has several faults; the method is checked before the URL, the URL before headers,
  // and header names before values.
  const Case cases[] = {
      {"ftp://a/", "TRACE", {{"a b", ""}}, "method TRACE is not allowed"},
      {"ftp://a/", "GET", {{"a b", ""}}, "url is not http or https"},
      {"http://a/", "GET", {{"x", "\n"}, {"a b", ""}}, "header name \"a b\" is not a token"},
  };
  for (const auto& c : cases) {
    auto req = BuildRequest(c.url, c.method, c.pairs);
    ASSERT_FALSE(req.ok());
    EXPECT_EQ(req.error().Text(), c.err);
  }
}

TEST(RequestTest, CanonicalNameAndLatin1Bytes) {
  EXPECT_EQ(CanonicalName("x-request-id"), "X-Request-Id");
  // No special casing: every word simply gets a capital first letter.
  EXPECT_EQ(CanonicalName("www-authenticate"), "Www-Authenticate");
  EXPECT_EQ(CanonicalName("a--b"), "A--B");
  EXPECT_EQ(Latin1Bytes("a\xc2\x80\xc3\xa9\xc3\xbf"), "a\x80\xe9\xff");
}

}  // namespace
}  // namespace zelk::caps::http
