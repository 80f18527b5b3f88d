#include "rtc/crc32c.h"

#include <usrsctp.h>

#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace zelk::rtc::internal {
namespace {

std::span<const std::uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(SctpChecksumTest, KnownValues) {
  // The check value of CRC-32C, and RFC 3720's 32 zero bytes, whose
  // checksum goes on the wire as aa 36 91 8a.
  const std::vector<std::uint8_t> zeros(32, 0);
  for (auto sum : {SctpChecksum, PortableSctpChecksum}) {
    EXPECT_EQ(sum(Bytes("123456789")), 0xE3069283u);
    std::uint32_t z = sum(zeros);
    std::uint8_t wire[4];
    std::memcpy(wire, &z, 4);
    EXPECT_EQ(wire[0], 0xaa);
    EXPECT_EQ(wire[1], 0x36);
    EXPECT_EQ(wire[2], 0x91);
    EXPECT_EQ(wire[3], 0x8a);
    EXPECT_EQ(sum({}), usrsctp_crc32c(nullptr, 0));
  }
}

// Every length up to a large packet's and any start in a word, against the
// library's own checksum.
TEST(SctpChecksumTest, MatchesUsrsctp) {
  std::vector<std::uint8_t> buf(1300);
  std::uint32_t x = 12345;
  for (auto& b : buf) {
    x = x * 1103515245 + 12345;
    b = static_cast<std::uint8_t>(x >> 16);
  }
  for (std::size_t offset = 0; offset < 8; ++offset) {
    for (std::size_t length = 0; offset + length <= buf.size(); ++length) {
      std::span<const std::uint8_t> p(buf.data() + offset, length);
      std::uint32_t want = usrsctp_crc32c(buf.data() + offset, length);
      ASSERT_EQ(SctpChecksum(p), want) << "offset " << offset << " length " << length;
      ASSERT_EQ(PortableSctpChecksum(p), want) << "offset " << offset << " length " << length;
    }
  }
}

}  // namespace
}  // namespace zelk::rtc::internal
