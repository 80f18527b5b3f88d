/*
 * Checks text cleaning against tables of inputs, and the renderer against golden files and
 * targeted cases. Capture stands in for both writers and records each side apart, plus both
 * together in call order, as one terminal would show them. The golden test plays kScript, a
 * session carrying hostile control sequences, under four style combinations. ZELK_UPDATE_GOLDEN
 * rewrites those files. The other tests cover separators, line ending between outputs, options,
 * memory held for long call ids, and whole lines under concurrent calls.
 */
#include "agent/render.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testkit/heap.h"
#include "zelk_paths.h"

namespace zelk::agent {
namespace {

TEST(CleanTest, Table) {
  // Each case pairs raw input with what Clean keeps. The cases cover CSI, OSC ended by BEL or by
  // ESC backslash, an unterminated OSC that takes the rest, two-byte escapes, incomplete
  // sequences, C0 and C1 controls, separators, bidi controls and invalid bytes.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain text", "plain text"},
      {"keeps\nnewline\tand tab", "keeps\nnewline\tand tab"},
      {"\x1b[31mred\x1b[0m", "red"},
      {"\x1b[2J\x1b[1;1Hhome", "home"},
      {"\x1b[?25l hidden", " hidden"},
      {"a\x1b]0;window title\x07"
       "b",
       "ab"},
      {"a\x1b]8;;https://x.example\x1b\\link\x1b]8;;\x1b\\b", "alinkb"},
      {"unterminated \x1b]0;title\nand the rest", "unterminated "},
      // Only escapes of 0x40 to 0x5F are sequences; the ESC of others goes alone.
      {"two-byte \x1b"
       "7saved\x1b"
       "8 \x1bMup \x1b_x",
       "two-byte 7saved8 up x"},
      {"incomplete \x1b[31", "incomplete [31"},
      {"lone escape at the end \x1b", "lone escape at the end "},
      {"bell\x07 back\bspace\r cr", "bell backspace cr"},
      {"del\x7f c1\xc2\x9b"
       "31m",
       "del c131m"},
      {"nel\xc2\x85 nbsp\xc2\xa0 ok", "nel nbsp\xc2\xa0 ok"},
      {"line\xe2\x80\xa8sep\xe2\x80\xa9para", "lineseppara"},
      // Bidi embeddings and overrides (U+202A to U+202E), isolates (U+2066
      // to U+2069) and marks (U+200E, U+200F, U+061C) would make a line read
      // otherwise; the joiners and Arabic text stay.
      {"rm \xe2\x80\xae"
       "txt.exe\xe2\x80\xac ok",
       "rm txt.exe ok"},
      {"\xe2\x80\xaa\xe2\x80\xab\xe2\x80\xad\xe2\x81\xa6\xe2\x81\xa7\xe2\x81\xa8\xe2\x81\xa9x", "x"},
      {"a\xe2\x80\x8e"
       "b\xe2\x80\x8f"
       "c\xd8\x9c"
       "d\xe2\x80\x8d"
       "e\xd8\x9b",
       "abcd\xe2\x80\x8d"
       "e\xd8\x9b"},
      {"bad \xff\x9b byte", "bad \xef\xbf\xbd\xef\xbf\xbd byte"},
      {"caf\xc3\xa9 \xe2\x9a\x99", "caf\xc3\xa9 \xe2\x9a\x99"},
  };
  // Prints the input on failure to show which case broke.
  for (const auto& c : cases) EXPECT_EQ(Clean(c.in), c.want) << c.in;
}

TEST(CleanTest, OneLine) {
  // Leading and trailing whitespace goes. Every inner run becomes one space, including the one
  // left by a removed CSI and a non-ASCII space.
  EXPECT_EQ(OneLineFull("  a\n\tb \x1b[1m c\xe2\x80\x83"
                        "d  "),
            "a b c d");
  EXPECT_EQ(OneLineFull("\n \t"), "");
  std::string long250(250, 'x');
  EXPECT_EQ(OneLineFull(long250), long250);
  // 250 characters are cut to 200 plus the ellipsis; exactly 200 stay as they are.
  EXPECT_EQ(OneLine(long250), std::string(200, 'x') + "…");
  EXPECT_EQ(OneLine(std::string(200, 'x')), std::string(200, 'x'));
  // Counted in characters, not bytes.
  std::string accents;
  // 201 two-byte characters are 402 bytes, and the cut after 200 characters falls at byte 400.
  for (int i = 0; i < 201; i++) accents += "\xc3\xa9";
  EXPECT_EQ(OneLine(accents), accents.substr(0, 400) + "…");
}

// Collects what a renderer writes: each side on its own, and both in the
// order written, as they would appear on one screen.
struct Capture {
  std::string out, err, screen;
  RenderOptions Options(Style outStyle, Style errStyle) {
    // Each writer appends to its own side and to screen; the comma operator does both in one
    // statement.
    return {.Out = [this](std::string s) { out += s, screen += s; },
            .Err = [this](std::string s) { err += s, screen += s; },
            .OutStyle = outStyle,
            .ErrStyle = errStyle,
            .Thinking = true,
            .Users = true,
            .Runs = true};
  }
};

const Style kPlain{};
const Style kTerminal{.TTY = true, .Color = true};
// A terminal without colour: the line-ending rules apply, but no colour codes are written.
const Style kNoColor{.TTY = true, .Color = false};

// What a session's events look like, including what a hostile page may put
// in its texts.
const char* kScript[] = {
    R"({"t":"user","id":"u1","text":"  list the\nfiles \u001b[2J please  "})",
    R"({"t":"thinking","id":"k1","delta":"Looking at "})",
    R"({"t":"thinking","id":"k1","delta":"the folder."})",
    R"({"t":"text","id":"m1","delta":"Here are\tthe files"})",
    R"({"t":"thinking","id":"k2","delta":"check sizes"})",
    R"({"t":"text","id":"m1","delta":":\n"})",
    R"({"t":"tool","id":"t1","call":"c1","name":"list\u001b]0;pwned\u0007_dir","summary":"path=/tmp"})",
    R"({"t":"tool-result","id":"t2","call":"c1","ok":true,"summary":"3 entries  "})",
    R"({"t":"tool","id":"t3","call":"c2","name":"stat"})",
    R"({"t":"tool-result","id":"t4","call":"c2","ok":false,"summary":"permission denied"})",
    R"({"t":"tool-result","id":"t5","call":"c9"})",
    R"({"t":"text","id":"m1","delta":"a.txt, b.txt"})",
    R"({"t":"text","id":"m2","delta":"Second \u009b31mmessage\u2028."})",
    R"({"t":"notice","text":"queue\u0007 is\nfull"})",
    R"({"t":"error","message":"model\nfailed","detail":"rate limited"})",
    R"({"t":"error","message":"no detail"})",
    R"({"t":"run","state":"start"})",
    R"({"t":"run","state":"end","reason":"stop"})",
    R"({"t":"text","id":"m3","delta":"Third"})",
    R"({"t":"run","state":"end","reason":"aborted\u001b[5m"})",
    R"({"t":"busy","busy":false})",
    R"({"t":"text","id":"m4","delta":"tail without newline"})",
};

// Plays the whole script, then a status line, a formatted notice and Finish, and lays out what was
// captured as one document per case.
std::string render(Style outStyle, Style errStyle, Capture& c) {
  Renderer r(c.Options(outStyle, errStyle));
  for (const char* line : kScript) {
    auto ev = ParseEvent(line);
    EXPECT_TRUE(ev) << line;
    // An event that fails to parse is reported and skipped, so the rest still renders.
    if (ev) r.Render(*ev);
  }
  r.Status("waiting for wendle");
  r.Noticef("{} more", 2);
  r.Finish();
  auto shown = [](std::string s) {
    std::string v;
    for (char ch : s) {
      // ESC is shown as \e so golden files hold no raw escapes.
      if (ch == '\x1b') {
        v += "\\e";
      } else {
        v += ch;
      }
    }
    return v;
  };
  std::string doc = "== stdout\n" + shown(c.out) + "== stderr\n" + shown(c.err);
  // The combined view is recorded only when both sides are terminals, since only then does the
  // renderer end the other side's lines.
  if (outStyle.TTY && errStyle.TTY) doc += "== one screen\n" + shown(c.screen);
  return doc;
}

std::string goldenPath(const std::string& name) {
  return std::string(ZELK_SOURCE_DIR) + "/src/agent/testdata/render_" + name + ".txt";
}

TEST(RendererGoldenTest, Outputs) {
  struct Case {
    std::string name;
    Style out, err;
  } cases[] = {
      {"terminal", kTerminal, kTerminal},
      {"terminal_no_color", kNoColor, kNoColor},
      {"plain", kPlain, kPlain},
      {"stdout_redirected", kPlain, kTerminal},
  };
  for (const auto& c : cases) {
    Capture cap;
    std::string got = render(c.out, c.err, cap);
    // Rewrites the golden file instead of comparing, so this case checks nothing on that run.
    if (std::getenv("ZELK_UPDATE_GOLDEN")) {
      std::ofstream(goldenPath(c.name), std::ios::binary) << got;
      continue;
    }
    std::ifstream in(goldenPath(c.name), std::ios::binary);
    ASSERT_TRUE(in) << "missing " << goldenPath(c.name) << " (ZELK_UPDATE_GOLDEN=1 writes it)";
    std::stringstream want;
    want << in.rdbuf();
    EXPECT_EQ(got, want.str()) << c.name;
    // Nothing wendle sent reaches a terminal as a control, and without
    // colour nothing of ours does either.
    for (const std::string* side : {&cap.out, &cap.err}) {
      // Whatever the styles, no OSC start, none of the sequences kScript carries, no C1 CSI and no
      // BEL reach either side.
      EXPECT_EQ(side->find("\x1b]"), std::string::npos) << c.name;
      EXPECT_EQ(side->find("\x1b[2J"), std::string::npos) << c.name;
      EXPECT_EQ(side->find("\x1b[5m"), std::string::npos) << c.name;
      EXPECT_EQ(side->find("\xc2\x9b"), std::string::npos) << c.name;
      EXPECT_EQ(side->find('\x07'), std::string::npos) << c.name;
    }
    // Without colour not one ESC is written to that side, the renderer's own styling included.
    if (!c.out.Color) EXPECT_EQ(cap.out.find('\x1b'), std::string::npos) << c.name;
    if (!c.err.Color) EXPECT_EQ(cap.err.find('\x1b'), std::string::npos) << c.name;
  }
}

// One event at a time on a fresh renderer whose standard error is not a
// terminal: the line it writes there.
TEST(RendererTest, PlainLines) {
  // Each case writes only to standard error. A result for an unknown call has an empty name, and
  // trimSpace trims only the ends, so "tool  ok" keeps two spaces. The thinking case stays without
  // a newline because nothing follows it. A stop reason writes nothing, and a long tool name is
  // cut by OneLine.
  struct Case {
    std::vector<Event> events;
    std::string err;
  } cases[] = {
      {{{.T = "tool", .Call = "c", .Name = "N", .Summary = "S"}}, "tool N: S\n"},
      {{{.T = "tool", .Name = "N"}}, "tool N\n"},
      {{{.T = "tool", .Call = "c", .Name = "N"}, {.T = "tool-result", .Call = "c", .Summary = "R"}},
       "tool N\ntool N ok: R\n"},
      {{{.T = "tool", .Call = "c", .Name = "N"}, {.T = "tool-result", .Call = "c", .Summary = "R", .OK = false}},
       "tool N\ntool N failed: R\n"},
      {{{.T = "tool-result", .Call = "never"}}, "tool  ok\n"},
      {{{.T = "error", .Message = "M", .Detail = "D"}}, "error: M (D)\n"},
      {{{.T = "notice", .Text = "T"}}, "notice: T\n"},
      {{{.T = "thinking", .ID = "k", .Delta = "hm"}}, "thinking: hm"},
      {{{.T = "run", .State = "end", .Reason = "stop"}}, ""},
      {{{.T = "run", .State = "end", .Reason = "R"}}, "notice: run ended: R\n"},
      {{{.T = "run", .State = "end"}}, ""},
      {{{.T = "tool", .Name = std::string(250, 'n')}}, "tool " + std::string(200, 'n') + "…\n"},
  };
  for (const auto& c : cases) {
    Capture cap;
    Renderer r(cap.Options(kPlain, kPlain));
    for (const auto& ev : c.events) r.Render(ev);
    // Events are labelled by their first type on failure.
    EXPECT_EQ(cap.err, c.err) << c.events[0].T;
    EXPECT_EQ(cap.out, "") << c.events[0].T;
  }
}

TEST(RendererTest, TextMessagesAndUserLines) {
  Capture cap;
  Renderer r(cap.Options(kPlain, kPlain));
  r.Render({.T = "text", .ID = "a", .Delta = "one"});
  r.Render({.T = "text", .ID = "a", .Delta = " more"});
  r.Render({.T = "text", .ID = "b", .Delta = "two"});
  r.Render({.T = "text", .ID = "b", .Delta = " continued\n"});
  r.Render({.T = "text", .ID = "c", .Delta = "three"});
  r.Render({.T = "user", .Text = std::string(250, 'u')});
  r.Render({.T = "text", .ID = "c", .Delta = "after"});
  r.Finish();
  // Id b after "one more" adds "\n\n". After " continued\n", c adds only the blank line. The user
  // line ends "three", adds a blank line, is not cut, and clears lastText_, so "after" follows
  // directly. Finish ends the last line.
  EXPECT_EQ(cap.out, "one more\n\ntwo continued\n\nthree\n\n> " + std::string(250, 'u') + "\nafter\n");
}

TEST(RendererTest, ThinkingWhileTextIsMidLine) {
  // On one terminal the assistant's line is ended first; redirected to a
  // file, standard output gets nothing it did not ask for.
  for (bool sameScreen : {true, false}) {
    Capture cap;
    // Standard error is a terminal in both runs, so no "thinking: " prefix is written; only
    // standard output changes.
    Renderer r(cap.Options(sameScreen ? kNoColor : kPlain, kNoColor));
    r.Render({.T = "text", .ID = "m", .Delta = "partial"});
    r.Render({.T = "thinking", .ID = "k", .Delta = "hmm"});
    r.Render({.T = "text", .ID = "m", .Delta = " rest\n"});
    // On one screen the thinking block ends "partial" with a newline first. The second text event
    // closes the thinking line on standard error in both runs.
    EXPECT_EQ(cap.out, sameScreen ? "partial\n rest\n" : "partial rest\n") << sameScreen;
    EXPECT_EQ(cap.err, "hmm\n") << sameScreen;
  }
}

TEST(RendererTest, LinesAreEndedForTheOtherOutputOnlyOnOneTerminal) {
  // Both outputs into one file or pipe (> file 2>&1) are no terminal: what
  // each gets is only what it asked for, as when they go apart. Only when
  // both are terminals is the other side's unfinished line ended first.
  struct Case {
    Style out, err;
    std::string screen;
  } cases[] = {
      {kPlain, kPlain, "T1-parttool K1\nthinking: hmm\nT2\n"},
      {kNoColor, kPlain, "T1-parttool K1\nthinking: hmm\nT2\n"},
      {kPlain, kNoColor, "T1-part\u2699 K1\nhmm\nT2\n"},
      {kNoColor, kNoColor, "T1-part\n\u2699 K1\nhmm\nT2\n"},
  };
  // When standard error is no terminal, the plain "tool" and "thinking: " forms appear. When
  // either side is no terminal, "T1-part" stays open before the tool line.
  for (const auto& c : cases) {
    Capture cap;
    Renderer r(cap.Options(c.out, c.err));
    r.Render({.T = "text", .ID = "m", .Delta = "T1-part"});
    r.Render({.T = "tool", .Call = "c", .Name = "K1"});
    r.Render({.T = "thinking", .ID = "k", .Delta = "hmm"});
    r.Render({.T = "text", .ID = "m", .Delta = "T2"});
    r.Finish();
    EXPECT_EQ(cap.screen, c.screen) << c.out.TTY << c.err.TTY;
  }
}

TEST(RendererTest, LongToolCallIDsHoldLittle) {
  // 64 calls, each with an id of 1 MiB, must grow the heap by less than 4 MiB while all are
  // pending.
  constexpr size_t kCalls = 64, kIDSize = size_t{1} << 20;
  auto call = [](size_t i) { return std::to_string(i) + std::string(kIDSize, 'c'); };
  Capture cap;
  const int64_t before = testkit::HeapInUse();
  {
    Renderer r(cap.Options(kPlain, kPlain));
    for (size_t i = 0; i < kCalls; i++) r.Render({.T = "tool", .Call = call(i), .Name = "N" + std::to_string(i)});
    EXPECT_LT(testkit::HeapInUse() - before, 4 << 20);
    // Call 7 is still found by its long id, so its result line names N7.
    r.Render({.T = "tool-result", .Call = call(7)});
    r.Render({.T = "text", .ID = call(1), .Delta = "a"});
    r.Render({.T = "text", .ID = call(1), .Delta = "b"});
    r.Render({.T = "text", .ID = call(2), .Delta = "c"});
  }
  EXPECT_NE(cap.err.find("tool N7 ok\n"), std::string::npos);
  // The same long id joins its text, and a different one starts a new message; with no Finish, "c"
  // stays unended.
  EXPECT_EQ(cap.out, "ab\n\nc");
}

TEST(RendererTest, ShownOnlyWhenAsked) {
  Capture cap;
  RenderOptions o = cap.Options(kPlain, kPlain);
  o.Thinking = o.Users = o.Runs = false;
  Renderer r(o);
  r.Render({.T = "thinking", .ID = "k", .Delta = "hidden"});
  r.Render({.T = "user", .Text = "hidden"});
  r.Render({.T = "run", .State = "end", .Reason = "hidden"});
  // An event type the renderer does not draw writes nothing either.
  r.Render({.T = "delivered", .Delivered = "p"});
  EXPECT_EQ(cap.out + cap.err, "");
}

// Each of the four threads makes 200 rounds: an odd round writes a notice, an even one a thinking
// block and then a status line. Every call holds the lock for its whole write, and errLine ends an
// open thinking line first, so each line stays whole.
TEST(RendererTest, LinesFromManyThreadsStayWhole) {
  Capture cap;
  Renderer r(cap.Options(kPlain, kPlain));
  constexpr int kThreads = 4, kEach = 200;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; t++) {
      threads.emplace_back([&r, t] {
        for (int i = 0; i < kEach; i++) {
          if (i % 2) {
            r.Noticef("notice from {} number {}", t, i);
          } else {
            // A fresh id each time makes a new block with its "thinking: " prefix, because Status
            // leaves thinking_ set to the old id.
            r.Render({.T = "thinking", .ID = fmt::format("k{}-{}", t, i), .Delta = "deep thought"});
            r.Statusf("status from {} number {}", t, i);
          }
        }
      });
    }
  }
  std::istringstream lines(cap.err);
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    count++;
    bool whole = line.starts_with("notice: notice from ") || line.starts_with("zelk: status from ") ||
                 line == "thinking: deep thought";
    EXPECT_TRUE(whole) << line;
  }
  // Per thread: 100 notices, 100 thinking lines and 100 status lines, 300 in all, which is 200 * 3
  // / 2.
  EXPECT_EQ(count, kThreads * kEach * 3 / 2);
}

}  // namespace
}  // namespace zelk::agent
