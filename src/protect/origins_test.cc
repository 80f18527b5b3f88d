/*
 * Checks the verdicts of Origins against the built-in catalogue. Each test takes the product's
 * domain and vault host from the catalogue through Names, so no case names them directly. It then
 * builds an Origins, either default or with extra origins through MustNew, and runs a table of
 * cases, streaming the input with each failed expectation. Wrapped and Upper build nested-scheme
 * and capitalised variants of the same names. The last test queries one Origins from eight threads
 * at once, relying on the header's promise that a built Origins can be shared.
 */
#include "protect/origins.h"

#include <gtest/gtest.h>

#include <thread>

#include "catalog/catalog.h"

namespace zelk::protect {
namespace {

// The product's web domain and vault host, as the built-in catalogue names
// them.
struct Product {
  std::string domain;
  std::string vault;
};

// When the catalogue fails to load, or lacks a domain or a host, this records a non-fatal failure
// and returns placeholder names. The rest of each test still runs against those names instead of
// indexing an empty vector.
Product Names() {
  const auto& c = catalog::Load();
  if (!c.ok() || c->protectedOrigins.domains.empty() || c->protectedOrigins.hosts.empty()) {
    ADD_FAILURE() << "catalogue without a web domain or vault host";
    return {"invalid.example", "vault.invalid.example"};
  }
  // The tests treat the first domain as the product's web domain and the first host as its vault
  // host.
  return {c->protectedOrigins.domains[0], c->protectedOrigins.hosts[0]};
}

// Prepends `layers` schemes, cycling blob:, view-source:, filesystem:, so the last one added ends
// up outermost. For example, two layers on "x": i=0 gives "blob:x", i=1 gives
// "view-source:blob:x". The URL cases expect 8 layers to still be judged and 9 to be unparseable.
std::string Wrapped(std::string inner, int layers) {
  static const char* const kSchemes[] = {"blob:", "view-source:", "filesystem:"};
  for (int i = 0; i < layers; ++i) inner = kSchemes[i % 3] + inner;
  return inner;
}

// Uppercases ASCII letters only and leaves every other byte alone, so the case-folding paths are
// tested without any locale.
std::string Upper(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

// Three extra origins: a host name with a port, a bracketed IPv6 address with a port, and an IPv4
// address without one. MustNew ends the test binary if any of them fails to parse.
Origins WithExtras() { return MustNew({"http://localhost:5173", "https://[::1]:8443", "http://192.0.2.7"}); }

TEST(OriginsTest, URLAndLoaded) {
  const auto [d, vault] = Names();
  const Origins extras = WithExtras();
  struct Case {
    std::string url;
    bool protectedURL;
    bool loaded;
  };
  // Loaded is URL or Unparseable. So the two columns differ only for text that does not parse,
  // which gives false then true. "", "null" and "://" are expected false in both columns.
  const Case cases[] = {
      // The product's domain and every host under it, for http and https.
      {"https://" + d + "/", true, true},
      {"https://app." + d + "/chat?x#y", true, true},
      {"http://a.b.c." + d + ":8080/", true, true},
      {"https://app." + d + "./", true, true},
      {"HTTPS://APP." + Upper(d) + "/", true, true},
      {"https://app." + d + ":443/", true, true},
      {"https://" + vault + "/", true, true},
      {"https://user:pw@" + vault + "/", true, true},
      // Other schemes on the same host are protected only by an extra origin.
      {"wss://app." + d + "/socket", false, false},
      {"ws://app." + d + "/socket", false, false},
      {"ftp://app." + d + "/", false, false},
      // Look-alikes.
      {"https://not" + d + "/", false, false},
      {"https://" + d + ".evil.test/", false, false},
      {"https://evil.test/" + d, false, false},
      {"https://evil.test/?u=https://" + d, false, false},
      // Browser-internal and local schemes, with their new-tab exceptions.
      {"devtools://devtools/bundled/inspector.html", true, true},
      {"chrome://settings/passwords", true, true},
      {"chrome://newtab/", false, false},
      {"CHROME://NEWTAB", false, false},
      {"chrome://new-tab-page/", false, false},
      {"chrome-untrusted://new-tab-page/", false, false},
      {"chrome-untrusted://print/", true, true},
      {"edge://newtab/", false, false},
      {"edge://settings/", true, true},
      {"brave://newtab/", false, false},
      {"opera://startpage/", false, false},
      {"opera://settings/", true, true},
      {"chrome-extension://abcdefgh/popup.html", true, true},
      {"file:///home/u/notes.txt", true, true},
      {"FILE://localhost/etc/passwd", true, true},
      // about: pages are judged as pages of the about scheme.
      {"about:settings", true, true},
      {"about:Settings?x#y", true, true},
      {"about:newtab", false, false},
      {"about:blank", false, false},
      {"ABOUT:SRCDOC", false, false},
      {"about:blank?x#frag", false, false},
      // An about: page whose aliased form does not parse cannot be judged.
      {"about:settings:abc", false, true},
      {"about:settings[", false, true},
      // Inner schemes are judged by the URL they wrap.
      {"blob:https://app." + d + "/0f7c-11", true, true},
      {"view-source:https://app." + d + "/", true, true},
      {"filesystem:https://app." + d + "/temporary/x", true, true},
      {"view-source:chrome://settings/", true, true},
      {"blob:https://other.test/0f7c", false, false},
      {Wrapped("https://app." + d + "/", 8), true, true},
      {Wrapped("https://other.test/", 8), false, false},
      // Nine layers, or a wrapper around text that is no URL: unparseable.
      {Wrapped("https://app." + d + "/", 9), false, true},
      {"blob:null/0f7c", false, true},
      {"view-source:not a url", false, true},
      // Text that does not parse is not on an origin but counts as loaded.
      {"not a url", false, true},
      {"/relative", false, true},
      {"http://[::1/", false, true},
      {"", false, false},
      {"null", false, false},
      {"://", false, false},
      // Extra origins match on scheme, host and port.
      {"http://localhost:5173/app", true, true},
      {"http://LOCALHOST.:5173/", true, true},
      {"http://localhost:5174/", false, false},
      {"https://localhost:5173/", false, false},
      {"ws://localhost:5173/", false, false},
      {"https://[0:0::1]:8443/x", true, true},
      {"https://[::1]/", false, false},
      {"http://192.0.2.7:80/", true, true},
      {"http://0xc0.0.2.7/", true, true},
      {"blob:http://localhost:5173/0f7c", true, true},
      {"javascript:alert(1)", false, false},
      {"data:text/html,hi", false, false},
  };
  // Each case is checked against both methods, with the URL streamed so a failure names its input.
  for (const Case& tc : cases) {
    EXPECT_EQ(extras.URL(tc.url), tc.protectedURL) << tc.url;
    EXPECT_EQ(extras.Loaded(tc.url), tc.loaded) << tc.url;
  }

  // Without extra origins only the catalogue's rules apply.
  const Origins none;
  // A default Origins has no extras, so the localhost origin that extras protects is not protected
  // here.
  EXPECT_TRUE(none.Extra().empty());
  EXPECT_FALSE(none.URL("http://localhost:5173/app"));
  EXPECT_TRUE(none.URL("https://app." + d + "/"));
}

TEST(OriginsTest, NewNormalisesAndRefuses) {
  base::Result<Origins> o =
      New({"http://B.test:80/path?q", "http://b.test", "https://b.test.", "http://b.test:8080", "HTTP://[0::1]:9/"});
  ASSERT_TRUE(o.ok()) << o.error();
  EXPECT_EQ(o->Extra(),
            (std::vector<std::string>{"http://b.test", "https://b.test", "http://b.test:8080", "http://[::1]:9"}));
  // No extra origins at all is valid.
  EXPECT_TRUE(New({}).ok());

  struct Case {
    std::string text;
    const char* want;
  };
  const Case cases[] = {
      {"data:text/plain,x", R"(protect: "data:text/plain,x" is not an origin)"},
      {"bare", R"(protect: "bare" is not an origin)"},
      {"", R"(protect: "" is not an origin)"},
      {"/path", R"(protect: "/path" is not an origin)"},
      {"mailto:a@b.test", R"(protect: "mailto:a@b.test" is not an origin)"},
      {"file:///tmp", R"(protect: "file:///tmp" is not an origin)"},
      {"say \"hi\"", R"(protect: "say \"hi\"" is not an origin)"},
      {"tab\there\x01", R"(protect: "tab\there\x01" is not an origin)"},
  };
  // Each bad text sits between a good origin and a second bad one. The error must therefore name
  // only the first failure, with quotes, tab and control bytes escaped as in the expected strings.
  for (const Case& tc : cases) {
    base::Result<Origins> bad = New({"http://ok.test", tc.text, "also bad"});
    ASSERT_FALSE(bad.ok()) << tc.text;
    EXPECT_EQ(bad.error().Text(), tc.want);
  }
}

// Uses a default Origins. Per the cases, "", about:blank and about:srcdoc count as inheriting.
// They are expected protected when `previous` holds or the opener is protected or unseen. A real
// URL ignores both and is judged as Loaded.
TEST(OriginsTest, Target) {
  const auto [d, vault] = Names();
  const Origins o;
  const std::string prot = "https://app." + d + "/";
  struct Case {
    std::string url;
    bool previous;
    int opener;
    bool want;
  };
  const Case cases[] = {
      {"", false, kNoOpener, false},
      {"", false, kOpenerProtected, true},
      {"", false, kOpenerUnprotected, false},
      {"", false, kOpenerUnseen, true},
      {"", true, kNoOpener, true},
      {"", true, kOpenerUnprotected, true},
      {"about:blank", false, kOpenerProtected, true},
      {"about:srcdoc#x", true, kNoOpener, true},
      {"about:blank", false, kOpenerUnprotected, false},
      // A real document is judged by its own URL, whatever came before.
      {"https://other.test/", true, kOpenerProtected, false},
      {prot, false, kNoOpener, true},
      {"not a url", false, kNoOpener, true},
      {"about:settings", false, kNoOpener, true},
  };
  for (const Case& tc : cases) {
    EXPECT_EQ(o.Target(tc.url, tc.previous, tc.opener), tc.want)
        << tc.url << " previous=" << tc.previous << " opener=" << tc.opener;
  }
}

// The cases expect the following. The hidden type "browser_ui" is always protected. A page whose
// document URL is the error page and whose error URL equals its own URL keeps `previous` while not
// loading. Loading, or an error for another URL, falls back to Target.
TEST(OriginsTest, TargetWith) {
  const auto [d, vault] = Names();
  const Origins o;
  const std::string kError = "chrome-error://chromewebdata/";
  const std::string prot = "https://app." + d + "/";
  struct Case {
    const char* name;
    std::string url;
    std::string type;
    bool previous;
    std::string documentURL;
    std::string errorURL;
    bool loading;
    bool want;
  };
  const Case cases[] = {
      {"hidden type, harmless URL", "https://other.test/", "browser_ui", false, "", "", false, true},
      {"hidden type, no URL", "", "browser_ui", false, "", "", false, true},
      {"error page keeps protected", prot, "page", true, kError, prot, false, true},
      {"error page keeps unprotected", prot, "page", false, kError, prot, false, false},
      {"error page keeps for harmless URL", "https://other.test/", "page", true, kError, "https://other.test/", false,
       true},
      {"loading: normal rules", prot, "page", false, kError, prot, true, true},
      {"loading: normal rules, harmless", "https://other.test/", "page", true, kError, "https://other.test/", true,
       false},
      {"error for another URL", "https://other.test/", "page", true, kError, prot, false, false},
      {"unparseable: normal rules", "not a url", "page", false, kError, "not a url", false, true},
      {"plain page", prot, "page", false, prot, "", false, true},
      {"iframe", "https://other.test/", "iframe", false, "", "", false, false},
  };
  for (const Case& tc : cases) {
    // The opener is fixed at kNoOpener, so the cases outside the error-page rule turn on the URL
    // and `previous` alone.
    EXPECT_EQ(o.TargetWith(tc.url, tc.type, tc.previous, kNoOpener, tc.documentURL, tc.errorURL, tc.loading), tc.want)
        << tc.name;
  }
}

// The domain counts when it is protected, lies under a protected domain, or is a parent of a
// protected domain or host. "app.localhost" is expected false because an extra origin adds only
// its host, not the domains under it.
TEST(OriginsTest, CookieDomain) {
  const auto [d, vault] = Names();
  const Origins o = WithExtras();
  // The text after the last dot; "example.org" would give "org", a parent of the protected domain.
  const std::string tld = d.substr(d.rfind('.') + 1);
  struct Case {
    std::string domain;
    bool want;
  };
  const Case cases[] = {
      {d, true},
      {"." + d, true},
      {d + ".", true},
      {"." + Upper(d) + ".", true},
      {"app." + d, true},
      {".deep.app." + d, true},
      {vault, true},
      {tld, true},  // a parent of the protected domain
      {"." + tld, true},
      {"not" + d, false},
      {d + ".evil.test", false},
      {"other.test", false},
      {"localhost", true},  // an extra origin's host
      {".LOCALHOST", true},
      {"app.localhost", false},
      {"[::1]", true},
      {"192.0.2.7", true},
      {".", false},
      {"..", false},
      {"", false},
  };
  for (const Case& tc : cases) EXPECT_EQ(o.CookieDomain(tc.domain), tc.want) << '"' << tc.domain << '"';
}

TEST(OriginsTest, StorageKey) {
  const auto [d, vault] = Names();
  const Origins o = WithExtras();
  struct Case {
    std::string key;
    bool want;
  };
  const Case cases[] = {
      {"https://app." + d + "/", true},
      {"https://other.test/^0https://app." + d, true},
      {"https://other.test/^31^0https://" + d, true},
      {"https://other.test/^0http://localhost:5173", true},
      {"https://other.test/^1https://app." + d, false},
      {"https://other.test/^0https://other.test", false},
      {"https://other.test/", false},
      {"https://other.test/^0", false},
      {"^0https://app." + d, true},
      {"", false},
      {"^", false},
  };
  for (const Case& tc : cases) EXPECT_EQ(o.StorageKey(tc.key), tc.want) << tc.key;
}

// Uses WithExtras, so the extra hosts, including their other address spellings, must be flagged
// alongside the catalogue's names.
TEST(OriginsTest, MayNameHost) {
  const auto [d, vault] = Names();
  const Origins o = WithExtras();
  struct Case {
    std::string text;
    bool want;
  };
  const Case cases[] = {
      {"app." + d, true},
      {"xx" + Upper(d) + "yy", true},
      {vault, true},
      {"LocalHost:5173", true},
      {"[::1]", true},
      {"a%2e" + d, true},  // any "%"
      {"%", true},
      {"b\xc3\xbc"
       "cher.test",
       true},  // any byte above 0x7f
      {"other.test", false},
      {d.substr(0, d.size() - 1), false},
      {"", false},
      // The parser drops tabs and line breaks inside a host.
      {"https://" + d.substr(0, 2) + "\t" + d.substr(2) + "/", true},
      {"https://" + d.substr(0, 2) + "\r\n" + d.substr(2) + "/", true},
      {d.substr(0, 1) + "\n" + d.substr(1), true},
      // Other spellings of an extra origin's address.
      {"http://3221225991/", true},
      {"http://0xc0.0.2.7/x", true},
      {"3221225991", true},
      {"https://[0:0::1]:8443/", true},
      {"[0:0:0:0:0:0:0:1]", true},
      {"http://3221225992/", false},
      {"https://[::2]:8443/", false},
      // A bare address followed by a long path, query or fragment, after
      // extra slashes, or with credentials: only the authority decides.
      {"3221225991/" + std::string(200000, 'a'), true},
      {"3221225992/" + std::string(200000, 'a'), false},
      {"//3221225991?x", true},
      {"\\0xc0.0.2.7#x", true},
      {"user@3221225991/x", true},
      {"3221225991 /x", false},  // the space is part of the host, which fails
  };
  // Long texts (a screenshot's data) are read in pieces: a name is found
  // wherever it lies, across any boundary between pieces, also split by a
  // line break or in capitals.
  const std::string filler = "QUJD/+";  // base64's letters, digits, "/" and "+"
  // Builds exactly 300 KiB of repeated filler, trimmed by resize, then overwrites it at `at` with
  // `name`. A name is therefore found only where it was placed.
  auto longText = [&](size_t at, const std::string& name) {
    std::string t;
    while (t.size() < 300 * 1024) t += filler;
    t.resize(300 * 1024);
    t.replace(at, name.size(), name);
    return t;
  };
  // The positions put the name at the start, straddling the 64 KiB and 128 KiB marks where pieces
  // meet, and flush against the end, where only a short final piece holds it.
  for (size_t at : {size_t{0}, size_t{64 * 1024 - 3}, size_t{64 * 1024 - 1}, size_t{128 * 1024 - d.size() + 1},
                    size_t{300 * 1024 - d.size()}}) {
    EXPECT_TRUE(o.MayNameHost(longText(at, Upper(d)))) << at;
    EXPECT_TRUE(o.MayNameHost(longText(at, d.substr(0, 2) + "\n" + d.substr(2)))) << at;
    // Dropping the first letter leaves no whole name, so nothing may be found even across piece
    // boundaries.
    EXPECT_FALSE(o.MayNameHost(longText(at, d.substr(1)))) << at;
  }
  // Only the first 80 bytes are streamed, since some cases are 200000 bytes long.
  for (const Case& tc : cases) EXPECT_EQ(o.MayNameHost(tc.text), tc.want) << tc.text.substr(0, 80);
  // Whatever URL protects through a host, MayNameHost must flag.
  const Origins loopback = MustNew({"http://127.0.0.1:3000"});
  for (const char* text : {"http://2130706433:3000/", "http://0x7f.1:3000/", "http://127.1:3000/", "127.0.0.1"}) {
    EXPECT_TRUE(loopback.MayNameHost(text)) << text;
  }
  // The test expects "localhost" not to be flagged without extras, since only an extra origin made
  // it protected above.
  EXPECT_FALSE(Origins().MayNameHost("localhost"));
}

// Each catalogue domain gives four patterns: with and without a trailing dot, and with and without
// any port. The vault host lies under the domain and adds none.
TEST(OriginsTest, DocumentPatterns) {
  const auto [d, vault] = Names();
  const std::vector<std::string> catalogue{"*://*" + d + "/*", "*://*" + d + "./*", "*://*" + d + ":*/*",
                                           "*://*" + d + ".:*/*"};
  // The vault host lies under the domain and adds nothing.
  EXPECT_EQ(Origins().DocumentPatterns(), catalogue);

  const Origins o = MustNew({"http://127.0.0.1:8080", "https://[::1]", "http://localhost:5173", "https://app.test",
                             "https://app.test/other-path"});
  std::vector<std::string> want = catalogue;
  for (const char* p : {"http://*127.0.0.1:8080/*", "https://*[::1]/*", "http://*localhost:5173/*",
                        "http://*localhost.:5173/*", "https://*app.test/*", "https://*app.test./*"}) {
    want.push_back(p);
  }
  EXPECT_EQ(o.DocumentPatterns(), want);
}

TEST(OriginsTest, SharedAcrossThreads) {
  const auto [d, vault] = Names();
  const Origins o = WithExtras();
  std::vector<int> hits(8);
  {
    // The jthreads join when this block ends, so every thread has finished before `hits` is read
    // below.
    std::vector<std::jthread> threads;
    for (std::size_t i = 0; i < hits.size(); ++i) {
      threads.emplace_back([&, i] {
        for (int n = 0; n < 200; ++n) {
          // Each thread writes only its own slot of `hits`, so the counters need no lock. A slot
          // counts the iterations in which both verdicts held.
          hits[i] += o.Loaded("blob:https://app." + d + "/x") && !o.URL("https://other.test/") ? 1 : 0;
        }
      });
    }
  }
  for (int h : hits) EXPECT_EQ(h, 200);
}

}  // namespace
}  // namespace zelk::protect
