/*
 * Tests the scrubber in four ways: whole messages through Scrub, free text through CutEmbedded on
 * a scrubber given extra origins, a guard whose session has failed navigation URLs, and the
 * exposed internals one by one. Most tests are tables of cases checked in a loop, with the case
 * name or input attached to each failure. The message table builds its protected URLs from
 * Domain(). Its scrubber collects log lines, so the test can check the first blanking it logged.
 */
#include "caps/cdp/scrub.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "caps/cdp/guard_test_util.h"

namespace zelk::caps::cdp {
namespace {

using testing::AddNavGuard;
using testing::AddSession;
using testing::Domain;
using testing::Logged;

// `inner` percent-encoded `times` times over (only "%", ":" and "/").
std::string Encoded(std::string inner, int times) {
  // Each pass encodes the previous pass's output, so an earlier layer's "%" becomes "%25": "a:/"
  // becomes "a%3A%2F" after one pass and "a%253A%252F" after two.
  for (int i = 0; i < times; ++i) {
    std::string out;
    for (char c : inner) {
      // Escaping "%" makes the layers come off one decode at a time: "%253A" decodes to "%3A", and
      // that decodes to ":".
      if (c == '%') out += "%25";
      else if (c == ':') out += "%3A";
      else if (c == '/') out += "%2F";
      else out += c;
    }
    inner = out;
  }
  return inner;
}

// The text is pasted in without JSON escaping, so callers must pass text with no quotes or
// backslashes.
std::string Message(const std::string& text) { return R"({"params":{"text":")" + text + R"("}})"; }

// Every case goes through Scrub with no failed forms and no evidence; an empty want means the
// output must equal the input byte for byte.
TEST(ScrubTest, Messages) {
  const std::string d = Domain();
  const std::string site = "https://app." + d;
  // manyChecks holds 65 URLs with different hosts and is expected blanked, while oneRepeated holds
  // one URL 65 times and is expected unchanged, so repeating the same URL does not exhaust the
  // check budget.
  std::string manyChecks, oneRepeated;
  for (int i = 0; i < 65; ++i) {
    manyChecks += "ftp://h" + std::to_string(i) + ".test/ ";
    oneRepeated += "ftp://h.test/ ";
  }
  const std::string longHost(5000, 'a');
  struct Case {
    std::string name;
    std::string in;
    std::string want;  // the input itself when empty
  };
  // A protected URL is cut back to scheme and host and its urlFragment is blanked. In the headers
  // case the output lists Referer before value, so a changed message comes back re-encoded rather
  // than edited in place.
  const Case cases[] = {
      {"untouched, byte for byte", R"({"b":1.50, "a":"https://other.test/x?u=https://other.test/"})", ""},
      {"not an object", R"([1,"https://app.)" + d + R"(/"])", ""},
      {"a url member and its fragment",
       R"({"method":"Page.frameNavigated","params":{"frame":{"url":")" + site + R"(/secret?x#y","urlFragment":"#y"}}})",
       R"({"method":"Page.frameNavigated","params":{"frame":{"url":")" + site + R"(","urlFragment":""}}})"},
      {"an unparseable url member is blanked with its fragments",
       R"({"frame":{"url":"http://[::1/","urlFragment":"#y"}})", R"({"frame":{"url":"","urlFragment":""}})"},
      {"a fragment beside a plain url stays", R"({"frame":{"url":"https://other.test/","urlFragment":"#y"}})", ""},
      {"embedded in free text", Message("see " + site + "/secret?q=1 and https://other.test/a ok"),
       R"({"params":{"text":"see )" + site + R"( and https://other.test/a ok"}})"},
      {"page values are never scrubbed",
       R"({"result":{"value":")" + site + R"(/x","arguments":[")" + site + R"(/y"]}})", ""},
      {"inside headers they are", R"({"headers":{"value":")" + site + R"(/x","Referer":")" + site + R"(/y"}})",
       R"({"headers":{"Referer":")" + site + R"(","value":")" + site + R"("}})"},
      {"encoded inside a query parameter", Message("https://other.test/?next=" + Encoded(site + "/s", 1) + "&x=1"),
       Message("https://other.test/?next=" + site + "&x=1")},
      {"encoded twice", Message("go " + Encoded(site + "/s", 2) + " now"), Message("go " + site + " now")},
      {"encoded five times", Message("go " + Encoded(site + "/s", 5) + " now"), Message("go " + site + " now")},
      {"encoded six times: blanked", Message("go " + Encoded(site + "/s", 6) + " now"), Message("")},
      {"65 URLs to check: blanked", Message(manyChecks), Message("")},
      {"one URL 65 times", Message(oneRepeated), ""},
      {"a protected host without a scheme", Message("visit app." + d + "/secret/page now"),
       Message("visit app." + d + " now")},
      {"a protected host and a bare slash", Message("visit app." + d + "/ now"), ""},
      {"a long authority of an http URL", Message("https://" + longHost + "/x"), ""},
      {"a long authority of a protected scheme", Message("chrome://" + longHost + "/x"), Message("")},
      {"an internal page in text", Message("open chrome://settings/passwords please"),
       Message("open chrome://settings please")},
      {"a wrapped URL keeps its wrapper", Message("view-source:" + site + "/x"), Message("view-source:" + site)},
      {"already redacted", Message("at " + site + "/ now"), ""},
      {"a scheme glued to the word before it", Message("see x" + site + "/secret?q=1 now"),
       Message("see x" + site + " now")},
      {"glued after a dot, encoded", Message("a." + Encoded(site + "/s?t=1", 1)), Message("a." + site)},
      {"an internal page glued to a word", Message("openchrome://settings/passwords"),
       Message("openchrome://settings")},
      {"an internal page by its alias, glued", Message("Cabout://settings/passwords"), Message("Cabout://settings")},
      {"an ordinary URL glued to a word", Message("xhttps://other.test/a"), ""},
  };
  Logged l;
  Scrubber s(protect::Origins(), [&l](const std::string& line) { l.lines->push_back(line); });
  for (const Case& tc : cases) {
    EXPECT_EQ(s.Scrub(tc.in), tc.want.empty() ? tc.in : tc.want) << tc.name;
  }
  // The front line must be the six-times-encoded case, so no earlier case may log anything; its
  // length is that of the text alone, not of the whole message.
  ASSERT_FALSE(l.lines->empty());
  EXPECT_EQ(l.lines->front(), "cdp: scrub blanked kind=metadata length=" +
                                  std::to_string(std::string("go " + Encoded(site + "/s", 6) + " now").size()));
}

// The extra origins are given by address and by host with a port; the scrubber has no log
// function.
TEST(ScrubTest, AnAddressOfAnExtraOriginInAnySpelling) {
  Scrubber s(protect::MustNew({"http://192.0.2.7", "http://localhost:5173"}), nullptr);
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"go to http://0xc0.0.2.7/x now", "go to http://192.0.2.7 now"},
      {"go to http://3221225991/x now", "go to http://192.0.2.7 now"},
      {"go to http://192.0.2.8/x now", ""},
      {"dev at http://localhost:5173/app?x", "dev at http://localhost:5173"},
      {"dev at http://localhost:5174/app", ""},
      {"dev at localhost:5173/app", "dev at localhost:5173"},
      {"dev at xhttp://localhost:5173/app", "dev at xhttp://localhost:5173"},
  };
  for (const Case& tc : cases) {
    std::optional<std::string> got = s.CutEmbedded(tc.in, "metadata");
    // An empty want means CutEmbedded must return nullopt; the message shows what it returned
    // instead.
    if (tc.want.empty()) {
      EXPECT_FALSE(got.has_value()) << tc.in << " gave " << got.value_or("");
    } else {
      EXPECT_EQ(got.value_or("(unchanged)"), tc.want) << tc.in;
    }
  }
}

TEST(ScrubTest, FailedURLsOfTheSessionAreReplacedEverywhere) {
  const std::string d = Domain();
  const std::string failed = "https://app." + d + "/a b?c=d";
  Logged l;
  Guard& g = *l.guard;
  AddSession(g, "S1", "T1", "page");
  // The failed URL contains a space, which a scan for URLs takes as the URL's end; only session S1
  // has this failed URL.
  AddNavGuard(g, "T1", "G1")->failedURLs = {failed};
  const std::string r = "https://app." + d;
  // The description carries the query-escaped spelling and the note the raw one; both must become
  // the bare origin on S1.
  const std::string in = R"({"method":"Runtime.consoleAPICalled","params":{"args":[{"description":"x )" +
                         scrub_internal::QueryEscape(failed) + R"("}],"note":"failed )" + failed +
                         R"(!"},"sessionId":"S1"})";
  EXPECT_EQ(g.Scrub(in), R"({"method":"Runtime.consoleAPICalled","params":{"args":[{"description":"x )" + r +
                             R"("}],"note":"failed )" + r + R"(!"},"sessionId":"S1"})");
  // On another session only the scan applies: it cuts the URL where a
  // space ends it, so the rest of the failed spelling stays.
  AddSession(g, "S2", "T2", "page");
  const std::string other = R"({"params":{"note":")" + failed + R"("},"sessionId":"S2"})";
  // Here only the part before the space is cut, leaving " b?c=d" in place.
  EXPECT_EQ(g.Scrub(other), R"({"params":{"note":")" + r + R"( b?c=d"},"sessionId":"S2"})");
}

