/*
 * Table-driven tests of NormalizeOrigin, OriginOf and IsWendleOrigin, each row checked on its own
 * with its input printed when it fails. The IsWendleOrigin cases take the web domain and one
 * excluded label from the built-in catalogue, so they follow whatever the catalogue holds. They
 * cover label length, hyphens, extra labels, suffix tricks, the need for exact spelling, and the
 * `extra` list, which is compared only after normalising.
 */
#include "catalog/origin.h"

#include <gtest/gtest.h>

#include "catalog/catalog.h"

namespace zelk::catalog {
namespace {

// The product's web domain, as the built-in catalogue names it.
std::string Domain() {
  // A catalogue that fails to load or names no domain records a non-fatal failure. It then returns
  // a harmless domain, so the remaining cases still run, and fail, instead of indexing an empty
  // list.
  const base::Result<Catalog>& c = Load();
  if (!c.ok() || c->protectedOrigins.domains.empty()) {
    ADD_FAILURE() << "catalogue without a web domain";
    return "invalid.example";
  }
  return c->protectedOrigins.domains[0];
}

// Every '.' becomes 'x', so "a.b" turns into "axb". The case that uses this proves the host
// pattern needs the domain's dots literally and does not let them match any character.
std::string Undotted(std::string s) {
  for (char& c : s) {
    if (c == '.') c = 'x';
  }
  return s;
}

TEST(OriginTest, NormalizeOrigin) {
  struct Case {
    const char* text;
    const char* want;
  };
  const Case cases[] = {
      {" \tHTTPS://Some.HOST:443/ \n", "https://some.host"},
      {"http://host:80", "http://host"},
      {"https://host:8443", "https://host:8443"},
      {"http://host:443", "http://host:443"},
      {"ws://host:80", "ws://host:80"},
      {"wss://host", "wss://host"},
      {"https://host//", "https://host"},
      {"https://[::1]:9222", "https://[::1]:9222"},
      {"https://host/path", ""},
      {"https://host/?q", ""},
      {"https://host?q", ""},
      {"https://host#f", ""},
      {"https://user@host", ""},
      {"https://user:pw@host", ""},
      {"host", ""},
      {"/relative", ""},
      {"data:text/plain,x", ""},
      {"file:///tmp", ""},
      {"https://", ""},
      {"http://exa mple.com", ""},
      {"", ""},
  };
  for (const Case& tc : cases) EXPECT_EQ(NormalizeOrigin(tc.text), tc.want) << '"' << tc.text << '"';
}

TEST(OriginTest, OriginOf) {
  struct Case {
    const char* text;
    const char* want;
  };
  const Case cases[] = {
      {"HTTPS://Host:443/a?b#c", "https://host"},
      {"http://u:p@Host:8080/x", "http://host:8080"},
      {"http://127.0.0.1:80/json/version", "http://127.0.0.1"},
      {"ws://Host:9222/devtools/browser/x", "ws://host:9222"},
      // Only http and https have a default port to drop.
      {"ws://h:80/x", "ws://h:80"},
      {"WS://h:80", "ws://h:80"},
      {"wss://h:443/devtools", "wss://h:443"},
      {"ftp://h:21/f", "ftp://h:21"},
      {"ws://h/x", "ws://h"},
      {"wss://[::1]:443", "wss://[::1]:443"},
      {"ws://u:p@h:80/x", "ws://h:80"},
      {"https://[::1]:443/", "https://[::1]"},
      {"about:blank", ""},
      {"file:///etc/passwd", ""},
      {"not a url", ""},
      {"", ""},
  };
  for (const Case& tc : cases) EXPECT_EQ(OriginOf(tc.text), tc.want) << '"' << tc.text << '"';
}

TEST(OriginTest, IsWendleOrigin) {
  const std::string d = Domain();
  // The catalogue is used directly, to pick an excluded label that must be refused even though its
  // shape is otherwise valid.
  const Catalog& c = *Load();
  const std::string service = c.wendle.excludedLabels.back();
  struct Case {
    std::string origin;
    std::vector<std::string> extra;
    bool want;
  };
  // A label of 63 characters is accepted and one of 64 is refused. Upper case, an explicit ":443"
  // or a trailing "/" all fail on their own, because the text must be exact, but the same text is
  // accepted once `extra` lists its normalised origin.
  const Case cases[] = {
      {"https://app." + d, {}, true},
      {"https://a." + d, {}, true},
      {"https://a-b-9." + d, {}, true},
      {"https://" + std::string(63, 'a') + "." + d, {}, true},
      {"https://" + std::string(64, 'a') + "." + d, {}, false},
      {"http://app." + d, {}, false},
      {"https://" + d, {}, false},
      {"https://a.b." + d, {}, false},
      {"https://-a." + d, {}, false},
      {"https://a-." + d, {}, false},
      {"https://app." + d + ".evil.test", {}, false},
      {"https://app." + Undotted(d), {}, false},  // the domain's dots are literal
      {"https://vault." + d, {}, false},
      {"https://vault-preview." + d, {}, false},
      {"https://vault-anything." + d, {}, false},
      {"https://get." + d, {}, false},
      {"https://echo." + d, {}, false},
      {"https://" + service + "." + d, {}, false},
      // Not written exactly: wendle's only when listed among the extras.
      {"https://APP." + d, {}, false},
      {"https://app." + d + ":443", {}, false},
      {"https://app." + d + "/", {}, false},
      {"https://APP." + d + ":443/", {"https://app." + d}, true},
      {"https://vault." + d, {" HTTPS://Vault." + d + "/ "}, true},
      {"http://localhost:5173", {"http://localhost:5173"}, true},
      {"http://localhost:5173", {"http://localhost:5174", "http://localhost"}, false},
      {"http://localhost:5173/path", {"http://localhost:5173/path"}, false},
      {"", {""}, false},
      {"garbage", {"garbage"}, false},
  };
  for (const Case& tc : cases) {
    // PrintToString renders the extras vector, so a failing row shows both inputs.
    EXPECT_EQ(IsWendleOrigin(tc.origin, tc.extra), tc.want) << tc.origin << " " << testing::PrintToString(tc.extra);
  }
}

}  // namespace
}  // namespace zelk::catalog
