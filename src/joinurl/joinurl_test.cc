/*
 * Tests joinurl::Parse, Token and IsLoopbackHost through tables of texts. One table lists texts
 * that must parse, with the token each must give. Another lists texts that must be refused, each
 * with the same single error. A third sorts hosts into loopback and not loopback.
 */
#include "joinurl/joinurl.h"

#include <gtest/gtest.h>

namespace zelk::joinurl {
namespace {

// Per the cases, surrounding white space is trimmed, a query is dropped, and the scheme and host
// may be upper case. A percent escape stays in the token as written ("t%41"), and plain http
// passes on a localhost, 127.x or [::1] host.
TEST(JoinURLTest, AcceptsWhatTheHubHandsOut) {
  struct Case {
    std::string text, token;
  } cases[] = {
      {"https://hub.example/join/abc.DEF_1", "abc.DEF_1"},
      {"  https://hub.example/join/t1?src=qr \n", "t1"},
      {"HTTPS://HUB.Example:8443/join/t%41", "t%41"},
      {"http://localhost/join/t", "t"},
      {"http://LocalHost:9/join/t", "t"},
      {"http://127.0.0.2/join/t", "t"},
      {"http://[::1]:80/join/t", "t"},
  };
  for (const auto& c : cases) {
    auto u = Parse(c.text);
    ASSERT_TRUE(u.ok()) << c.text;
    // Token of the parsed URL gives the expected token, so Parse's check and Token agree on what
    // the token is.
    EXPECT_EQ(Token(*u), c.token) << c.text;
  }
}

// Each refused text also fails the check on the exact message, so no cause gets an error of its
// own.
TEST(JoinURLTest, RefusesEverythingElseWithOneError) {
  for (const char* text : {
           "",
           "not a url",
           "hub.example/join/t",
           "https:hub.example/join/t",
           "http://hub.example/join/t",        // plain http off loopback
           "http://10.0.0.1/join/t",           //
           "http://localhost.evil/join/t",     //
           "ftp://hub.example/join/t",         //
           "https://hub.example/join/",        // no token
           "https://hub.example/join/t/",      // a trailing slash
           "https://hub.example/join/t/x",     // a further segment
           "https://hub.example/joins/t",      //
           "https://hub.example/x/join/t",     //
           "https://u:p@hub.example/join/t",   // user information
           "https://@hub.example/join/t",      //
           "https://hub.example/join/t#frag",  // a fragment
           "https://hub.example/join/t#",      //
           "https://hub.example/join/a/../t",  // rewritten by the parser
           "https://hub.example/join\\t",      //
           "https://hub.example/join/a b",     //
           "https:///join/t",                  // no host
       }) {
    auto u = Parse(text);
    ASSERT_FALSE(u.ok()) << text;
    EXPECT_TRUE(base::Is(u.error(), ErrNotJoinURL)) << text;
    // The message text is compared as well as the identity, because callers show this text to the
    // user.
    EXPECT_EQ(u.error().Text(), "not a tray join URL: want https://<host>/join/<token>");
  }
}

TEST(JoinURLTest, LoopbackHosts) {
  for (const char* h : {"localhost", "LOCALHOST", "127.0.0.1", "127.255.0.9", "::1", "[::1]", "::ffff:127.0.0.1"}) {
    EXPECT_TRUE(IsLoopbackHost(h)) << h;
  }
  for (const char* h : {"", "localhost.", "128.0.0.1", "10.0.0.1", "::2", "[::]", "example.com"}) {
    EXPECT_FALSE(IsLoopbackHost(h)) << h;
  }
}

}  // namespace
}  // namespace zelk::joinurl
