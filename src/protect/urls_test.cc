/*
 * Tests the public URL decisions against the built-in catalogue through case tables, and tests
 * ChooseRefusal directly with hand-built catalogue sections. The tables fix what the catalogue is
 * expected to hold: blob:, view-source: and filesystem: as inner schemes, about:blank and
 * about:srcdoc as inheriting, "browser_ui" as a hidden type, and a chrome-error document as the
 * error page.
 */
#include "protect/urls.h"

#include <gtest/gtest.h>

#include "protect/rules.h"
#include "catalog/catalog.h"

namespace zelk::protect {
namespace {

// `inner` wrapped in `layers` inner-scheme layers, cycling through them.
std::string Wrapped(std::string inner, int layers) {
  static const char* const kSchemes[] = {"blob:", "view-source:", "filesystem:"};
  // Each step prepends, so the last scheme added is outermost. Nine layers give "filesystem:"
  // outside and "blob:" as the innermost layer.
  for (int i = 0; i < layers; ++i) inner = kSchemes[i % 3] + inner;
  return inner;
}

TEST(UrlsTest, StartsWithTheBuiltinCatalogue) {
  // The built-in catalogue must load without error, and its own refusal text must be accepted.
  EXPECT_FALSE(Start());
  EXPECT_EQ(UnparseableRefusal(), "zelk: refused: zelk can't parse this URL, so it could be a protected page");
}

TEST(UrlsTest, ParsesAndUnparseable) {
  struct Case {
    std::string url;
    bool parses;
    bool unparseable;
  };
  // Eight layers still parse, while nine and thirty do not; the last three texts are neither
  // parsed nor unparseable.
  const Case cases[] = {
      {"https://a.test/", true, false},
      {"javascript:alert(1)", true, false},
      {"data:text/html,<b>x</b>", true, false},
      {"blob:https://a.test/0f7c", true, false},
      {"VIEW-SOURCE:https://a.test/", true, false},
      {Wrapped("https://a.test/", 8), true, false},
      {Wrapped("https://a.test/", 9), false, true},
      {Wrapped("https://a.test/", 30), false, true},
      // A blob URL of an opaque origin wraps text that is no URL.
      {"blob:null/0f7c", false, true},
      {"view-source:", false, true},
      {"not a url", false, true},
      {"/relative/path", false, true},
      {"//host/path", false, true},
      {"http://[::1/", false, true},
      {"http://exa mple.test/", false, true},
      {"https://", false, true},
      // about: pages are judged by their aliased form, which must parse.
      {"about:settings", true, false},
      {"about:settings:abc", false, true},
      {"about:settings[", false, true},
      {"view-source:about:settings:abc", false, true},
      {"about:blank", true, false},
      {"", false, false},
      {"null", false, false},
      {"://", false, false},
  };
  for (const Case& tc : cases) {
    // Both predicates are checked on each case, so the exempt texts show that Unparseable is not
    // simply the negation of Parses.
    EXPECT_EQ(Parses(tc.url), tc.parses) << tc.url;
    EXPECT_EQ(Unparseable(tc.url), tc.unparseable) << tc.url;
  }
}

TEST(UrlsTest, Inheriting) {
  struct Case {
    const char* url;
    bool want;
  };
  // Inheriting matches on the path alone, so "about:Blank?x=1#frag" matches. It does not peel
  // layers, so "blob:about:blank" does not match, and "about:blank/x" has a different path.
  const Case cases[] = {
      {"", true},
      {"about:blank", true},
      {"ABOUT:BLANK", true},
      {"about:Blank?x=1#frag", true},
      {"about:srcdoc", true},
      {"about:srcdoc#x", true},
      {"about:blank/x", false},
      {"about:settings", false},
      {"about:", false},
      {"blob:about:blank", false},
      {"https://a.test/about:blank", false},
      {"not a url", false},
  };
  for (const Case& tc : cases) EXPECT_EQ(Inheriting(tc.url), tc.want) << tc.url;
}

TEST(UrlsTest, Redact) {
  struct Case {
    std::string url;
    const char* want;
  };
  const Case cases[] = {
      {"", ""},
      {"https://user:pw@App.Example.:8443/p/a?q=1#frag", "https://app.example:8443"},
      {"HTTPS://App.Example:443/secret", "https://app.example"},
      {"http://[0:0::1]:9222/json/list", "http://[::1]:9222"},
      {"http://0x7f.1/", "http://127.0.0.1"},
      {"ws://127.0.0.1:9222/devtools/browser/abc", "ws://127.0.0.1:9222"},
      {"blob:https://App.Example/0f7c-11", "https://app.example"},
      {"view-source:http://a.test:8080/p?q", "http://a.test:8080"},
      {Wrapped("https://deep.test/p", 8), "https://deep.test"},
      {Wrapped("https://deep.test/p", 9), "blob:"},  // still wrapped: no host to show
      {"about:blank?x#y", "about:blank"},
      {"ABOUT:SRCDOC", "about:srcdoc"},
      {"about:settings", "about:"},
      {"chrome://Settings/passwords", "chrome://settings"},
      {"file:///etc/passwd", "file:"},
      {"data:text/plain,secret", "data:"},
      {"javascript:alert(document.cookie)", "javascript:"},
      {"mailto:someone@a.test", "mailto:"},
      {"blob:null/0f7c", ""},
      {"not a url", ""},
  };
  for (const Case& tc : cases) EXPECT_EQ(Redact(tc.url), tc.want) << tc.url;
}

TEST(UrlsTest, SchemeHostAndCanonical) {
  struct Case {
    std::string url;
    const char* scheme;
    const char* host;
    std::optional<std::string> canonical;
  };
  // Scheme reads the outer URL and Host reads the peeled one. Canonical keeps the outer
  // serialisation, which normalises "/a/../b" and drops port 443 but leaves the blob text,
  // including "App.Example.", as written.
  const Case cases[] = {
      {"HTTPS://Example.COM:443/a/../b?q#frag", "https", "example.com", "https://example.com/b?q"},
      {"blob:https://App.Example./x", "blob", "app.example", "blob:https://App.Example./x"},
      {"view-source:view-source:http://[::1]:8080/", "view-source", "[::1]",
       "view-source:view-source:http://[::1]:8080/"},
      {Wrapped("https://deep.test/", 9), "filesystem", "", Wrapped("https://deep.test/", 9)},
      {"chrome://NewTab/", "chrome", "newtab", "chrome://NewTab/"},
      {"data:text/plain,x#y", "data", "", "data:text/plain,x"},
      {"file:///tmp/x", "file", "", "file:///tmp/x"},
      {"blob:null/0f7c", "blob", "", "blob:null/0f7c"},
      {"not a url", "", "", std::nullopt},
      {"", "", "", std::nullopt},
  };
  for (const Case& tc : cases) {
    EXPECT_EQ(Scheme(tc.url), tc.scheme) << tc.url;
    EXPECT_EQ(Host(tc.url), tc.host) << tc.url;
    EXPECT_EQ(Canonical(tc.url), tc.canonical) << tc.url;
  }
}

TEST(UrlsTest, HiddenType) {
  EXPECT_TRUE(HiddenType("browser_ui"));
  // Type names are compared exactly, so case counts.
  EXPECT_FALSE(HiddenType("BROWSER_UI"));
  EXPECT_FALSE(HiddenType("page"));
  EXPECT_FALSE(HiddenType(""));
}

TEST(UrlsTest, ErrorPage) {
  const std::string kError = "chrome-error://chromewebdata/";
  struct Case {
    const char* name;
    std::string url;
    std::string documentURL;
    std::string errorURL;
    bool loading;
    bool want;
  };
  // Only the first case and the empty-URL case are true; the empty URL passes because it is exempt
  // from Unparseable.
  const Case cases[] = {
      {"error page for this URL", "https://a.test/x", kError, "https://a.test/x", false, true},
      {"still loading", "https://a.test/x", kError, "https://a.test/x", true, false},
      {"error page for another URL", "https://a.test/x", kError, "https://a.test/y", false, false},
      {"a real document", "https://a.test/x", "https://a.test/x", "https://a.test/x", false, false},
      {"unparseable URL", "not a url", kError, "not a url", false, false},
      {"empty URL", "", kError, "", false, true},
  };
  for (const Case& tc : cases) {
    EXPECT_EQ(ErrorPage(tc.url, tc.documentURL, tc.errorURL, tc.loading), tc.want) << tc.name;
  }
}

TEST(UrlsTest, RefusalFromTheCatalogue) {
  const std::string kGood = "zelk: refused: zelk can't parse this URL, so it could be a protected page";
  struct Case {
    const char* unparseable;
    const char* refusal;
    const char* want;  // the refusal used
    bool warns;
  };
  // A bare prefix is rejected because the text must be longer than the prefix. Any "unparseable"
  // other than "protected" rejects even a well-formed text.
  const Case cases[] = {
      {"protected", "zelk: refused: custom reason", "zelk: refused: custom reason", false},
      {"protected", kGood.c_str(), kGood.c_str(), false},
      {"protected", "zelk: refused: ", kGood.c_str(), true},
      {"protected", "refused: no prefix", kGood.c_str(), true},
      {"protected", "", kGood.c_str(), true},
      {"allowed", "zelk: refused: custom reason", kGood.c_str(), true},
      {"", "", kGood.c_str(), true},
  };
  for (const Case& tc : cases) {
    catalog::ProtectedOrigins po;
    po.unparseable = tc.unparseable;
    po.unparseableRefusal = tc.refusal;
    std::string warning;
    EXPECT_EQ(internal::ChooseRefusal(po, &warning), tc.want) << tc.unparseable << " / " << tc.refusal;
    EXPECT_EQ(!warning.empty(), tc.warns) << tc.unparseable << " / " << tc.refusal;
  }

  catalog::ProtectedOrigins po;
  po.unparseable = "allowed";
  po.unparseableRefusal = "say \"no\"";
  std::string warning;
  internal::ChooseRefusal(po, &warning);
  // The exact warning line is checked, including the escaping of a refusal that contains quotes.
  EXPECT_EQ(warning,
            "zelk: zelk-browsers' catalog has unparseable \"allowed\" with refusal \"say \\\"no\\\"\"; "
            "zelk still treats URLs it can't parse as protected");
}

}  // namespace
}  // namespace zelk::protect
