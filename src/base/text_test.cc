#include "base/text.h"

#include <unicode/uchar.h>

#include <chrono>

#include "base/golden_util_test.h"

namespace zelk::base {
namespace {

using std::chrono::nanoseconds;
using std::chrono::system_clock;
using testing::ReadGolden;
using testing::Unhex;

TEST(QuoteTest, MatchesGolden) {
  for (const auto& row : ReadGolden("quote.txt")) {
    ASSERT_EQ(row.size(), 2u);
    EXPECT_EQ(Quote(Unhex(row[0])), row[1]) << row[0];
  }
}

std::string Utf8(char32_t r) {
  std::string s;
  if (r < 0x80) {
    s += static_cast<char>(r);
  } else if (r < 0x800) {
    s += static_cast<char>(0xC0 | (r >> 6));
    s += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    s += static_cast<char>(0xE0 | (r >> 12));
    s += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    s += static_cast<char>(0xF0 | (r >> 18));
    s += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    s += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (r & 0x3F));
  }
  return s;
}

// Every code point: kept as it is exactly when the reference keeps it.
// Characters added to Unicode after version 13 (the reference's tables) are
// judged by their newer properties and skipped here.
TEST(QuoteTest, PrintableSetMatchesGolden) {
  std::vector<bool> printable(0x110000, false);
  for (const auto& row : ReadGolden("printable.txt")) {
    ASSERT_EQ(row.size(), 2u);
    const unsigned long lo = std::stoul(row[0], nullptr, 16), hi = std::stoul(row[1], nullptr, 16);
    for (unsigned long r = lo; r <= hi; ++r) printable[r] = true;
  }
  int mismatches = 0;
  for (char32_t r = 0; r < 0x110000; ++r) {
    if (r >= 0xD800 && r <= 0xDFFF) continue;
    if (r == '"' || r == '\\') continue;
    UVersionInfo age;
    u_charAge(static_cast<UChar32>(r), age);
    if (age[0] > 13) continue;
    const std::string s = Utf8(r);
    const bool kept = Quote(s) == "\"" + s + "\"";
    if (kept != printable[r] && ++mismatches <= 10) {
      ADD_FAILURE() << std::hex << "U+" << static_cast<uint32_t>(r) << " kept=" << kept;
    }
  }
  EXPECT_EQ(mismatches, 0);
}

TEST(DurationTest, FormatMatchesGolden) {
  for (const auto& row : ReadGolden("duration_format.txt")) {
    ASSERT_EQ(row.size(), 2u);
    EXPECT_EQ(FormatDuration(nanoseconds(std::stoll(row[0]))), row[1]) << row[0];
  }
}

TEST(DurationTest, ParseMatchesGolden) {
  for (const auto& row : ReadGolden("duration_parse.txt")) {
    ASSERT_EQ(row.size(), 3u);
    const std::string input = Unhex(row[0]);
    Result<nanoseconds> got = ParseDuration(input);
    if (row[1] == "ok") {
      ASSERT_TRUE(got.ok()) << Quote(input) << ": " << got.error();
      EXPECT_EQ(got->count(), std::stoll(row[2])) << Quote(input);
    } else {
      ASSERT_FALSE(got.ok()) << Quote(input) << " gave " << got->count();
      EXPECT_EQ(got.error().Text(), row[2]);
    }
  }
}

TEST(DurationTest, RoundTrips) {
  for (int64_t n :
       {int64_t{1}, int64_t{1500}, int64_t{61'000'000'001}, int64_t{-7'384'500'000'000}, INT64_MAX, INT64_MIN}) {
    Result<nanoseconds> back = ParseDuration(FormatDuration(nanoseconds(n)));
    ASSERT_TRUE(back.ok()) << n;
    EXPECT_EQ(back->count(), n);
  }
}

system_clock::time_point FromUnixNanos(int64_t ns) { return system_clock::time_point(nanoseconds(ns)); }

// Text from elsewhere printed on a line of ours: what could move the cursor,
// end the line or hide text is escaped as Quote escapes it; everything else,
// quotes and backslashes included, is kept.
TEST(EscapeUnprintableTest, EscapesOnlyWhatIsNotPrintable) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},
      {"tab closed", "tab closed"},
      {R"(say "hi" \o/)", R"(say "hi" \o/)"},
      {"caf\u00e9 \u65e5\u672c", "caf\u00e9 \u65e5\u672c"},
      {"a\nzelk: forged", R"(a\nzelk: forged)"},
      {"\r\t\a\b\f\v", R"(\r\t\a\b\f\v)"},
      {std::string_view("\0\x1b[31m\x7f", 7), R"(\x00\x1b[31m\x7f)"},
      {"\u2028 \u202e \u0085", R"(\u2028 \u202e \u0085)"},
      {"bad \xff", R"(bad \xff)"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(EscapeUnprintable(in), want) << Quote(in);
}

// A peer's text quoted in an error keeps at most `max` bytes, cut between
// characters, and says it was cut.
TEST(QuoteBoundedTest, CutsLongTextBetweenCharacters) {
  struct Case {
    std::string in;
    size_t max;
    std::string want;
  } cases[] = {
      {"", 4, R"("")"},
      {"abcd", 4, R"("abcd")"},
      {"abcde", 4, R"("abcd"…)"},
      {"ab\u00e9\u00e9", 4, "\"ab\u00e9\"…"},  // é is two bytes: never half of one
      {"a\u65e5", 3, R"("a"…)"},               // nor part of a three-byte one
      {"a\n\xff\xfe", 3, R"("a\n\xff"…)"},     // a bad byte is one
      {"say \"hi\"", 64, R"("say \"hi\"")"},
  };
  for (const auto& c : cases) EXPECT_EQ(QuoteBounded(c.in, c.max), c.want) << Quote(c.in);
  const std::string cut = QuoteBounded(std::string(900000, 'a'));
  EXPECT_EQ(cut.size(), kQuotedBytes + std::string_view("\"\"…").size());
  EXPECT_TRUE(cut.ends_with("aa\"…")) << cut;
  EXPECT_EQ(CutText("ab\u00e9\u00e9", 4), "ab\u00e9…");
  EXPECT_EQ(CutText("abcd", 4), "abcd");
  // However the text escapes, the result stays a few times the bound.
  EXPECT_LE(QuoteBounded(std::string(900000, '\x01')).size(), 4 * kQuotedBytes + 8);
}

// Outside text with a secret in it is redacted before it is cut: a secret
// that straddles the cut is hidden whole, where cutting first would leave
// its head for no redaction to find.
TEST(QuoteBoundedTest, RedactsBeforeTheCut) {
  const std::string secret = "hub.example/join/Tk4sWn8YbHc3";
  const Redaction hide = [&](std::string_view text, size_t) {
    std::string out(text);
    for (size_t at = out.find(secret); at != std::string::npos; at = out.find(secret, at + kRedacted.size())) {
      out.replace(at, secret.size(), kRedacted);
    }
    return out;
  };
  const std::string pad(240, 'x');
  const std::string text = pad + secret + " and the rest";
  EXPECT_EQ(QuoteBounded(text, hide), "\"" + pad + "<redacted> and t\"…");
  EXPECT_EQ(CutText(text, hide), pad + "<redacted> and t…");
  EXPECT_EQ(CutText(text, hide, 245), pad + "<reda…") << "a cut inside the mark shows nothing";
  EXPECT_NE(QuoteBounded(text).find(secret.substr(0, 16)), std::string::npos) << "the plain form cuts first";
  EXPECT_EQ(QuoteBounded(text, Redaction()), QuoteBounded(text));
  EXPECT_EQ(CutText("short " + secret, hide), "short <redacted>");
}

// A Redaction may stop once it has written more than it is asked to keep:
// the cut is the same as the plain one, between the same characters, with
// the same "…".
TEST(QuoteBoundedTest, ARedactionThatStopsEarlyCutsTheSame) {
  size_t longest = 0;
  const Redaction stopEarly = [&](std::string_view text, size_t keep) {
    longest = std::max(longest, keep);
    return std::string(text.substr(0, keep + 1));
  };
  const std::pair<std::string, size_t> cases[] = {
      {"", 4},
      {"abcd", 4},
      {"abcde", 4},
      {"ab\u00e9\u00e9", 4},
      {"a\u65e5", 3},
      {"abc\u65e5", 4},
      {"abc\U0001F600", 4},
      {"a\n\xff\xfe", 3},
      {"ab\xf0\x9f", 3},
      {std::string(900000, 'a'), 256},
  };
  for (const auto& [in, max] : cases) {
    EXPECT_EQ(QuoteBounded(in, stopEarly, max), QuoteBounded(in, max)) << Quote(in.substr(0, 16));
    EXPECT_EQ(CutText(in, stopEarly, max), CutText(in, max)) << Quote(in.substr(0, 16));
  }
  EXPECT_LT(longest, 300u) << "a long text is asked for no more than its cut keeps";
}

// A pause a user waits through: seconds with at most one decimal.
TEST(FormatTenthsTest, SecondsWithAtMostOneDecimal) {
  using std::chrono::milliseconds;
  const std::pair<nanoseconds, std::string_view> cases[] = {
      {milliseconds(0), "0s"},        {milliseconds(40), "0s"},     {milliseconds(50), "0.1s"},
      {milliseconds(750), "0.8s"},    {milliseconds(800), "0.8s"},  {milliseconds(1000), "1s"},
      {milliseconds(1049), "1s"},     {milliseconds(1050), "1.1s"}, {milliseconds(23449), "23.4s"},
      {milliseconds(37500), "37.5s"}, {milliseconds(30000), "30s"}, {milliseconds(90000), "90s"},
      {milliseconds(-1500), "-1.5s"}, {nanoseconds(-1), "0s"},
  };
  for (const auto& [d, want] : cases) EXPECT_EQ(FormatTenths(d), want) << d.count();
}

TEST(RFC3339Test, FormatMatchesGolden) {
  for (const auto& row : ReadGolden("rfc3339_format.txt")) {
    ASSERT_EQ(row.size(), 3u);
    const system_clock::time_point t = FromUnixNanos(std::stoll(row[0]));
    EXPECT_EQ(FormatRFC3339(t), row[1]) << row[0];
    EXPECT_EQ(FormatRFC3339Nano(t), row[2]) << row[0];
  }
}

TEST(RFC3339Test, ParseMatchesGolden) {
  for (const auto& row : ReadGolden("rfc3339_parse.txt")) {
    ASSERT_EQ(row.size(), 3u);
    const std::string input = Unhex(row[0]);
    Result<system_clock::time_point> got = ParseRFC3339(input);
    if (row[1] == "ok") {
      ASSERT_TRUE(got.ok()) << Quote(input) << ": " << got.error();
      EXPECT_EQ(got->time_since_epoch().count(), std::stoll(row[2])) << Quote(input);
    } else {
      ASSERT_FALSE(got.ok()) << Quote(input);
      EXPECT_EQ(got.error().Text(), row[2]);
    }
  }
}

// Zone offsets: two digits each, the hour at most 24 and the minute at most
// 60 (offsets of 24 hours or 60 minutes are written in the wild), and the
// minute's range error outranks the hour's. The Go release the golden
// generator runs with took any signed number here; current releases do not.
TEST(RFC3339Test, ZoneOffsetsAreTwoDigitsInRange) {
  struct Case {
    const char* input;
    int64_t unixSeconds;  // when accepted
    const char* error;    // when refused
  };
  const Case cases[] = {
      {"2026-01-31T00:00:00+24:00", 1769731200, nullptr},
      {"2026-01-31T00:00:00-00:60", 1769821200, nullptr},
      {"2026-01-31T00:00:00+23:59", 1769731260, nullptr},
      {"2026-01-31T00:00:00+25:00", 0,
       R"(parsing time "2026-01-31T00:00:00+25:00": time zone offset hour out of range)"},
      {"2026-01-31T00:00:00-00:61", 0,
       R"(parsing time "2026-01-31T00:00:00-00:61": time zone offset minute out of range)"},
      {"2026-01-31T00:00:00+99:99", 0,
       R"(parsing time "2026-01-31T00:00:00+99:99": time zone offset minute out of range)"},
      {"2026-01-31T00:00:00*25:00", 0,
       R"(parsing time "2026-01-31T00:00:00*25:00": time zone offset hour out of range)"},
      {"2026-01-31T00:00:00+25:ab", 0,
       R"(parsing time "2026-01-31T00:00:00+25:ab": time zone offset hour out of range)"},
      {"2026-01-31T00:00:00+-1:00", 0,
       R"(parsing time "2026-01-31T00:00:00+-1:00" as "2006-01-02T15:04:05Z07:00": cannot parse "" as "Z07:00")"},
      {"2026-01-31T00:00:00++1:00", 0,
       R"(parsing time "2026-01-31T00:00:00++1:00" as "2006-01-02T15:04:05Z07:00": cannot parse "" as "Z07:00")"},
      {"2026-01-31T00:00:00+01:-1", 0,
       R"(parsing time "2026-01-31T00:00:00+01:-1" as "2006-01-02T15:04:05Z07:00": cannot parse "" as "Z07:00")"},
      {"2026-01-31T00:00:00+ 1:00", 0,
       R"(parsing time "2026-01-31T00:00:00+ 1:00" as "2006-01-02T15:04:05Z07:00": cannot parse "" as "Z07:00")"},
  };
  for (const Case& c : cases) {
    Result<system_clock::time_point> got = ParseRFC3339(c.input);
    if (c.error == nullptr) {
      ASSERT_TRUE(got.ok()) << c.input << ": " << got.error();
      EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(got->time_since_epoch()).count(), c.unixSeconds)
          << c.input;
    } else {
      ASSERT_FALSE(got.ok()) << c.input;
      EXPECT_EQ(got.error().Text(), c.error);
    }
  }
}

TEST(TextTest, TrimSpaceTakesOnlyASCIISpaceAtTheEnds) {
  EXPECT_EQ(TrimSpace(" \t\r\n\v\f a b \n"), "a b");
  EXPECT_EQ(TrimSpace("\xc2\xa0x"), "\xc2\xa0x");
  EXPECT_EQ(TrimSpace("  "), "");
}

TEST(TextTest, AsciiLowerLeavesOtherBytesAlone) { EXPECT_EQ(AsciiLower("AZaz09@[`{ ÉÜ\xff"), "azaz09@[`{ ÉÜ\xff"); }

TEST(RFC3339Test, OutsideClockRangeIsAnError) {
  for (const char* s : {"0001-01-01T00:00:00Z", "9999-12-31T23:59:59Z", "2262-04-12T00:00:00Z"}) {
    Result<system_clock::time_point> got = ParseRFC3339(s);
    ASSERT_FALSE(got.ok()) << s;
    EXPECT_EQ(got.error().Text(), std::string("parsing time \"") + s + "\": time out of range");
  }
  Result<system_clock::time_point> edge = ParseRFC3339("2262-04-11T00:00:00Z");
  ASSERT_TRUE(edge.ok());
  EXPECT_EQ(FormatRFC3339(*edge), "2262-04-11T00:00:00Z");
}

TEST(RFC3339Test, ParseFormatRoundTrip) {
  for (const char* s : {"2026-01-31T09:15:00.000000001Z", "1969-12-31T23:59:59.5Z", "2000-02-29T00:00:00Z"}) {
    Result<system_clock::time_point> t = ParseRFC3339(s);
    ASSERT_TRUE(t.ok()) << s;
    EXPECT_EQ(FormatRFC3339Nano(*t), s);
  }
}

}  // namespace
}  // namespace zelk::base
