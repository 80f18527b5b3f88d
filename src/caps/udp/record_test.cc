// The udp stream's OPEN and its records.
#include "caps/udp/record.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "link/reset_error.h"
#include "loop/loop.h"

namespace zelk::caps::udp {
namespace {

// Copies the bytes into a string so that EXPECT_EQ compares and prints them as text.
std::string str(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }

// Views the string's characters as bytes without copying, so the view is valid only while `s`
// lives.
std::span<const uint8_t> bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// A record whose header may lie about its lengths.
std::string raw(uint8_t type, uint16_t l, std::string_view addr, uint16_t port, uint32_t n, std::string_view payload) {
  // Builds, in order, a type byte, the address length `l` as two big-endian bytes, the address
  // text, the port as two big-endian bytes, the payload length `n` as four big-endian bytes, then
  // the payload. For example, raw(1, 3, "::1", 53, 0, "") is 1+2+3+2+4 = 12 bytes. Because `l` and
  // `n` are taken as given, a header can claim more or fewer bytes than follow it.
  std::string s;
  s += static_cast<char>(type);
  s += static_cast<char>(l >> 8);
  s += static_cast<char>(l);
  s += addr;
  s += static_cast<char>(port >> 8);
  s += static_cast<char>(port);
  // Shifts of 24, 16, 8 and 0 write the most significant byte first; the cast keeps only the low 8
  // bits of each shift.
  for (int shift = 24; shift >= 0; shift -= 8) s += static_cast<char>(n >> shift);
  s += payload;
  return s;
}
// Takes both lengths from the real sizes, so the header always matches what follows it.
std::string rec(std::string_view addr, uint16_t port, std::string_view payload, uint8_t type = kDatagram) {
  return raw(type, static_cast<uint16_t>(addr.size()), addr, port, static_cast<uint32_t>(payload.size()), payload);
}

// Bytes handed out in chunks of at most `piece`, then `end` (base::ErrEOF
// for the END); counts the credit returned.
struct Chunks {
  // The whole byte stream handed out across calls to take.
  std::string data;
  size_t piece;
  // Returned once `off` reaches the end of `data`.
  base::Error end;
  size_t off = 0;
  // Sum of the counts reported through the Source's consumed callback.
  size_t consumed = 0;
};

loop::Task<base::Result<link::Stream::Received>> take(std::shared_ptr<Chunks> c) {
  if (c->off == c->data.size()) {
    // The END is an empty Received; any other `end` is returned as an error.
    if (base::Is(c->end, base::ErrEOF)) co_return link::Stream::Received{};
    co_return c->end;
  }
  // For example, 20 bytes in pieces of 7 come out as 7, 7 and 6 bytes, and then `end`.
  size_t n = std::min(c->piece, c->data.size() - c->off);
  // Chunks may start inside their buffer.
  link::Stream::Received r{std::vector<uint8_t>(2 + n, '#'), 2};
  std::copy_n(c->data.data() + c->off, n, r.buf.data() + 2);
  c->off += n;
  co_return r;
}

// What reading records until the first error gives: one line per record,
// then the error's text ("EPROTO: ..." for a protocol error). Every byte
// taken must have had its credit returned by then.
std::vector<std::string> readAll(const std::string& data, int family, size_t piece, base::Error end = base::ErrEOF) {
  // Shared so that `consumed` can still be read here once BlockOn has returned.
  auto c = std::make_shared<Chunks>(Chunks{data, piece, end});
  // `c` and `family` are lambda parameters, so they are copied into the coroutine frame.
  auto lines = loop::BlockOn([](std::shared_ptr<Chunks> c, int family) -> loop::Task<std::vector<std::string>> {
    Reader reader(Source{.take = [c] { return take(c); }, .consumed = [c](size_t n) { c->consumed += n; }});
    // Reused across records; only the first r->size bytes belong to the current one.
    std::vector<uint8_t> payload;
    std::vector<std::string> out;
    for (;;) {
      auto r = co_await ReadRecord(reader, family, payload);
      if (!r.ok()) {
        out.push_back((IsProtocol(r.error()) ? "EPROTO: " : "") + r.error().Text());
        // Even a failing read must not have grown the buffer past the family's limit, including
        // for a header that claims 0xffffffff bytes.
        EXPECT_LE(payload.size(), MaxPayload(family));
        // Draining after a protocol error returns the credit of the bytes that follow, which the
        // check below requires.
        if (IsProtocol(r.error())) (void)co_await reader.Discard();
        co_return out;
      }
      std::string p(reinterpret_cast<const char*>(payload.data()), r->size);
      // Payloads over 16 bytes are shown by their length, so 65507 'a's become "65507".
      out.push_back(policy::AddrPort(r->addr, r->port).String() + " " + (p.size() > 16 ? std::to_string(p.size()) : p));
    }
  }(c, family));
  // Only an END lets the reader get through all the data; after another error, some bytes are
  // never taken.
  if (base::Is(end, base::ErrEOF)) {
    EXPECT_EQ(c->consumed, data.size()) << "credit not returned";
  }
  return lines;
}

TEST(ParseOpenTest, Family) {
  struct Case {
    const char* payload;
    int family;         // 0: refused
    const char* error;  // when refused
  };
  // These cases show that unknown fields are ignored and that "Family" matches. A family that is
  // missing, null or a number other than 4 or 6 gets its own error. A string family, a non-object
  // and cut-off JSON all count as malformed.
  const Case cases[] = {
      {R"({"kind":"udp","family":4})", 4, ""},
      {R"({"kind":"udp","family":6,"extra":{"a":1}})", 6, ""},
      {R"({"kind":"udp","Family":6})", 6, ""},
      {R"({"kind":"udp"})", 0, "udp OPEN needs family 4 or 6"},
      {R"({"kind":"udp","family":null})", 0, "udp OPEN needs family 4 or 6"},
      {R"({"kind":"udp","family":0})", 0, "udp OPEN needs family 4 or 6"},
      {R"({"kind":"udp","family":5})", 0, "udp OPEN needs family 4 or 6"},
      {R"({"kind":"udp","family":"4"})", 0, "malformed udp OPEN"},
      {R"([4])", 0, "malformed udp OPEN"},
      {R"({"kind":"udp",)", 0, "malformed udp OPEN"},
  };
  for (const auto& c : cases) {
    auto got = ParseOpen(c.payload);
    if (c.family != 0) {
      ASSERT_TRUE(got.ok()) << c.payload << ": " << got.error();
      EXPECT_EQ(*got, c.family) << c.payload;
    } else {
      ASSERT_FALSE(got.ok()) << c.payload;
      EXPECT_EQ(got.error().Text(), c.error) << c.payload;
    }
  }
  EXPECT_EQ(EncodeOpened("0.0.0.0:5353"), R"({"localAddr":"0.0.0.0:5353"})");
}

TEST(RecordTest, Layout) {
  // The record is type 2, address length 3, "::1", port 0x1234 and payload length 10, then the
  // text: 1+2+3+2+4+10 = 22 bytes. The length must be given because the literal holds NUL bytes.
  EXPECT_EQ(str(Record(kUnreachable, "::1", 0x1234, bytes("EACCES: no"))),
            std::string("\x02\x00\x03::1\x12\x34\x00\x00\x00\x0a"
                        "EACCES: no",
                        22));
  // Checks the test helper rec against the real encoder with an empty payload.
  EXPECT_EQ(str(Record(kDatagram, "10.0.0.1", 53, {})), rec("10.0.0.1", 53, ""));
  // The largest UDP payloads: 65535 less the 8-byte UDP header and the 20-byte IPv4 header, and
  // for IPv6 less only the UDP header.
  EXPECT_EQ(MaxPayload(4), 65507u);
  EXPECT_EQ(MaxPayload(6), 65527u);
}

TEST(ReadRecordTest, WellFormedRecordsInAnyPieces) {
  const std::string two = rec("192.0.2.1", 53, "hello") + rec("10.0.0.1", 65535, "");
  const std::string six = rec("2001:DB8::1", 443, "x");
  // Pieces of 1 split every header field, pieces of 7 split at uneven offsets, and 1 << 20 hands
  // over the whole stream at once.
  for (size_t piece : {size_t{1}, size_t{7}, size_t{1} << 20}) {
    SCOPED_TRACE(piece);
    EXPECT_EQ(readAll(two, 4, piece), (std::vector<std::string>{"192.0.2.1:53 hello", "10.0.0.1:65535 ", "EOF"}));
    // The address comes back lowercased, so the reader parses the text rather than passing it
    // through.
    EXPECT_EQ(readAll(six, 6, piece), (std::vector<std::string>{"[2001:db8::1]:443 x", "EOF"}));
    // A payload of exactly MaxPayload is accepted; one byte more is refused in BrokenRecords.
    EXPECT_EQ(readAll(rec("192.0.2.1", 9, std::string(65507, 'a')), 4, piece),
              (std::vector<std::string>{"192.0.2.1:9 65507", "EOF"}));
    EXPECT_EQ(readAll(rec("::1", 9, std::string(65527, 'a')), 6, piece),
              (std::vector<std::string>{"[::1]:9 65527", "EOF"}));
  }
}

TEST(ReadRecordTest, BrokenRecords) {
  struct Case {
    int family;
    std::string data;
    const char* error;
  };
  const std::string ok = rec("192.0.2.1", 53, "abc");
  // The cases cover record types other than datagram, addresses that are empty, too long, a name,
  // zoned or padded, a family mismatch (a mapped IPv4 address included), port 0, a length over the
  // limit, and an END after 1, 2 or 8 bytes or one byte short.
  const Case cases[] = {
      {4, rec("192.0.2.1", 53, "x", kUnreachable), "EPROTO: record type 2 from the page"},
      {4, rec("192.0.2.1", 53, "x", 0), "EPROTO: record type 0 from the page"},
      {4, raw(1, 0, "", 53, 0, ""), "EPROTO: the destination is not an IP literal"},
      {6, raw(1, 65, std::string(65, '1'), 53, 0, ""), "EPROTO: the destination is not an IP literal"},
      {4, rec("example.test", 53, ""), "EPROTO: the destination is not an IP literal"},
      {6, rec("fe80::1%eth0", 53, ""), "EPROTO: the destination is not an IP literal"},
      {4, rec(" 192.0.2.1", 53, ""), "EPROTO: the destination is not an IP literal"},
      {4, rec("::ffff:192.0.2.1", 53, ""), "EPROTO: the destination is not an IPv4 address"},
      {6, rec("::ffff:192.0.2.1", 53, ""), "EPROTO: the destination is not an IPv6 address"},
      {4, rec("2001:db8::1", 53, ""), "EPROTO: the destination is not an IPv4 address"},
      {6, rec("192.0.2.1", 53, ""), "EPROTO: the destination is not an IPv6 address"},
      {4, rec("192.0.2.1", 0, ""), "EPROTO: the destination port is 0"},
      {4, raw(1, 9, "192.0.2.1", 53, 65508, ""), "EPROTO: a datagram over 65507 bytes"},
      {6, raw(1, 3, "::1", 53, 65528, ""), "EPROTO: a datagram over 65527 bytes"},
      {6, raw(1, 3, "::1", 53, 0xffffffff, ""), "EPROTO: a datagram over 65527 bytes"},
      // The page's END inside a record, wherever it falls.
      {4, ok.substr(0, 1), "EPROTO: END inside a record"},
      {4, ok.substr(0, 2), "EPROTO: END inside a record"},
      {4, ok.substr(0, 8), "EPROTO: END inside a record"},
      {4, ok.substr(0, ok.size() - 1), "EPROTO: END inside a record"},
  };
  for (const auto& c : cases) {
    // Reading byte by byte and all at once must give the same error, wherever the record is split.
    for (size_t piece : {size_t{1}, size_t{1} << 20}) {
      auto got = readAll(c.data, c.family, piece);
      ASSERT_FALSE(got.empty());
      EXPECT_EQ(got.back(), c.error) << c.data << " in pieces of " << piece;
      // Only the error line: no broken record yields a record before failing.
      EXPECT_EQ(got.size(), 1u) << c.data;
    }
  }
  // Other read failures come back as they are, also inside a record.
  auto reset = link::NewResetError("ECONNRESET", "gone", true);
  // A non-END failure inside a record is passed through unchanged rather than turned into EPROTO;
  // the credit is not checked because the reader stops early.
  EXPECT_EQ(readAll(ok.substr(0, 5), 4, 1, reset), std::vector<std::string>{reset.Text()});
  EXPECT_EQ(readAll("", 4, 1, reset), std::vector<std::string>{reset.Text()});
}

}  // namespace
}  // namespace zelk::caps::udp
