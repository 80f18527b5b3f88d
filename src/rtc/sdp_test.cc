/*
 * Checks Parse against a browser-style offer and against descriptions it must refuse. It also
 * checks that its errors quote the text at fault with the caller's redaction applied before the
 * cut, and that an answer from Build parses back to the values it was built from. Each refusal is
 * matched on the start of the error text, so a case fails if Parse stops at another check first.
 */
#include "rtc/sdp.h"

#include <gtest/gtest.h>

namespace zelk::rtc::sdp {
namespace {

// A browser-style offer: an audio section first, then data; credentials and
// fingerprint at session level for the first case of the table below.
constexpr const char* kOffer =
    "v=0\r\n"
    "o=- 1 2 IN IP4 127.0.0.1\r\n"
    "s=-\r\n"
    "t=0 0\r\n"
    "a=group:BUNDLE a1 d1\r\n"
    "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\n"
    "a=mid:a1\r\n"
    "a=ice-ufrag:AUDIO\r\n"
    "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
    "c=IN IP4 0.0.0.0\r\n"
    "a=candidate:1 1 udp 2113937151 1f2e.local 50000 typ host generation 0\r\n"
    "a=end-of-candidates\r\n"
    "a=ice-ufrag:UF\r\n"
    "a=ice-pwd:PWDPWDPWDPWDPWDPWDPWDPWD\r\n"
    "a=fingerprint:SHA-256 AA:BB\r\n"
    "a=setup:actpass\r\n"
    "a=mid:d1\r\n"
    "a=sctp-port:5001\r\n"
    "a=max-message-size:262144\r\n";

// kOffer gives the audio section its own ice-ufrag before the data section; only the data
// section's attributes count, and the fingerprint algorithm comes back lowercased.
TEST(SdpTest, ReadsTheDataSection) {
  auto d = Parse(kOffer);
  ASSERT_TRUE(d.ok()) << d.error();
  ASSERT_EQ(d->media.size(), 2u);
  EXPECT_EQ(d->dataIndex, 1u);
  EXPECT_EQ(d->media[1].mid, "d1");
  EXPECT_EQ(d->iceUfrag, "UF") << "the audio section's ufrag is not ours";
  EXPECT_EQ(d->icePwd, "PWDPWDPWDPWDPWDPWDPWDPWD");
  ASSERT_EQ(d->fingerprints.size(), 1u);
  EXPECT_EQ(d->fingerprints[0].algorithm, "sha-256");
  EXPECT_EQ(d->fingerprints[0].value, "AA:BB");
  EXPECT_EQ(d->setup, "actpass");
  EXPECT_EQ(d->sctpPort, 5001);
  EXPECT_EQ(d->maxMessageSize, 262144u);
  ASSERT_EQ(d->candidates.size(), 1u);
  // rfind at position 0 tests for a prefix: the candidate keeps its "candidate:" text.
  EXPECT_EQ(d->candidates[0].rfind("candidate:1 1 udp", 0), 0u);
  EXPECT_TRUE(d->endOfCandidates);
}

// The section itself says nothing, so ufrag, pwd and fingerprint come from session level, setup
// defaults to actpass and the port to 5000.
TEST(SdpTest, SessionLevelAttributesApplyToTheSection) {
  auto d = Parse(
      "v=0\r\na=ice-ufrag:S\r\na=ice-pwd:SP\r\na=fingerprint:sha-256 01:02\r\n"
      "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=mid:0\r\n");
  ASSERT_TRUE(d.ok()) << d.error();
  EXPECT_EQ(d->iceUfrag, "S");
  EXPECT_EQ(d->fingerprints.at(0).value, "01:02");
  EXPECT_EQ(d->setup, "actpass");
  EXPECT_EQ(d->sctpPort, 5000);
  EXPECT_FALSE(d->maxMessageSize.has_value());
}

TEST(SdpTest, RefusesDescriptionsWeCannotUse) {
  const std::string data = "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n";
  const std::string creds = "a=ice-ufrag:u\r\na=ice-pwd:p\r\n";
  const std::string fp = "a=fingerprint:sha-256 01\r\n";
  // The legacy section fails because its proto is DTLS/SCTP and its format a number. 70000 is past
  // a uint16_t, -1 has no unsigned reading, and "hello" has no '=' as its second byte. Credentials
  // are checked before the fingerprint, so each of those two cases lacks only one.
  struct Case {
    const char* name;
    std::string text;
    const char* error;
  } cases[] = {
      {"empty", "", "not a session description"},
      {"no data section", "v=0\r\nm=audio 9 RTP/AVP 0\r\n" + creds + fp, "no data channel section"},
      {"legacy sctpmap section", "v=0\r\nm=application 9 DTLS/SCTP 5000\r\n" + creds + fp, "no data channel section"},
      {"no fingerprint", "v=0\r\n" + data + creds, "no DTLS fingerprint"},
      {"no credentials", "v=0\r\n" + data + fp, "no ICE credentials"},
      {"bad setup", "v=0\r\n" + data + creds + fp + "a=setup:both\r\n", "bad setup \"both\""},
      {"bad port", "v=0\r\n" + data + creds + fp + "a=sctp-port:70000\r\n", "bad sctp-port \"70000\""},
      {"bad size", "v=0\r\n" + data + creds + fp + "a=max-message-size:-1\r\n", "bad max-message-size \"-1\""},
      {"bad fingerprint", "v=0\r\n" + data + creds + "a=fingerprint:sha-256\r\n", "bad fingerprint line"},
      {"not sdp", "hello\r\n", "bad line \"hello\""},
  };
  // rfind at 0 checks that the error text begins with the expected message.
  for (const auto& c : cases) {
    auto d = Parse(c.text);
    ASSERT_FALSE(d.ok()) << c.name;
    EXPECT_EQ(d.error().Text().rfind(c.error, 0), 0u) << c.name << ": " << d.error();
  }
}

// Every line an error quotes is cut short with the caller's secrets hidden
// first: a secret that the cut at 256 bytes falls into is gone whole.
TEST(SdpTest, QuotedLinesLoseTheCallersSecretsBeforeTheCut) {
  const std::string secret = "jobi/Zs1tQn5XiW8bBc3yXe9V";
  // Replaces every occurrence of the secret, whatever the second argument.
  const base::Redaction hide = [&](std::string_view text, size_t) {
    std::string out(text);
    for (size_t at = out.find(secret); at != std::string::npos; at = out.find(secret)) {
      out.replace(at, secret.size(), base::kRedacted);
    }
    return out;
  };
  // A valid head with credentials; fp is added so that the setup case gets past the fingerprint
  // check.
  const std::string head =
      "v=0\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=ice-ufrag:u\r\na=ice-pwd:p\r\n";
  const std::string fp = "a=fingerprint:sha-256 01\r\n";
  // `prefix` the quoted text starts with, so that the cut falls 10 bytes
  // into the secret.
  auto at = [&](std::string prefix) { return prefix + std::string(246 - prefix.size(), 'x') + secret; };
  // Each name is also the start of its expected error. The quoted text starts with the prefix
  // given to at(): the whole line for bad line and bad media line, the attribute after "a=" for
  // the fingerprint, and the value after the colon for port, size and setup.
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"bad line", "v=0\r\n" + at("") + "\r\n"},
      {"bad media line", "v=0\r\n" + at("m=") + "\r\n"},
      {"bad fingerprint", head + "a=" + at("fingerprint:") + " two three\r\n"},
      {"bad sctp-port", head + fp + "a=sctp-port:" + at("") + "\r\n"},
      {"bad max-message-size", head + fp + "a=max-message-size:" + at("") + "\r\n"},
      {"bad setup", head + fp + "a=setup:" + at("") + "\r\n"},
  };
  // at() pads to 246 bytes, so the secret starts at byte 246 and a cut at 256 keeps its first 10
  // bytes. Without redaction those 10 bytes show. With it, not even the first 4 do, so the secret
  // was replaced before the cut.
  for (const auto& c : cases) {
    auto plain = Parse(c.text);
    ASSERT_FALSE(plain.ok()) << c.name;
    EXPECT_NE(plain.error().Text().find(secret.substr(0, 10)), std::string::npos) << c.name << ": " << plain.error();
    auto redacted = Parse(c.text, hide);
    ASSERT_FALSE(redacted.ok()) << c.name;
    EXPECT_EQ(redacted.error().Text().rfind(c.name, 0), 0u) << redacted.error();
    EXPECT_NE(redacted.error().Text().find("<redacted>"), std::string::npos) << c.name << ": " << redacted.error();
    EXPECT_EQ(redacted.error().Text().find(secret.substr(0, 4)), std::string::npos) << c.name;
  }
}

