/*
 * Checks the fingerprint text helpers against a 64-character sample, then drives Fingerprint and
 * WithCandidates from peer_conn.h through tables of SDP inputs with expected results. Each table
 * row runs under SCOPED_TRACE so a failure names its input.
 */
#include "signal/loopback/fingerprint.h"

#include <gtest/gtest.h>

#include "signal/loopback/peer_conn.h"

namespace zelk::signal::loopback {
namespace {

// 64 characters (4 + 58 + 2) with distinct ends, so ShortFingerprint's output shows which bytes it
// keeps.
const std::string kFP = "3fa2" + std::string(58, '0') + "9e";

TEST(FingerprintTextTest, NormalColonAndShortForms) {
  EXPECT_EQ(NormalizeFingerprint("  3F:A2:9E \n"), "3fa29e");
  EXPECT_EQ(Colons("3fa2"), "3F:A2");
  EXPECT_EQ(Colons("3fa"), "3F:A");
  std::string colons = Colons(kFP);
  // 32 pairs joined by 31 colons make 95 characters; normalizing that round-trips to kFP.
  EXPECT_EQ(colons.size(), 32u * 2 + 31);
  EXPECT_EQ(NormalizeFingerprint(colons), kFP);
  EXPECT_EQ(ShortFingerprint(kFP), "3fa2\u20269e");
  // 7 bytes is the longest text left whole; 8 is the first to be shortened.
  EXPECT_EQ(ShortFingerprint("abcdefg"), "abcdefg");
  EXPECT_EQ(ShortFingerprint("abcdefgh"), "abcd\u2026gh");
}

TEST(FingerprintTest, TheOfferNamesOneSha256Value) {
  std::string upper = Colons(kFP);
  // Rows cover an upper-case colon form, one value written twice, two differing values, sha-1
  // only, 63 characters, an empty sha-256 line, sha-1 before sha-256, and no text.
  struct Case {
    std::string sdp;
    std::string want;  // empty: refused
  } cases[] = {
      {"v=0\r\na=fingerprint:SHA-256 " + upper + "\r\n", kFP},
      {"a=fingerprint:sha-256 " + kFP + "\na=fingerprint:sha-256 " + upper + "\n", kFP},
      {"a=fingerprint:sha-256 " + kFP + "\na=fingerprint:sha-256 " + std::string(64, 'a') + "\n", ""},
      {"a=fingerprint:sha-1 " + kFP.substr(0, 40) + "\n", ""},
      {"a=fingerprint:sha-256 " + kFP.substr(0, 63) + "\n", ""},
      {"a=fingerprint:sha-256\na=fingerprint:sha-1 00\n", ""},
      {"a=fingerprint:sha-1 00\na=fingerprint:sha-256 " + kFP + "\n", kFP},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sdp);
    auto fp = Fingerprint(c.sdp);
    if (c.want.empty()) {
      ASSERT_FALSE(fp.ok());
      // Every refusal, whatever its cause, yields this single message.
      EXPECT_EQ(fp.error().Text(), "loopback: the offer has no single sha-256 fingerprint");
    } else {
      ASSERT_TRUE(fp.ok()) << fp.error();
      EXPECT_EQ(*fp, c.want);
    }
  }
}

TEST(WithCandidatesTest, CandidatesLandInTheirMediaSection) {
  const std::string two =
      "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
      "a=mid:0\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=mid:1\r\n\r\n";
  auto c = [](std::string text, std::optional<std::string> mid, std::optional<uint16_t> index) {
    return Candidate{std::move(text), std::move(mid), index, std::nullopt};
  };
  // The expected texts show mid choosing the section before index, an unknown mid falling back to
  // index, no mid or index meaning the first section, an out-of-range index dropping the
  // candidate, a= never doubled, one end-of-candidates per section, trailing blank lines removed,
  // the input's line endings kept, and no change without an m= line.
  struct Case {
    std::string name;
    std::string answer;
    std::vector<Candidate> cands;
    std::string want;
  } cases[] = {
      {"mid wins over index",
       two,
       {c("candidate:1 1 udp 1 127.0.0.1 5000 typ host", "1", 0)},
       "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=mid:0\r\n"
       "a=end-of-candidates\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=mid:1\r\n"
       "a=candidate:1 1 udp 1 127.0.0.1 5000 typ host\r\na=end-of-candidates\r\n"},
      {"unknown mid falls back to the index, a= once",
       two,
       {c("a=candidate:2 1 udp 1 127.0.0.1 5001 typ host", "x", 0), c("candidate:3", std::nullopt, std::nullopt),
        c("candidate:4", std::nullopt, 5)},
       "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=mid:0\r\n"
       "a=candidate:2 1 udp 1 127.0.0.1 5001 typ host\r\na=candidate:3\r\na=end-of-candidates\r\n"
       "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=mid:1\r\na=end-of-candidates\r\n"},
      {"newlines kept, no second end",
       "v=0\nm=application 9 x\na=end-of-candidates\n\n\n",
       {c("candidate:5", "", 0)},
       "v=0\nm=application 9 x\na=end-of-candidates\na=candidate:5\n"},
      {"no media section", "v=0\r\ns=-\r\n", {c("candidate:6", std::nullopt, 0)}, "v=0\r\ns=-\r\n"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(WithCandidates(tc.answer, tc.cands), tc.want);
  }
}

}  // namespace
}  // namespace zelk::signal::loopback
