/*
 * Tests the request head's decoding and framing. DecodeHead is checked against a table of JSON
 * texts and the exact error text each one gives. ReadHead is run through a fake reader that hands
 * out a few bytes per call, so both the length and the text arrive split. readHead drives one
 * ReadHead on its own io_context, and prefix writes the big-endian length by hand, so these tests
 * do not lean on Frame, which gets its own test last.
 */
#include "caps/http/head.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/detached.hpp>
#include <algorithm>
#include <optional>
#include <string>

namespace zelk::caps::http {
namespace {

// A reader over fixed bytes handing out at most `step` bytes a call, so
// that reads split anywhere; it counts what was taken.
struct FakeInput {
  std::string bytes;
  // Each call yields at most this many bytes, so with 3 the 4-byte length can never arrive in one
  // read.
  size_t step = 3;
  size_t pos = 0;
  // Returned with zero bytes on every call once the input is used up; ErrEOF is what ReadHead
  // turns into "the request ended inside its head", while any other error should come back
  // unchanged.
  base::Error end = base::ErrEOF;

  // The reader captures this, so the FakeInput must outlive every read; readHead keeps it by
  // reference until its io_context stops.
  Reader reader() {
    return [this](std::span<std::uint8_t> buf) -> loop::Task<link::IOResult> {
      if (pos == bytes.size()) co_return link::IOResult{0, end};
      size_t n = std::min({buf.size(), step, bytes.size() - pos});
      std::copy_n(bytes.data() + pos, n, buf.data());
      pos += n;
      co_return link::IOResult{n, base::Error()};
    };
  }
};

// io.run returns only when its one spawned task has finished, and that task sets out before it
// ends.
base::Result<RequestHead> readHead(FakeInput& in) {
  boost::asio::io_context io;
  std::optional<base::Result<RequestHead>> out;
  boost::asio::co_spawn(
      io, [&]() -> loop::Task<void> { out.emplace(co_await ReadHead(in.reader())); }, boost::asio::detached);
  io.run();
  return std::move(*out);
}

// Example: 0x100001 (1048577) gives the bytes 00 10 00 01.
std::string prefix(std::uint32_t n) {
  return std::string{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                     static_cast<char>(n)};
}

TEST(HeadTest, DecodeHead) {
  struct Case {
    const char* json;
    const char* err;  // "" when valid
  };
  // The "URL"/"Method" case shows keys matched whatever their ASCII case, with the unknown "x"
  // ignored; ["a",1] is a value of the wrong type, so it gives the plain message rather than the
  // pair message.
  const Case cases[] = {
      {R"({"url":"http://a/","method":"GET","headers":[]})", ""},
      {R"({"URL":"http://a/","Method":"GET","headers":[["a","b"]],"x":[1]})", ""},
      {R"({"url":"http://a/","method":"GET"})", "malformed request head"},
      {R"({"url":"http://a/","method":"GET","headers":null})", "malformed request head"},
      {R"({"url":null,"method":"GET","headers":[]})", "malformed request head"},
      {R"({"url":1,"method":"GET","headers":[]})", "malformed request head"},
      {R"({"url":"u","method":"GET","headers":{}})", "malformed request head"},
      {R"(["url"])", "malformed request head"},
      {"", "malformed request head"},
      {R"({"url":"u","method":"GET","headers":[]} x)", "malformed request head"},
      {R"({"url":"u","method":"G T","headers":[]})", "malformed request head: method is not a token"},
      {R"({"url":"u","method":"","headers":[]})", "malformed request head: method is not a token"},
      {R"({"url":"u","method":"GET","headers":[["a"]]})",
       "malformed request head: a header is not a [name, value] pair"},
      {R"({"url":"u","method":"GET","headers":[null]})",
       "malformed request head: a header is not a [name, value] pair"},
      {R"({"url":"u","method":"GET","headers":[["a",null]]})",
       "malformed request head: a header is not a [name, value] pair"},
      {R"({"url":"u","method":"GET","headers":[["a","b","c"]]})",
       "malformed request head: a header is not a [name, value] pair"},
      {R"({"url":"u","method":"GET","headers":[["a",1]]})", "malformed request head"},
      {R"({"url":"u","method":"GET","headers":["a"]})", "malformed request head"},
      // A type fault later in the list wins over a shape fault before it,
      // and the method's token test comes between the two.
      {R"({"url":"u","method":"GET","headers":[null,["a",1]]})", "malformed request head"},
      {R"({"url":"u","method":"G T","headers":[null]})", "malformed request head: method is not a token"},
  };
  for (const auto& c : cases) {
    auto head = DecodeHead(c.json);
    // An empty expected text marks a case that must decode.
    if (*c.err == '\0') {
      EXPECT_TRUE(head.ok()) << c.json << ": " << head.error();
      continue;
    }
    ASSERT_FALSE(head.ok()) << c.json;
    EXPECT_TRUE(IsProtoError(head.error())) << c.json;
    EXPECT_EQ(head.error().Text(), c.err) << c.json;
  }
}

TEST(HeadTest, DecodeHeadKeepsPairsInOrder) {
  auto head = DecodeHead(R"({"url":"http://a/#f","method":"patch","headers":[["X-A","1"],["x-a","2"],["Host","h"]]})");
  ASSERT_TRUE(head.ok()) << head.error();
  EXPECT_EQ(head->url, "http://a/#f");
  EXPECT_EQ(head->method, "patch");
  EXPECT_EQ(head->headers, (std::vector<Pair>{{"X-A", "1"}, {"x-a", "2"}, {"Host", "h"}}));
}

TEST(HeadTest, ReadHead) {
  const std::string json = R"({"url":"http://a/","method":"GET","headers":[]})";
  struct Case {
    std::string bytes;
    const char* err;  // "" when valid
  };
  // In order: no byte at all, input ending inside the prefix, input ending 10 bytes into a 20-byte
  // text, an empty text that DecodeHead refuses, a length one over the limit, and the largest
  // 32-bit length.
  const Case cases[] = {
      {prefix(json.size()) + json, ""},
      {"", "the request ended inside its head"},
      {std::string("\0\0\0", 3), "the request ended inside its head"},
      {prefix(20) + std::string(10, 'x'), "the request ended inside its head"},
      {prefix(0), "malformed request head"},
      {prefix(1048577) + json, "request head of 1048577 bytes is over 1048576"},
      {prefix(0xffffffff), "request head of 4294967295 bytes is over 1048576"},
  };
  for (const auto& c : cases) {
    FakeInput in{.bytes = c.bytes};
    auto head = readHead(in);
    if (*c.err == '\0') {
      EXPECT_TRUE(head.ok()) << head.error();
      continue;
    }
    ASSERT_FALSE(head.ok());
    EXPECT_TRUE(IsProtoError(head.error()));
    EXPECT_EQ(head.error().Text(), c.err);
  }
}

TEST(HeadTest, OverlongHeadIsRefusedBeforeItsText) {
  // The length alone decides the refusal, so only the 4 prefix bytes may be taken.
  FakeInput in{.bytes = prefix(1048577) + std::string(100, 'x')};
  ASSERT_FALSE(readHead(in).ok());
  EXPECT_EQ(in.pos, 4u);
}

TEST(HeadTest, HeadOfTheLimitIsRead) {
  std::string json = R"({"url":"http://a/","method":"GET","headers":[],"pad":")";
  // The 2 held back are the closing quote and brace, making the text exactly kMaxRequestHead long.
  json += std::string(kMaxRequestHead - json.size() - 2, 'p') + "\"}";
  ASSERT_EQ(json.size(), kMaxRequestHead);
  // Large steps keep the 1048580 bytes to about 15 reads, and the trailing "body" shows that
  // ReadHead stops at its frame's end.
  FakeInput in{.bytes = prefix(json.size()) + json + "body", .step = 70000};
  auto head = readHead(in);
  ASSERT_TRUE(head.ok()) << head.error();
  EXPECT_EQ(in.pos, 4 + kMaxRequestHead);  // the body stays unread
}

TEST(HeadTest, OtherReadErrorsPassUnchanged) {
  const base::Error reset = base::Error::New("ECONNRESET: link closed");
  // The empty input fails reading the length, and the other fails inside its text; in both cases
  // the end is a reset rather than ErrEOF, so it must not become a protocol error.
  for (std::string bytes : {std::string(), prefix(10) + "abc"}) {
    FakeInput in{.bytes = bytes, .end = reset};
    auto head = readHead(in);
    ASSERT_FALSE(head.ok());
    EXPECT_EQ(head.error(), reset);
    EXPECT_FALSE(IsProtoError(head.error()));
  }
}

TEST(HeadTest, Frame) {
  EXPECT_EQ(Frame("{}"), std::string("\0\0\0\x02{}", 6));
  // 0x010203 bytes give the length bytes 00 01 02 03, which checks the place of each byte.
  std::string big(0x010203, 'x');
  EXPECT_EQ(Frame(big).substr(0, 4), std::string("\0\x01\x02\x03", 4));
}

}  // namespace
}  // namespace zelk::caps::http
