/*
 * Checks the Base64 encoders and decoders against golden tables and a round trip. Encode rows hold
 * hex data, then the standard and URL-safe encodings; decode rows hold the form, hex input, "ok"
 * or not, and the expected hex output or error text.
 */
#include "base/base64.h"

#include "base/golden_util_test.h"
#include "base/text.h"

namespace zelk::base {
namespace {

using testing::ReadGolden;
using testing::Unhex;

TEST(Base64Test, EncodeMatchesGolden) {
  for (const auto& row : ReadGolden("base64_encode.txt")) {
    ASSERT_GE(row.size(), 1u);
    const std::string data = Unhex(row[0]);
    // Empty encodings leave trailing fields empty.
    const std::string std = row.size() > 1 ? row[1] : "";
    const std::string url = row.size() > 2 ? row[2] : "";
    EXPECT_EQ(Base64Encode(data), std) << row[0];
    EXPECT_EQ(Base64URLEncode(data), url) << row[0];
    // value_or makes a failed decode show as a mismatch instead of reading an absent value.
    EXPECT_EQ(Base64Decode(std).value_or("<error>"), data);
    EXPECT_EQ(Base64URLDecode(url).value_or("<error>"), data);
  }
}

TEST(Base64Test, DecodeMatchesGolden) {
  for (const auto& row : ReadGolden("base64_decode.txt")) {
    ASSERT_EQ(row.size(), 4u);
    const std::string input = Unhex(row[1]);
    // Any form other than "std" goes to the URL-safe decoder.
    Result<std::string> got = row[0] == "std" ? Base64Decode(input) : Base64URLDecode(input);
    if (row[2] == "ok") {
      ASSERT_TRUE(got.ok()) << row[0] << " " << Quote(input) << ": " << got.error();
      EXPECT_EQ(*got, Unhex(row[3])) << row[0] << " " << Quote(input);
    } else {
      ASSERT_FALSE(got.ok()) << row[0] << " " << Quote(input);
      EXPECT_EQ(got.error().Text(), row[3]) << row[0] << " " << Quote(input);
    }
  }
}

TEST(Base64Test, AllByteValuesRoundTrip) {
  std::string data;
  for (int i = 0; i < 256; ++i) data += static_cast<char>(i);
  // Lengths 254, 255 and 256 leave remainders 2, 0 and 1 mod 3, so every final-group case is
  // encoded.
  for (size_t len : {size_t{254}, size_t{255}, size_t{256}}) {
    const std::string part = data.substr(0, len);
    EXPECT_EQ(*Base64Decode(Base64Encode(part)), part);
    EXPECT_EQ(*Base64URLDecode(Base64URLEncode(part)), part);
  }
}

}  // namespace
}  // namespace zelk::base
