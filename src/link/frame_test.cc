/*
 * Tests the frame codec and reset-reason parsing against fixed bytes and strings. Encoding is
 * checked byte by byte and then decoded back. Decode errors are matched by exact text and by
 * wrapping ErrMalformedFrame. ParseReset's split of a reason into code and message is checked
 * together with the text of the error it builds.
 */
#include "link/frame.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "link/errors.h"
#include "link/reset_error.h"

namespace zelk::link {
namespace {

// Builds a frame by hand, apart from EncodeFrame: the type byte, the id's four bytes high first,
// then `payload` bytes of 'x'. It does no checks, so it can make the invalid frames the table
// needs.
std::vector<uint8_t> frameBytes(uint8_t type, uint32_t id, size_t payload) {
  std::vector<uint8_t> b = {type, uint8_t(id >> 24), uint8_t(id >> 16), uint8_t(id >> 8), uint8_t(id)};
  b.resize(5 + payload, 'x');
  return b;
}

TEST(FrameTest, EncodeIsTypeBigEndianIdPayload) {
  // Type 6 is CREDIT, and id 0x01020304 goes out as bytes 1, 2, 3, 4. The payload 00 00 10 00 read
  // big-endian is 0x1000, the 4096 that CreditAmount returns.
  auto b = EncodeFrame(FrameType::kCredit, 0x01020304, std::string_view("\x00\x00\x10\x00", 4));
  EXPECT_EQ(b, (std::vector<uint8_t>{6, 1, 2, 3, 4, 0, 0, 0x10, 0}));
  auto f = DecodeFrame(b);
  ASSERT_TRUE(f.ok()) << f.error();
  EXPECT_EQ(f->type, FrameType::kCredit);
  EXPECT_EQ(f->id, 0x01020304u);
  EXPECT_EQ(CreditAmount(f->payload), 4096u);
  // The payload views the input.
  EXPECT_EQ(f->payload.data(), b.data() + 5);
}

TEST(FrameTest, DecodeChecksInOrder) {
  struct Case {
    std::vector<uint8_t> bytes;
    std::string want;  // empty: decodes
  };
  // Sizes in the messages are whole frames, 5 header bytes plus payload: 65537 payload bytes make
  // 65542, and 65536 is the largest accepted. Types 0 and 7 fall outside the enum's 1 to 6.
  std::vector<Case> cases = {
      {{1, 0, 0, 0}, "malformed frame: 4 bytes"},
      {{}, "malformed frame: 0 bytes"},
      {frameBytes(3, 1, 65537), "malformed frame: 65542 bytes is over the message size"},
      {frameBytes(7, 1, 0), "malformed frame: unknown type 7"},
      {frameBytes(0, 1, 0), "malformed frame: unknown type 0"},
      // The type is checked before the id.
      {frameBytes(9, 0, 0), "malformed frame: unknown type 9"},
      {frameBytes(3, 0, 1), "malformed frame: stream id 0"},
      {frameBytes(4, 2, 1), "malformed frame: END with a payload"},
      {frameBytes(6, 2, 3), "malformed frame: CREDIT of 3 bytes"},
      {frameBytes(6, 2, 5), "malformed frame: CREDIT of 5 bytes"},
      {frameBytes(3, 1, 65536), ""},
      {frameBytes(4, 1, 0), ""},
      {frameBytes(5, 0xffffffff, 0), ""},
  };
  for (const auto& c : cases) {
    auto f = DecodeFrame(c.bytes);
    if (c.want.empty()) {
      EXPECT_TRUE(f.ok()) << f.error();
      continue;
    }
    ASSERT_FALSE(f.ok()) << c.want;
    EXPECT_EQ(f.error().Text(), c.want);
    EXPECT_TRUE(base::Is(f.error(), ErrMalformedFrame)) << c.want;
  }
}

TEST(ResetErrorTest, ParseAndText) {
  struct Case {
    std::string reason;
    bool remote;
    std::string code, message, text;
  };
  // Code and message split at the first colon and are each trimmed of spaces. Later colons stay in
  // the message, and Reason joins the two again with ": ".
  std::vector<Case> cases = {
      {"EBUSY", false, "EBUSY", "", "stream reset (local): EBUSY"},
      {"ECONNREFUSED: connection refused", true, "ECONNREFUSED", "connection refused",
       "stream reset (remote): ECONNREFUSED: connection refused"},
      {"  EPROTO  :   bad OPEN  ", false, "EPROTO", "bad OPEN", "stream reset (local): EPROTO: bad OPEN"},
      {"EIO: a: b", false, "EIO", "a: b", "stream reset (local): EIO: a: b"},
      {"  ETIMEDOUT ", false, "ETIMEDOUT", "", "stream reset (local): ETIMEDOUT"},
  };
  for (const auto& c : cases) {
    base::Error err = ParseReset(c.reason, c.remote);
    const auto* r = base::As<ResetError>(err);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->Code(), c.code);
    EXPECT_EQ(r->Message(), c.message);
    EXPECT_EQ(r->Remote(), c.remote);
    EXPECT_EQ(err.Text(), c.text);
    EXPECT_EQ(r->Reason(), c.message.empty() ? c.code : c.code + ": " + c.message);
  }
}

}  // namespace
}  // namespace zelk::link
