/*
 * Table tests for the Link and redirect parsing and for the splitting and relation helpers,
 * checking the exact text returned.
 */
#include "signal/tray/successor.h"

#include <gtest/gtest.h>

namespace zelk::signal::tray {
namespace {

// Each case is a list of header values and the expected successor, with "" where no usable
// successor exists.
TEST(SuccessorTest, LinkHeaders) {
  struct Case {
    std::vector<std::string> values;
    std::string want;
  } cases[] = {
      {{}, ""},
      {{R"(<https://hub.example/join/n2>; rel="successor-version")"}, "https://hub.example/join/n2"},
      // One relation word among others, in any case.
      {{R"(<https://hub.example/join/n2>; REL="latest-version Successor-Version")"}, "https://hub.example/join/n2"},
      // Commas inside the brackets or a quoted parameter do not split.
      {{R"(<https://hub.example/a>; title="x, y"; rel=next, <https://hub.example/join/a,b>; rel=successor-version)"},
       "https://hub.example/join/a,b"},
      // Several header values and line feeds separate links too.
      {{"<https://hub.example/x>; rel=next", "<https://hub.example/join/n3>;\nrel=successor-version"}, ""},
      {{"<https://hub.example/x>; rel=next", "<https://hub.example/join/n3>; rel=successor-version"},
       "https://hub.example/join/n3"},
      // The first successor decides, even when its URL is relative.
      {{"</join/rel>; rel=successor-version, <https://hub.example/join/n4>; rel=successor-version"}, ""},
      {{"<https://hub.example/join/n5>; rel=next"}, ""},
      {{"https://hub.example/join/n6; rel=successor-version"}, ""},
  };
  for (const auto& c : cases) {
    // Only the first value is streamed on failure, enough to tell the cases apart.
    EXPECT_EQ(SuccessorFromLinkHeader(c.values), c.want) << (c.values.empty() ? "" : c.values[0]);
  }
}

TEST(SuccessorTest, SplitKeepsQuotedAndBracketedSeparators) {
  // The escaped quote keeps the run open past "c", and the empty piece between ",," is dropped.
  EXPECT_EQ(SplitOutsideQuotes(R"( a , "b,\"c" ,, <d,e> )", ','),
            (std::vector<std::string>{"a", R"("b,\"c")", "<d,e>"}));
  // Spaces around "=" and inside the quotes are trimmed.
  EXPECT_TRUE(HasSuccessorRel(R"(; foo; rel = " successor-version ")"));
  // "successor-versions" is not the word, and the bare parameter has no "=" and is skipped.
  EXPECT_FALSE(HasSuccessorRel("; rel=successor-versions; successor-version"));
}

// Covers a relative Location, non-3xx statuses, removal of every "json" pair and re-encoding in
// sorted order.
TEST(SuccessorTest, Redirects) {
  struct Case {
    int status;
    std::string location, want;
  } cases[] = {
      {307, "/join/relative", ""},
      {302, "", ""},
      {200, "https://hub.example/join/n", ""},
      {400, "https://hub.example/join/n", ""},
      {301, "https://hub.example/join/n", "https://hub.example/join/n"},
      {307, "https://hub.example/join/n?z=1&json=1&a=b+c&json=2", "https://hub.example/join/n?a=b+c&z=1"},
      {308, "https://hub.example/join/n?json", "https://hub.example/join/n"},
      {303, "https://hub.example/join/n?b=%2F&a=%20", "https://hub.example/join/n?a=+&b=%2F"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(RedirectLocation(c.status, c.location), c.want) << c.status << " " << c.location;
}

}  // namespace
}  // namespace zelk::signal::tray