// The answer echoes the audio section with port 0 and its own proto and format, and bundles only
// d1. It still parses back with the data section at index 1 and our credentials, setup,
// fingerprint and size.
TEST(SdpTest, AnswerRejectsSectionsOtherThanData) {
  auto offer = Parse(kOffer);
  ASSERT_TRUE(offer.ok());
  LocalParams p;
  p.sessionId = "42";
  p.iceUfrag = "me";
  p.icePwd = "secret";
  p.fingerprint = {"sha-256", "01:02"};
  p.setup = "active";
  p.maxMessageSize = 262144;
  p.media = offer->media;
  p.dataIndex = offer->dataIndex;
  std::string answer = Build(p);
  EXPECT_NE(answer.find("m=audio 0 UDP/TLS/RTP/SAVPF 111\r\n"), std::string::npos) << answer;
  EXPECT_NE(answer.find("a=group:BUNDLE d1\r\n"), std::string::npos) << answer;
  // Our own answer reads back as what we meant.
  auto back = Parse(answer);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(back->dataIndex, 1u);
  EXPECT_EQ(back->media[1].mid, "d1");
  EXPECT_EQ(back->iceUfrag, "me");
  EXPECT_EQ(back->setup, "active");
  EXPECT_EQ(back->fingerprints.at(0).value, "01:02");
  EXPECT_EQ(back->maxMessageSize, 262144u);
}

}  // namespace
}  // namespace zelk::rtc::sdp
