#include "signal/tray/redact.h"

#include <gtest/gtest.h>

#include "base/text.h"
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

// Where secrets overlap, the longest one that starts at a place goes
// whole: replacing a shorter one first (the last part of one token, the
// head of another) would leave the rest of the longer one to be read.
TEST(RedactorTest, TheLongestSecretAtAPlaceGoesWhole) {
  Redactor r;
  r.Add("https://hub.example/join/x.Wn8Y");        // its last part is "Wn8Y"
  r.Add("https://hub.example/join/Wn8YbHc3Fd6J");  // a token that starts with it
  EXPECT_EQ(r.Redact("token Wn8YbHc3Fd6J, part Wn8Y"), "token <redacted>, part <redacted>");
}

// Redacting for a cut reads no further than the cut keeps, and what it
// keeps is what the whole redaction starts with: a secret that straddles
// the cut is hidden whole.
TEST(RedactorTest, ForACutReadsOnlyWhatIsKept) {
  Redactor r;
  r.Add("https://hub.example/join/ab.Tk4sWn8YbHc3");
  const std::string text = std::string(20, 'x') + "ab.Tk4sWn8YbHc3" + std::string(900000, 'y');
  for (size_t keep : {0, 5, 20, 22, 30, 40}) {
    std::string cut = r.Redact(text, keep);
    EXPECT_GT(cut.size(), keep);
    EXPECT_LT(cut.size(), keep + 16) << keep;
    EXPECT_EQ(r.Redact(text).substr(0, cut.size()), cut) << keep;
  }
  EXPECT_EQ(r.Redact("x ab.Tk4sWn8YbHc3", 1000), "x <redacted>");
  EXPECT_EQ(base::CutText(text, r.ForCut(), 24), std::string(20, 'x') + "<red…");
}

// The hub's texts are redacted before they are cut: a join URL whose
// middle the cut falls into is hidden whole, in the code and the message.
TEST(ErrorTest, AHubsTextsLoseTheirSecretsBeforeTheCut) {
  Redactor r;
  const std::string url = "https://hub.example/join/ab.Tk4sWn8YbHc3Fd6J";
  r.Add(url);
  const std::string text = std::string(240, 'x') + url;
  auto err = NewHubError(text, text, r);
  const std::string kept = std::string(240, 'x') + "<redacted>";
  EXPECT_EQ(err.Text(), "tray hub: " + kept + " (" + kept + ")");
  EXPECT_EQ(ErrorCode(err), kept);
  EXPECT_EQ(err.Text().find("Tk4s"), std::string::npos);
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
