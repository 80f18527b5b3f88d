#include "ostrel/sanitize.h"

#include <gtest/gtest.h>

namespace zelk::ostrel {
namespace {

TEST(SanitizeTest, RedactsURLsAndPaths) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"get https://api.example.com:8443/repos/x?token=abc failed", "get https://api.example.com:8443/... failed"},
      {"dial http://user:pw@10.0.0.1/secret: refused", "dial http://10.0.0.1/... refused"},
      {"bad https://?q=1 here", "bad <url> here"},
      // The URL stops at the quote; the path pass after it takes the
      // quote along as part of its last element.
      {"quoted \"https://h.example/a/b\" and (https://g.example/c)",
       "quoted \"https://h.example/... and (https://g.example/..."},
      {"open /home/ana/.config/zelk/x.json: denied", "open /home/... denied"},
      {"open /home/ana/x: denied", "open /home/... denied"},
      {"stat /tmp: ok", "stat /tmp: ok"},
      {"3/4 done", "3/4 done"},
      {"read C:\\Users\\ana\\zelk.exe now", "read C:\\... now"},
      {"HTTPS://Upper.example/x/y stays a path", "HTTPS://Upper.example/... stays a path"},
  };
  for (const auto& c : cases) EXPECT_EQ(Sanitize(c.in), c.want) << c.in;
}

TEST(SanitizeTest, CutsAfterRedacting) {
  std::string text(300, 'a');
  EXPECT_EQ(Sanitize(text), std::string(200, 'a'));
  // A long URL shrinks before the cut, so what follows it survives.
  std::string url = "https://h.example/" + std::string(250, 'p');
  EXPECT_EQ(Sanitize(url + " tail"), "https://h.example/... tail");
  // Characters, not bytes: 250 "é" keep 200 of them.
  std::string accents;
  for (int i = 0; i < 250; i++) accents += "\xc3\xa9";
  EXPECT_EQ(Sanitize(accents).size(), 400u);
}

TEST(SanitizeTest, TruncateCountsBadBytesOneEach) {
  EXPECT_EQ(Truncate("\xff\xfe"
                     "abc",
                     3),
            "\xff\xfe"
            "a");
  EXPECT_EQ(Truncate("ab", 5), "ab");
}

}  // namespace
}  // namespace zelk::ostrel
