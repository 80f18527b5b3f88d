// The parts of the API that the conformance data does not reach: host
// types and addresses, typed accessors, errors, the hostname setter's
// return value, and parsing cost on hostile inputs.

#include "url/url.h"

#include <gtest/gtest.h>

#include <string>

namespace zelk::url {
namespace {

TEST(ParseHost, TypesAndAddresses) {
  struct Row {
    const char* input;
    bool notSpecial;
    HostType type;
    const char* text;
  };
  const Row rows[] = {
      {"Example.COM", false, HostType::kDomain, "example.com"},
      {"0x7f.1", false, HostType::kIPv4, "127.0.0.1"},
      {"0300.0250.1.1", false, HostType::kIPv4, "192.168.1.1"},
      {"4294967295", false, HostType::kIPv4, "255.255.255.255"},
      {"1.2.3.4.", false, HostType::kIPv4, "1.2.3.4"},
      {"[::ffff:1.2.3.4]", false, HostType::kIPv6, "[::ffff:102:304]"},
      {"[1:0:0:2:0:0:0:3]", false, HostType::kIPv6, "[1:0:0:2::3]"},
      {"[1::]", true, HostType::kIPv6, "[1::]"},
      {"Ex%41mple", true, HostType::kOpaque, "Ex%41mple"},
      {"", true, HostType::kEmpty, ""},
      {"b\xC3\xBC"
       "cher.de",
       false, HostType::kDomain, "xn--bcher-kva.de"},
      {"%65x.com", false, HostType::kDomain, "ex.com"},
  };
  for (const Row& r : rows) {
    auto host = ParseHost(r.input, r.notSpecial);
    ASSERT_TRUE(host.ok()) << r.input;
    EXPECT_EQ(host->type, r.type) << r.input;
    EXPECT_EQ(host->text, r.text) << r.input;
  }
  auto v4 = ParseHost("10.0.0.1");
  EXPECT_EQ(v4->ipv4, 0x0A000001u);
  auto v6 = ParseHost("[2001:db8::1]");
  EXPECT_EQ(v6->ipv6[0], 0x2001);
  EXPECT_EQ(v6->ipv6[7], 1);
}

TEST(ParseHost, Rejects) {
  struct Row {
    const char* input;
    bool notSpecial;
  };
  const Row rows[] = {
      {"", false},           // special URLs need a host
      {"a b", false},        // forbidden code point
      {"a%20b", false},      // forbidden once decoded
      {"a<b", true},         // forbidden in opaque hosts too
      {"1.2.3.256", false},  // last part out of range
      {"256.1.1.1", false},  // earlier part out of range
      {"1.2.3.4.5", false},  // five parts
      {"09.1.1.1", false},   // not octal
      {"[1:2:3:4:5:6:7:8:9]", false},
      {"[::1", false},
      {"[1::2::3]", false},
      {"a\xE2\x80\x8C"
       "b",
       false},              // ZWNJ outside a joining context
      {"\xFF\xFE", false},  // not UTF-8
  };
  for (const Row& r : rows) {
    auto host = ParseHost(r.input, r.notSpecial);
    EXPECT_FALSE(host.ok()) << r.input;
    if (!host.ok()) {
      EXPECT_TRUE(base::Is(host.error(), ErrInvalidHost));
    }
  }
}

TEST(Url, Accessors) {
  auto u = Parse("HTTPS://us%65r:p%40ss@Example.com:8443/a/./b/../c?x=1#frag");
  ASSERT_TRUE(u.ok());
  EXPECT_EQ(u->Scheme(), "https");
  EXPECT_EQ(u->Protocol(), "https:");
  EXPECT_EQ(u->Username(), "us%65r");
  EXPECT_EQ(u->Password(), "p%40ss");
  EXPECT_TRUE(u->HasCredentials());
  EXPECT_EQ(u->HostKind(), HostType::kDomain);
  EXPECT_EQ(u->HostPort(), "example.com:8443");
  EXPECT_EQ(u->PortNumber(), 8443);
  EXPECT_EQ(u->Pathname(), "/a/c");
  EXPECT_EQ(u->Query(), "x=1");
  EXPECT_EQ(u->Fragment(), "frag");
  EXPECT_EQ(u->Origin(), "https://example.com:8443");
  EXPECT_EQ(u->Href(true), "https://us%65r:p%40ss@example.com:8443/a/c?x=1");

  // Empty query and fragment are kept apart from absent ones.
  auto e = Parse("sc:opaque?#");
  ASSERT_TRUE(e.ok());
  EXPECT_TRUE(e->HasOpaquePath());
  EXPECT_EQ(e->HostKind(), HostType::kNone);
  EXPECT_EQ(e->Query(), "");
  EXPECT_EQ(e->Search(), "");
  EXPECT_EQ(e->Fragment(), "");
  EXPECT_EQ(e->Href(), "sc:opaque?#");
  auto n = Parse("sc:opaque");
  EXPECT_FALSE(n->Query().has_value());
  EXPECT_FALSE(n->Fragment().has_value());

  EXPECT_FALSE(Parse("http://a:80/")->PortNumber().has_value());
  EXPECT_EQ(Parse("file:///x")->HostKind(), HostType::kEmpty);
  EXPECT_EQ(Parse("http://[::1]:9/")->HostKind(), HostType::kIPv6);
}

TEST(Url, Origins) {
  struct Row {
    const char* input;
    const char* origin;
  };
  const Row rows[] = {
      {"blob:https://a.example:8443/uuid", "https://a.example:8443"},
      {"blob:blob:https://a.example/uuid", "null"},
      {"blob:ws://a.example/", "null"},
      {"ws://a.example:80/", "ws://a.example"},
      {"file:///etc/passwd", "null"},
      {"data:text/plain,x", "null"},
      {"http://0x7f.1/", "http://127.0.0.1"},
  };
  for (const Row& r : rows) {
    auto u = Parse(r.input);
    ASSERT_TRUE(u.ok()) << r.input;
    EXPECT_EQ(u->Origin(), r.origin) << r.input;
  }
}

TEST(Url, ErrorsNameTheCause) {
  EXPECT_TRUE(base::Is(Parse("http://a b/").error(), ErrInvalidHost));
  EXPECT_TRUE(base::Is(Parse("no scheme").error(), ErrInvalidURL));
  EXPECT_TRUE(base::Is(Parse("http://a:99999/").error(), ErrInvalidURL));
  auto opaque = Parse("mailto:x");
  EXPECT_TRUE(base::Is(Parse("rel", &*opaque).error(), ErrInvalidURL));
  EXPECT_EQ(Parse("#f", &*opaque)->Href(), "mailto:x#f");
}

TEST(Url, SetHostname) {
  struct Row {
    const char* href;
    const char* value;
    bool ok;
    const char* after;
  };
  const Row rows[] = {
      {"http://host.invalid/", "Example.com", true, "http://example.com/"},
      {"http://host.invalid/", "0x7f.1", true, "http://127.0.0.1/"},
      {"http://host.invalid/", "a/b?c", true, "http://a/"},  // read up to the path
      {"http://host.invalid/", "a:80", false, "http://host.invalid/"},
      {"http://host.invalid/", "", false, "http://host.invalid/"},
      {"http://host.invalid/", "a b", false, "http://host.invalid/"},
      {"http://host.invalid/", "[::1]", true, "http://[::1]/"},
      {"file:///p", "localhost", true, "file:///p"},
      {"sc://u@h/p", "", false, "sc://u@h/p"},  // credentials need a host
      {"sc://h/p", "", true, "sc:///p"},
      {"mailto:x", "h", false, "mailto:x"},  // opaque path
      // Every other part is kept.
      {"http://u:p@host.invalid:81/p?q#f", "example.com", true, "http://u:p@example.com:81/p?q#f"},
      {"sc://h//p", "", true, "sc:////p"},
      {"sc:/.//p", "h", true, "sc://h//p"},  // gaining a host drops the "/." guard
  };
  for (const Row& r : rows) {
    auto u = Parse(r.href);
    ASSERT_TRUE(u.ok()) << r.href;
    EXPECT_EQ(u->SetHostname(r.value), r.ok) << r.href << " <- " << r.value;
    EXPECT_EQ(u->Href(), r.after) << r.href << " <- " << r.value;
  }
}

// Inputs built to make a careless parser rescan or copy repeatedly must
// still parse, and their serialisation stays within a small multiple of the
// input's size.
TEST(Url, HostileInputsStayBounded) {
  const size_t n = 200000;
  const std::string inputs[] = {
      "http://h/" + std::string(n, '.'),
      [&] {
        std::string s = "http://h";
        for (size_t i = 0; i < n / 3; ++i) s += "/..";
        return s;
      }(),
      [&] {
        std::string s = "http://h";
        for (size_t i = 0; i < n / 2; ++i) s += "/a";
        for (size_t i = 0; i < n / 2; ++i) s += "/..";
        return s;
      }(),
      "http://" + std::string(n, '@') + "h/",
      "sc://" + std::string(n, '@') + "h/",
      "http://" + std::string(n, '\t') + "h/",
      "http://h/?" + std::string(n, '"'),
      "http://h/#" + std::string(n, '\x01'),
      "http://" + std::string(n, 'a') + "/",
      "http://" +
          [&] {
            std::string s;
            for (size_t i = 0; i < n / 2; ++i) s += "1.";
            return s;
          }() +
          "/",
  };
  for (const std::string& in : inputs) {
    auto u = Parse(in);
    if (u.ok()) {
      EXPECT_LE(u->Href().size(), 3 * in.size() + 64);
    }
  }
  auto tooManyParts = Parse(inputs[9]);
  EXPECT_FALSE(tooManyParts.ok());
}

TEST(Url, DefaultValueIsEmpty) {
  Url u;
  EXPECT_EQ(u.Href(), "");
  EXPECT_EQ(u.Scheme(), "");
  EXPECT_EQ(u.HostKind(), HostType::kNone);
  EXPECT_EQ(u.Origin(), "null");
  EXPECT_FALSE(u.Query().has_value());
}

TEST(DefaultPort, SpecialSchemesOnly) {
  EXPECT_EQ(DefaultPort("http"), 80);
  EXPECT_EQ(DefaultPort("wss"), 443);
  EXPECT_EQ(DefaultPort("ftp"), 21);
  EXPECT_FALSE(DefaultPort("file").has_value());
  EXPECT_FALSE(DefaultPort("sc").has_value());
  EXPECT_TRUE(IsSpecialScheme("file"));
  EXPECT_FALSE(IsSpecialScheme("HTTP"));
}

}  // namespace
}  // namespace zelk::url
