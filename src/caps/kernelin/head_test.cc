/*
 * Table-driven gtest cases for the head helpers. They cover ParseHead's acceptance and rejection
 * of request lines and Host lines, KernelPort's accepted host forms and port bounds, and
 * FindBlankLine finding a blank line that is split across two reads.
 */
#include "caps/kernelin/head.h"

#include <gtest/gtest.h>

namespace zelk::caps::kernelin {
namespace {

using namespace std::string_literals;

TEST(ParseHeadTest, RequestLineAndHost) {
  struct Case {
    std::string head;
    bool ok;
    std::string method, host;
  };
  // Each head string holds only the bytes before the blank line; for the failing cases, only the
  // error text is checked and the method and host fields are ignored.
  const Case cases[] = {
      {"GET / HTTP/1.1\r\nHost: 3000.kernel.localhost", true, "GET", "3000.kernel.localhost"},
      {"POST /a?b HTTP/1.0\r\nX: y\r\nhOsT:\t 1.kernel.localhost \r\nZ: w", true, "POST", "1.kernel.localhost"},
      {"M!#$%&'*+-.^_`|~9 * HTTP/1.1\r\nHost:", true, "M!#$%&'*+-.^_`|~9", ""},
      // Target bytes other than the separators pass as they are.
      {"GET /\x01\0 HTTP/1.1\r\nHost: h"s, true, "GET", "h"},
      {"GET / HTTP/1.1\r\nHost: a\r\nHost: a", false, "", ""},
      {"GET / HTTP/1.1\r\nX-Host: a", false, "", ""},
      {"GET / HTTP/1.1", false, "", ""},
      {"GET / HTTP/2.0\r\nHost: a", false, "", ""},
      {"GET  / HTTP/1.1\r\nHost: a", false, "", ""},
      {"GET / HTTP/1.1 \r\nHost: a", false, "", ""},
      {" GET / HTTP/1.1\r\nHost: a", false, "", ""},
      {"GET /a\tb HTTP/1.1\r\nHost: a", false, "", ""},
      {"G(T / HTTP/1.1\r\nHost: a", false, "", ""},
      {"GET / http/1.1\r\nHost: a", false, "", ""},
      // A bare line feed does not end a line.
      {"GET / HTTP/1.1\nHost: a", false, "", ""},
      {"", false, "", ""},
  };
  for (const auto& c : cases) {
    auto h = ParseHead(c.head);
    // ASSERT ends the test on a mismatch, because the lines after it dereference the result.
    ASSERT_EQ(h.ok(), c.ok) << c.head;
    if (!c.ok) {
      EXPECT_EQ(h.error().Text(), "malformed request head");
      continue;
    }
    EXPECT_EQ(h->method, c.method) << c.head;
    EXPECT_EQ(h->host, c.host) << c.head;
  }
}

TEST(KernelPortTest, HostForms) {
  struct Case {
    std::string host;
    uint16_t listening;
    int want;  // -1: not served
  };
  // These cases cover suffix case, the 65535 boundary, a leading zero, more than five digits, and
  // an explicit port that does or does not equal the listening port's text.
  const Case cases[] = {
      {"3000.kernel.localhost", 80, 3000},
      {"3000.KERNEL.LocalHost", 80, 3000},
      {"1.kernel.localhost", 80, 1},
      {"65535.kernel.localhost", 80, 65535},
      {"65536.kernel.localhost", 80, -1},
      {"70000.kernel.localhost", 80, -1},
      {"03000.kernel.localhost", 80, -1},
      {"0.kernel.localhost", 80, -1},
      {"123456.kernel.localhost", 80, -1},
      {"3000.kernel.localhost:17180", 17180, 3000},
      {"3000.kernel.localhost:80", 17180, -1},
      {"3000.kernel.localhost:080", 80, -1},
      {"3000.kernel.localhost:", 80, -1},
      {"3000.kernel.localhost:8o", 80, -1},
      {"3000.kernel.localhost.", 80, -1},
      {"x3000.kernel.localhost", 80, -1},
      {"3000.kernel.localhost\n", 80, -1},
      {"kernel.localhost", 80, -1},
      {"", 80, -1},
  };
  for (const auto& c : cases) {
    auto p = KernelPort(c.host, c.listening);
    if (c.want < 0) {
      EXPECT_FALSE(p) << c.host;
    } else {
      ASSERT_TRUE(p) << c.host;
      EXPECT_EQ(*p, c.want) << c.host;
    }
  }
}

TEST(FindBlankLineTest, SplitOverReads) {
  std::string buf = "GET / HTTP/1.1\r\nHost: a\r\n\r\nbody";
  // 23 is the length of "GET / HTTP/1.1\r\nHost: a": 14 bytes of request line, plus 2 for the
  // CRLF, plus 7 for the Host line.
  EXPECT_EQ(FindBlankLine(buf, 0), 23u);
  // The search of a later read starts 3 bytes before the earlier data's end.
  EXPECT_EQ(FindBlankLine(buf, 24 - 3), 23u);
  // Only three of the four blank-line bytes are present.
  EXPECT_FALSE(FindBlankLine("GET / HTTP/1.1\r\n\r", 0));
}

}  // namespace
}  // namespace zelk::caps::kernelin