TEST(ScrubTest, FailedFormsLongestFirst) {
  // Query escaping turns every ":" and "/" into escapes and the space into "+", and path escaping
  // keeps ":" and writes the space as "%20". The last three forms are the raw URL and its two
  // unescapings, which are equal here because it holds no "%" or "+"; duplicates are kept.
  std::vector<FailedForm> forms = FailedForms({"https://h.test/a b"});
  std::vector<std::string> got;
  for (const FailedForm& f : forms) {
    got.push_back(f.form);
    EXPECT_EQ(f.redacted, "https://h.test");
  }
  EXPECT_EQ(got, (std::vector<std::string>{"https%3A%2F%2Fh.test%2Fa+b", "https:%2F%2Fh.test%2Fa%20b",
                                           "https://h.test/a b", "https://h.test/a b", "https://h.test/a b"}));
}

TEST(ScrubInternalsTest, Authorities) {
  using namespace scrub_internal;
  struct DNS {
    std::string h;
    bool want;
  };
  // 64 bytes is one over the DNS label limit of 63. A leading hyphen, an "xn--" label, an empty
  // label, an all-numeric name, a "0x1f" label and an underscore are all rejected; a trailing dot
  // is allowed.
  for (const DNS& tc : std::vector<DNS>{{"a.example", true},
                                        {"a.example.", true},
                                        {"a-b.c", true},
                                        {"-a.c", false},
                                        {"xn--bcher-kva.example", false},
                                        {"a..b", false},
                                        {"1.2.3.4", false},
                                        {"a.0x1f", false},
                                        {"a_b.c", false},
                                        {"", false},
                                        {std::string(64, 'a') + ".c", false}}) {
    EXPECT_EQ(OrdinaryDNS(tc.h), tc.want) << tc.h;
  }
  struct Canon {
    std::string a, host;
    bool definite;
  };
  // Ports are dropped, even an empty one. An out-of-range port, several colons or an authority
  // over 4096 bytes give "" marked not definite, while broken brackets or a space give "" marked
  // definite. "0x7f.1" reads as IPv4, with 0x7f = 127 and the last part 1 filling the three
  // remaining bytes; "%41" decodes before lowercasing.
  for (const Canon& tc : std::vector<Canon>{{"EXAMPLE.test", "example.test", true},
                                            {"example.test:8080", "example.test", true},
                                            {"example.test:", "example.test", true},
                                            {"example.test:99999", "", false},
                                            {"a:b:c", "", false},
                                            {"0x7f.1", "127.0.0.1", true},
                                            {"[0:0::1]:443", "[::1]", true},
                                            {"[::1", "", true},
                                            {"[::1]x", "", true},
                                            {"ex%41mple.test", "example.test", true},
                                            {"a b", "", true},
                                            {std::string(4097, 'a'), "", false}}) {
    auto [host, definite] = CanonicalAuthority(tc.a);
    EXPECT_EQ(host, tc.host) << tc.a;
    EXPECT_EQ(definite, tc.definite) << tc.a;
  }
  // Case, a "%2E" escape and the escaped non-ASCII characters are all folded, per the expected
  // result.
  EXPECT_EQ(FoldAuthority("APP%2Eexample\xef\xbc\x8e"
                          "test\xe2\x80\x8b"),
            "app.example.test");
  EXPECT_EQ(FoldAuthority("\xef\xbd\x81pp"), "app");  // fullwidth
  // A hex-dotted address after the last colon counts as IP-shaped; a plain name does not.
  EXPECT_TRUE(IPShapeSuffix("[::1]"));
  EXPECT_TRUE(IPShapeSuffix("user@host:0x7f.1"));
  EXPECT_FALSE(IPShapeSuffix("user@host"));
  EXPECT_EQ(PunycodeToUnicode("xn--bcher-kva.example").value_or("?"),
            "b\xc3\xbc"
            "cher.example");
  // "!" cannot occur in a punycode label, so decoding fails.
  EXPECT_FALSE(PunycodeToUnicode("xn--b!").has_value());
  EXPECT_EQ(SchemeStarts("x view-source:https://a", 19), (std::vector<std::size_t>{14, 2}));
  EXPECT_TRUE(SchemeStarts("://a", 0).empty());
}

