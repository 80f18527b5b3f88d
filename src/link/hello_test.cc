/*
 * Checks HELLO encoding and parsing. A minimal and a fully filled Hello are encoded to exact
 * strings, and the full one is parsed back. A table of texts maps each to acceptance or to an
 * exact error message. Edge inputs cover lone surrogates, nesting depth and duplicate names.
 */
#include "link/hello.h"

#include <gtest/gtest.h>

namespace zelk::link {
namespace {

TEST(HelloTest, EncodesMembersInOrderAndLeavesOutEmptyOnes) {
  Hello h;
  h.V = 1;
  h.Role = "node";
  auto minimal = EncodeHello(h);
  ASSERT_TRUE(minimal.ok());
  // Only v, role and caps appear: empty strings and absent optional groups are left out, while
  // caps is written even when empty.
  EXPECT_EQ(*minimal, R"({"v":1,"role":"node","caps":[]})");

  h.Name = "zelk on box";
  h.Node = "42";
  h.Caps = {"net", "fs"};
  // An empty Prefixes list and an absent Allow list differ on the wire as [] and null, and the
  // parse below keeps that difference.
  h.Routes = Routes{std::vector<std::string>{}, true};
  h.Policy = Policy{std::nullopt, std::vector<std::string>{"10.0.0.0/8"}, "local"};
  h.Browsers = {{"chrome", "Chrome", "120", true}};
  h.Mounts = {{"home", true, {1024, true, false, true, "nfc", true}}};
  h.Kernel = Kernel{8123};
  // Screen goes out as nested JSON, not as a quoted string. Morrik is unset and so missing from
  // the expected text.
  h.Screen = R"({"w":1})";
  auto full = EncodeHello(h);
  ASSERT_TRUE(full.ok());
  EXPECT_EQ(*full,
            R"({"v":1,"role":"node","name":"zelk on box","node":"42","caps":["net","fs"],)"
            R"("routes":{"prefixes":[],"exit":true},"policy":{"allow":null,"deny":["10.0.0.0/8"],"summary":"local"},)"
            R"("browsers":[{"id":"chrome","name":"Chrome","version":"120","wendle":true}],)"
            R"("mounts":[{"name":"home","readonly":true,"capabilities":{"maxIo":1024,"symlinks":true,)"
            R"("chmod":false,"caseInsensitive":true,"normalization":"nfc","ranges":true}}],)"
            R"("kernel":{"port":8123},"screen":{"w":1}})");

  auto back = ParseHello(*full, "node");
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(back->Caps, h.Caps);
  EXPECT_TRUE(back->HasCap("fs"));
  EXPECT_FALSE(back->HasCap("ssh"));
  ASSERT_TRUE(back->Routes && back->Routes->Prefixes);
  EXPECT_TRUE(back->Routes->Prefixes->empty());
  EXPECT_FALSE(back->Policy->Allow.has_value());
  EXPECT_EQ(back->Mounts[0].Capabilities.Normalization, "nfc");
  EXPECT_EQ(back->Kernel->Port, 8123);
  EXPECT_EQ(*back->Screen, R"({"w":1})");
  EXPECT_EQ(back->Raw, *full);
}

TEST(HelloTest, ParseErrors) {
  struct Case {
    std::string text;
    std::string want;  // empty: accepted
  };
  // A v of 2 and an unknown member are accepted. A missing v reads as 0 and a missing role as the
  // empty string, and each fails its own check.
  std::vector<Case> cases = {
      {R"({"v":2,"role":"page","extra":{"x":[1]}})", ""},
      {R"({"v":0,"role":"page"})", "bad HELLO: version 0"},
      {R"({"role":"page"})", "bad HELLO: version 0"},
      {R"({"v":1,"role":"node"})", R"(bad HELLO: role "node", want "page")"},
      {R"({"v":1})", R"(bad HELLO: role "", want "page")"},
      {R"({"v":"1","role":"page"})", "bad HELLO: cannot read \"v\" as an integer"},
      {R"({"v":1,"role":"page","caps":"net"})", "bad HELLO: cannot read \"caps\" as a list of strings"},
  };
  for (const auto& c : cases) {
    auto h = ParseHello(c.text, "page");
    if (c.want.empty()) {
      EXPECT_TRUE(h.ok()) << c.text << ": " << h.error();
    } else {
      ASSERT_FALSE(h.ok()) << c.text;
      EXPECT_EQ(h.error().Text(), c.want);
    }
  }
  // Empty text, non-JSON, a non-object and truncated JSON all fail; only the "bad HELLO: " prefix
  // of the error is checked.
  for (std::string bad : {"", "not json", "[1]", "{\"v\":1,"}) {
    auto h = ParseHello(bad, "page");
    ASSERT_FALSE(h.ok()) << bad;
    EXPECT_EQ(h.error().Text().rfind("bad HELLO: ", 0), 0u) << h.error();
  }
}

// A page's texts are JavaScript strings: a lone surrogate in its name reads
// as U+FFFD, as everywhere else the page's JSON is read. Nesting in a member
// the HELLO does not know is fine up to the JSON reader's own limit.
TEST(HelloTest, ReadsWhatThePagesJsonAllows) {
  auto h = ParseHello(R"({"v":1,"role":"page","name":"tab \ud800 one"})", "page");
  ASSERT_TRUE(h.ok()) << h.error();
  EXPECT_EQ(h->Name, "tab \xEF\xBF\xBD one");
  auto nested = [](size_t depth) {
    return R"({"v":1,"role":"page","extra":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
  };
  // Counting the root object, 999 brackets make 1000 levels and pass, while 1000 brackets fail
  // with the error still under the "bad HELLO: " prefix.
  auto deep = ParseHello(nested(999), "page");
  EXPECT_TRUE(deep.ok()) << deep.error();
  auto tooDeep = ParseHello(nested(1000), "page");
  ASSERT_FALSE(tooDeep.ok());
  EXPECT_EQ(tooDeep.error().Text().rfind("bad HELLO: ", 0), 0u) << tooDeep.error();
  // The last role, "page", wins, so the duplicate passes the role check.
  auto dup = ParseHello(R"({"v":1,"role":"node","role":"page"})", "page");
  EXPECT_TRUE(dup.ok()) << dup.error();
}

}  // namespace
}  // namespace zelk::link
