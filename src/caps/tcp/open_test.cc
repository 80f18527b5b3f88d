/*
 * Runs DialAddress over payloads that must be accepted or refused, and checks EncodeOpened's exact
 * text for a v4 and a zoned v6 end.
 */
#include "caps/tcp/open.h"

#include <gtest/gtest.h>

namespace zelk::caps::tcp {
namespace {

TEST(OpenTest, DialAddress) {
  struct Case {
    const char* payload;
    const char* address;  // "" when refused
  };
  // An ignored key "x" whose value is 999 nested empty arrays. The other members still decode.
  const std::string deep = R"({"host":"a","port":1,"x":)" + std::string(999, '[') + std::string(999, ']') + "}";
  // The refused cases pin the rules. The port must be an integer from 1 to 65535, so "80", 80.0,
  // 8e1 and an overflowing number all fail. The host must be a non-empty string, and a present
  // kind must be a string. The payload must be exactly one object with nothing after it.
  const Case cases[] = {
      {R"({"kind":"tcp","host":"example.test","port":443})", "example.test:443"},
      {R"({"host":"127.0.0.1","port":1,"extra":[1,{"x":null}]})", "127.0.0.1:1"},
      {R"({"host":"[::1]","port":22})", "[::1]:22"},
      {R"({"host":"::1","port":22})", "[::1]:22"},
      {R"({"host":"[[fe80::1%eth0]]","port":65535})", "[fe80::1%eth0]:65535"},
      {R"({"HOST":"a","Port":1})", "a:1"},
      // Nesting the page's JSON allows anywhere is fine in an ignored key.
      {deep.c_str(), "a:1"},
      {R"({"host":"a","port":1,"port":2})", "a:2"},
      {R"({"host":"a","port":0})", ""},
      {R"({"host":"a","port":65536})", ""},
      {R"({"host":"a","port":-1})", ""},
      {R"({"host":"a","port":"80"})", ""},
      {R"({"host":"a","port":80.0})", ""},
      {R"({"host":"a","port":8e1})", ""},
      {R"({"host":"a","port":99999999999999999999})", ""},
      {R"({"host":"","port":80})", ""},
      {R"({"port":80})", ""},
      {R"({"host":null,"port":80})", ""},
      {R"({"host":7,"port":80})", ""},
      {R"({"kind":1,"host":"a","port":80})", ""},
      {R"(["a",80])", ""},
      {R"("a:80")", ""},
      {"null", ""},
      {"", ""},
      {R"({"host":"a","port":80)", ""},
      {"{\"host\":\"a\",\"port\":80}garbage", ""},
  };
  for (const auto& c : cases) {
    auto addr = DialAddress(c.payload);
    // An empty expected address marks a case that must be refused.
    if (*c.address) {
      ASSERT_TRUE(addr.ok()) << c.payload << ": " << addr.error();
      EXPECT_EQ(*addr, c.address) << c.payload;
    } else {
      ASSERT_FALSE(addr.ok()) << c.payload;
      // The text is compared literally, so a change to kBadOpen shows up here.
      EXPECT_EQ(addr.error().Text(), "tcp OPEN needs host and port") << c.payload;
    }
  }
}

TEST(OpenTest, EncodeOpened) {
  auto local = *policy::AddrPort::Parse("127.0.0.1:5000");
  // The zone must stay inside the brackets of the encoded address.
  auto remote = *policy::AddrPort::Parse("[fe80::1%eth0]:22");
  EXPECT_EQ(EncodeOpened(local, remote), R"({"localAddr":"127.0.0.1:5000","remoteAddr":"[fe80::1%eth0]:22"})");
}

}  // namespace
}  // namespace zelk::caps::tcp