TEST(ScrubInternalsTest, DecodingKeepsOffsetsIntoTheOriginal) {
  using namespace scrub_internal;
  // Offsets map each decoded byte to its index in the original, plus one entry for the end (10).
  // "%25" at 1..3 becomes one "%" at offset 1, and the invalid "%zz" is kept as it is.
  auto [once, offsets1] = DecodeURLLayer("a%252Fb%zz", nullptr);
  EXPECT_EQ(once, "a%2Fb%zz");
  EXPECT_EQ(offsets1, (std::vector<std::size_t>{0, 1, 4, 5, 6, 7, 8, 9, 10}));
  // Feeding the first offsets back keeps every offset in the original text: the "/" maps to 1,
  // where "%252F" began, not to its index in the once-decoded text.
  auto [twice, offsets2] = DecodeURLLayer(once, &offsets1);
  EXPECT_EQ(twice, "a/b%zz");
  EXPECT_EQ(offsets2, (std::vector<std::size_t>{0, 1, 6, 7, 8, 9, 10}));
  EXPECT_TRUE(UrlKey("documentURL"));
  EXPECT_TRUE(UrlKey("securityOrigins"));
  EXPECT_TRUE(UrlKey("Referrer"));
  EXPECT_FALSE(UrlKey("urlFragment"));
  // A truncated escape fails; only query mode reads "+" as a space.
  EXPECT_EQ(Unescape("a%2", true), std::nullopt);
  EXPECT_EQ(Unescape("a+b%21", true).value_or("?"), "a b!");
  EXPECT_EQ(Unescape("a+b", false).value_or("?"), "a+b");
}

}  // namespace
}  // namespace zelk::caps::cdp
