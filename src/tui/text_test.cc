/*
 * Tests the text functions declared in text.h and the Style and hyperlink helpers from style.h,
 * mostly through tables of cases checked against expected outputs. Each table test loops over its
 * cases and streams the case name, so a failure names the case that broke. The colour test changes
 * NO_COLOR for the whole process and restores its earlier value, or its absence, before it ends.
 */
#include "tui/text.h"

#include <gtest/gtest.h>
#include <pty.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>

#include "tui/style.h"

namespace zelk::tui {
namespace {

TEST(WidthTest, CountsCellsOfGraphemeClusters) {
  struct Case {
    const char* name;
    std::string text;
    int want;
  };
  const Case cases[] = {
      {"ascii", "zelk", 4},
      {"empty", "", 0},
      {"middle dot and arrows", "↑↓ · ↵", 6},
      {"east asian wide", "日本語", 6},
      {"full-width letter", "Ａ", 2},
      {"combining accent joins its letter", "e\u0301", 1},
      {"zero-width space", "a\u200bb", 2},
      {"emoji", "👍", 2},
      {"emoji with skin tone is one cluster", "👍🏽", 2},
      {"family joined by ZWJ is one cluster", "👨\u200d👩\u200d👧", 2},
      {"text heart made emoji by selector", "❤\ufe0f", 2},
      {"SGR sequences take no cells", "\x1b[1;38;5;12mab\x1b[0m", 2},
      {"hyperlink takes no cells", Hyperlink("https://x.test/", "link"), 4},
      {"control characters take no cells", "a\x01\x7f", 1},
  };
  for (const Case& c : cases) EXPECT_EQ(Width(c.text), c.want) << c.name;
}

TEST(TruncateTest, CutsByCellsAndClosesStyles) {
  struct Case {
    const char* name;
    std::string text;
    int width;
    std::string want;
  };
  // At width 2, "a日本" yields only "a": 日 would need the second and third cells, so it is dropped
  // rather than split.
  const Case cases[] = {
      {"fits", "abc", 3, "abc"},
      {"cut", "abcdef", 3, "abc"},
      {"zero", "abc", 0, ""},
      {"wide character never straddles", "a日本", 2, "a"},
      {"style closed after a cut", "\x1b[1mabcdef\x1b[0m", 2, "\x1b[1mab\x1b[0m"},
      {"style kept whole when it fits", "\x1b[1mab\x1b[0m", 2, "\x1b[1mab\x1b[0m"},
      {"link closed after a cut", "\x1b]8;;u\x1b\\abcd\x1b]8;;\x1b\\", 1, "\x1b]8;;u\x1b\\a\x1b]8;;\x1b\\"},
      {"cluster kept whole", "e\u0301x", 1, "e\u0301"},
  };
  for (const Case& c : cases) EXPECT_EQ(Truncate(c.text, c.width), c.want) << c.name;
}

TEST(CleanTest, RemovesControlSequencesFromUntrustedTexts) {
  struct Case {
    const char* name;
    std::string text;
    std::string want;
  };
  // In "a\nb\r\tc" each of \r and \t becomes its own space, hence two spaces before c; the C1
  // cases show that a C1 introducer takes its parameters or string with it.
  const Case cases[] = {
      {"plain", "New tab · wendle", "New tab · wendle"},
      {"SGR", "\x1b[31mred\x1b[0m", "red"},
      {"clear screen and home", "a\x1b[2J\x1b[Hb", "ab"},
      {"title set by OSC with BEL", "\x1b]0;pwned\x07title", "title"},
      {"clipboard write by OSC with ST", "\x1b]52;c;aGk=\x1b\\x", "x"},
      {"hyperlink", "\x1b]8;;http://evil\x1b\\click\x1b]8;;\x1b\\", "click"},
      {"DCS string", "\x1bPq#0;2;0;0;0\x1b\\ok", "ok"},
      {"line breaks and tabs become spaces", "a\nb\r\tc", "a b  c"},
      {"other C0 and DEL dropped",
       "a\x07\x08\x7f"
       "b",
       "ab"},
      {"C1 CSI dropped with its parameters", "a\u009b31mb", "ab"},
      {"C1 OSC dropped with its string", "a\u009d0;t\u009cb", "ab"},
      {"bidi override dropped", "abc\u202edcba", "abcdcba"},
      {"invalid UTF-8 dropped",
       "a\xff\xfe"
       "b",
       "ab"},
      {"unfinished escape at the end", "ab\x1b[", "ab"},
      {"non-ASCII text kept", "日本 é 👍", "日本 é 👍"},
  };
  for (const Case& c : cases) EXPECT_EQ(Clean(c.text), c.want) << c.name;
}

TEST(StyleTest, RendersSGRAndLaysStylesOver) {
  EXPECT_EQ(Style{}.Render("x"), "x");
  // Going by these cases, ANSI 12 renders as 94 and ANSI 2 as 32, while 200 needs the 38;5 form;
  // the hex colour #26364a becomes 38;54;74, its three bytes in decimal.
  EXPECT_EQ((Style{.bold = true, .fg = Color::ANSI(12)}).Render("x"), "\x1b[1;94mx\x1b[0m");
  EXPECT_EQ((Style{.faint = true, .fg = Color::ANSI(2)}).Render("x"), "\x1b[2;32mx\x1b[0m");
  EXPECT_EQ((Style{.fg = Color::ANSI(200)}).Render("x"), "\x1b[38;5;200mx\x1b[0m");
  EXPECT_EQ((Style{.bg = Color::Hex("#26364a")}).Render("x"), "\x1b[48;2;38;54;74mx\x1b[0m");
  // Each line is styled on its own, so no background spills past a line end.
  EXPECT_EQ((Style{.bold = true}).Render("a\nb"), "\x1b[1ma\x1b[0m\n\x1b[1mb\x1b[0m");

  Style row{.bg = Color::Hex("#26364a")};
  // Over lays the receiver on row: what the receiver leaves unset comes from row (the background
  // here), while what it sets (fg, bold) stays its own.
  Style over = Style{.bold = true, .fg = Color::ANSI(9)}.Over(row);
  EXPECT_EQ(over.bg, row.bg);
  EXPECT_EQ(over.fg, Color::ANSI(9));
  EXPECT_TRUE(over.bold);
  Style own = Style{.bg = Color::ANSI(1)}.Over(row);
  EXPECT_EQ(own.bg, Color::ANSI(1)) << "a span's own background wins";
  // A hex colour needs its leading '#' and hex digits only; either fault leaves the colour unset.
  EXPECT_FALSE(Color::Hex("26364a").IsSet());
  EXPECT_FALSE(Color::Hex("#26364g").IsSet());
}

TEST(StyleTest, HyperlinkDropsControlsFromTheAddress) {
  // ESC and BEL are dropped from the address, so it cannot end the OSC 8 string early; the
  // backslash that followed ESC stays as a plain character.
  EXPECT_EQ(Hyperlink("https://a.test/\x1b\\x\x07", "t"), "\x1b]8;;https://a.test/\\x\x1b\\t\x1b]8;;\x1b\\");
  EXPECT_EQ(Hyperlink("https://a.test/\u009c\u0085é", "t"), "\x1b]8;;https://a.test/é\x1b\\t\x1b]8;;\x1b\\");
}

TEST(StyleTest, ColourOnlyOnATerminalWithoutNoColor) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  int master = -1, slave = -1;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  const char* old = std::getenv("NO_COLOR");
  // The old value is copied, since the pointer getenv returned may not stay valid across setenv or
  // unsetenv.
  std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  ::unsetenv("NO_COLOR");
  // The pty's slave side counts as a terminal, while the write end of the pipe does not.
  EXPECT_TRUE(ColorAllowed(slave));
  EXPECT_FALSE(ColorAllowed(fds[1])) << "a pipe is no terminal";
  ::setenv("NO_COLOR", "", 1);
  EXPECT_TRUE(ColorAllowed(slave)) << "an empty NO_COLOR counts as unset";
  ::setenv("NO_COLOR", "1", 1);
  EXPECT_FALSE(ColorAllowed(slave));
  if (saved) ::setenv("NO_COLOR", saved->c_str(), 1);
  else ::unsetenv("NO_COLOR");
  for (int fd : {fds[0], fds[1], master, slave}) ::close(fd);
}

}  // namespace
}  // namespace zelk::tui
