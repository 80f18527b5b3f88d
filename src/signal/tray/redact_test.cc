#include "signal/tray/redact.h"

#include <gtest/gtest.h>

#include "signal/tray/error.h"
#include "signal/tray/origin.h"

namespace zelk::signal::tray {
namespace {

TEST(RedactorTest, HidesTheURLTheTokenItsDecodedFormAndItsLastPart) {
  Redactor r;
  r.Add("  https://hub.example/join/ab.cdef%41?x=1  ");
  EXPECT_EQ(r.Redact("to https://hub.example/join/ab.cdef%41?x=1 now"), "to <redacted> now");
  EXPECT_EQ(r.Redact("token ab.cdef%41, decoded ab.cdefA, tail cdef%41"),
            "token <redacted>, decoded <redacted>, tail <redacted>");
  // A short secret is never replaced: it would blank out ordinary words.
  Redactor s;
  s.Add("https://hub.example/join/abc.xyz");
  EXPECT_EQ(s.Redact("xyz abc.xyz"), "xyz <redacted>");
  s.Add("  ");
  EXPECT_EQ(s.Redact("ok"), "ok");
}

TEST(OriginTest, HubOrigins) {
  struct Case {
    std::string url, origin;
  } cases[] = {
      {"HTTPS://HUB.Example/join/t", "https://hub.example:443"},
      {"https://hub.example:443/join/t", "https://hub.example:443"},
      {"https://hub.example:8443/join/t", "https://hub.example:8443"},
      {"http://localhost/join/t", "http://localhost:80"},
      {"http://[::1]:9/join/t", "http://::1:9"},
      {"https://hub.example/join/", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(HubOrigin(c.url), c.origin) << c.url;
}

TEST(ErrorTest, CodesComeFromTheFirstHubErrorInTheChain) {
  auto err = base::Wrap(NewHubError("TRAY_EXPIRED", "gone"), "dial");
  EXPECT_EQ(err.Text(), "dial: tray hub: gone (TRAY_EXPIRED)");
  EXPECT_EQ(ErrorCode(err), "TRAY_EXPIRED");
  EXPECT_EQ(ErrorCode(base::Error::New("plain")), "");
  EXPECT_EQ(ErrorCode(base::Error()), "");
  EXPECT_EQ(NewHubError(kInvalidAnswer, "empty answer").Text(), "tray hub: empty answer (INVALID_ANSWER)");
  EXPECT_TRUE(FatalMessage("UNTRUSTED").has_value());
  EXPECT_FALSE(FatalMessage("NETWORK").has_value());
}

// A hub's message and code are its own text: a megabyte of either is shown
// cut short wherever the error is.
TEST(ErrorTest, AHubsLongTextsAreCutShort) {
  auto err = NewHubError(std::string(900000, 'C'), std::string(900000, 'm'));
  ASSERT_LT(err.Text().size(), 1024u);
  EXPECT_EQ(err.Text(), "tray hub: " + std::string(256, 'm') + "… (" + std::string(256, 'C') + "…)");
  EXPECT_EQ(ErrorCode(err), std::string(256, 'C') + "…");
}

}  // namespace
}  // namespace zelk::signal::tray

namespace zelk::signal::tray {
namespace {

TEST(RedactorTest, TheListIsBounded) {
  Redactor r;
  EXPECT_TRUE(r.Add("https://hub.example/join/same"));
  // A repeat lists nothing new.
  for (int i = 0; i < 10000; ++i) ASSERT_TRUE(r.Add("https://hub.example/join/same"));
  int added = 0;
  while (r.Add("https://hub.example/join/t" + std::to_string(added))) ++added;
  EXPECT_LT(added, static_cast<int>(Redactor::kMaxSecrets));
  EXPECT_GT(added, 1000);
  EXPECT_EQ(r.Redact("https://hub.example/join/t7"), "<redacted>");
  EXPECT_FALSE(r.Add(std::string(Redactor::kMaxSecretBytes, 'x')));
}

}  // namespace
}  // namespace zelk::signal::tray
