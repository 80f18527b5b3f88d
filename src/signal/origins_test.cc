#include "signal/origins.h"

#include <gtest/gtest.h>

namespace zelk::signal {
namespace {

TEST(OriginsTest, NewOriginsNormalisesAndRefuses) {
  auto o = NewOrigins({"HTTP://Localhost:5173"});
  ASSERT_TRUE(o.ok()) << o.error();
  EXPECT_TRUE(o->Allowed("http://localhost:5173"));
  EXPECT_FALSE(o->Allowed("http://localhost:5174"));

  auto bad = NewOrigins({"https://ok.example", "https://a.example/app"});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Text(), "signal: \"https://a.example/app\" is not an origin (scheme://host[:port])");
}

TEST(OriginsTest, AllowedURLNeedsSchemeAndHost) {
  auto o = NewOrigins({"http://127.0.0.1:8080"});
  ASSERT_TRUE(o.ok());
  EXPECT_TRUE(o->AllowedURL("http://127.0.0.1:8080/page?x#y"));
  for (const char* url : {"", "not a url", "/relative", "about:blank", "http://127.0.0.1:8081/"}) {
    EXPECT_FALSE(o->AllowedURL(url)) << url;
  }
  // No origins given stands for wendle's own alone.
  auto none = NewOrigins({});
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->Allowed("http://127.0.0.1:8080"));
  EXPECT_TRUE(none->Allowed("https://app.wendle.example"));
  EXPECT_TRUE(none->AllowedURL("https://app.wendle.example/chat?x=1"));
}

}  // namespace
}  // namespace zelk::signal
