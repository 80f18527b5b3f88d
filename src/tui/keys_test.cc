/*
 * Checks the Decoder only through Feed, Flush and Pending, rendering the produced messages as one
 * line with Show so each case compares a single string. The cases cover naming of keys and
 * sequences, reads split at every possible byte, the pause that turns a lone escape into esc,
 * bracketed paste arriving as one cleaned message, the two growth limits, and the darkness test of
 * a reported background colour.
 */
#include "tui/keys.h"

#include <gtest/gtest.h>

namespace zelk::tui {
namespace {

// The messages as one line: key names (pastes as paste[text]), colours
// as bg(r,g,b).
std::string Show(const std::vector<Msg>& msgs) {
  std::string out;
  for (const Msg& m : msgs) {
    if (!out.empty()) out += ' ';
    // A paste is shown with its text because its key name alone is "paste" for every paste, as the
    // paste test below checks through String().
    if (const auto* k = std::any_cast<KeyMsg>(&m)) {
      out += k->paste ? "paste[" + k->text + "]" : k->String();
    } else if (const auto* b = std::any_cast<BackgroundColorMsg>(&m)) {
      out += "bg(" + std::to_string(b->r) + "," + std::to_string(b->g) + "," + std::to_string(b->b) + ")";
    } else {
      // Any other message kind shows as "?", so an unexpected message fails the comparison instead
      // of disappearing from it.
      out += "?";
    }
  }
  return out;
}

TEST(DecoderTest, NamesKeys) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string want;
  };
  const Case cases[] = {
      {"letters, case kept", "qQ", "q Q"},
      {"space", " ", "space"},
      {"enter from CR and LF", "\r\n", "enter enter"},
      {"ctrl+c", "\x03", "ctrl+c"},
      {"tab and shift+tab", "\t\x1b[Z", "tab shift+tab"},
      {"backspace from DEL and BS", "\x7f\x08", "backspace backspace"},
      {"arrows, CSI and SS3", "\x1b[A\x1b[B\x1bOC\x1bOD", "up down right left"},
      {"modified arrow", "\x1b[1;5A", "ctrl+up"},
      {"home, end, delete, pages", "\x1b[H\x1b[4~\x1b[3~\x1b[5~\x1b[6~", "home end delete pgup pgdown"},
      {"alt+letter",
       "\x1b"
       "b",
       "alt+b"},
      {"double escape", "\x1b\x1b", "esc esc"},
      {"UTF-8 characters one by one", "é日", "é 日"},
      {"unknown CSI report dropped", "\x1b[12;40Rx", "x"},
      {"broken UTF-8 dropped",
       "\xff"
       "a",
       "a"},
      {"C1 control dropped",
       "\u009b"
       "a",
       "a"},
      {"background colour answer with BEL", "\x1b]11;rgb:ffff/ffff/ffff\x07", "bg(255,255,255)"},
      {"background colour answer with ST, two digits", "\x1b]11;rgb:1e/1e/2e\x1b\\", "bg(30,30,46)"},
      {"other OSC answers dropped", "\x1b]10;rgb:0/0/0\x07q", "q"},
  };
  // Each case gets a fresh Decoder, so no bytes left waiting by one case can leak into the next.
  for (const Case& c : cases) {
    Decoder d;
    std::vector<Msg> got = d.Feed(c.bytes);
    // Flush runs after Feed so a trailing escape, as in the double-escape case, is turned into
    // esc; without it that last escape would stay pending and the case would show one message too
    // few.
    auto rest = d.Flush();
    got.insert(got.end(), rest.begin(), rest.end());
    EXPECT_EQ(Show(got), c.want) << c.name;
  }
}

TEST(DecoderTest, SequencesCutBetweenReadsWaitForTheirRest) {
  const std::string all = "a\x1b[1;5Bé\x1b]11;rgb:0000/0000/0000\x07\x1b[200~hi\x1b[201~";
  // Every split point gives the same messages as one read.
  for (std::size_t cut = 0; cut <= all.size(); ++cut) {
    Decoder d;
    auto got = d.Feed(all.substr(0, cut));
    auto more = d.Feed(all.substr(cut));
    got.insert(got.end(), more.begin(), more.end());
    EXPECT_EQ(Show(got), "a ctrl+down é bg(0,0,0) paste[hi]") << "cut at " << cut;
  }
}

TEST(DecoderTest, LoneEscapeIsEscOnlyAfterThePause) {
  Decoder d;
  EXPECT_EQ(Show(d.Feed("\x1b")), "");
  EXPECT_TRUE(d.Pending());
  EXPECT_EQ(Show(d.Flush()), "esc");
  EXPECT_FALSE(d.Pending());
  // An unfinished sequence is dropped at the pause, not read as keys.
  EXPECT_EQ(Show(d.Feed("\x1b[1;")), "");
  EXPECT_EQ(Show(d.Flush()), "");
  EXPECT_EQ(Show(d.Feed("q")), "q");
}

TEST(DecoderTest, PasteIsOneMessageThatNoKeyTableMatches) {
  Decoder d;
  // Inside the paste, the escape sequence and the control byte are removed while CR and LF each
  // become one space: "q" then CR, LF then "rm" gives "q  rm" with two spaces. The j after the end
  // marker is an ordinary key again.
  auto got = d.Feed("\x1b[200~q\x1b[31m\x03\r\nrm\x1b[201~j");
  ASSERT_EQ(got.size(), 2u);
  const auto& p = std::any_cast<const KeyMsg&>(got[0]);
  EXPECT_TRUE(p.paste);
  EXPECT_EQ(p.text, "q  rm") << "controls and escape sequences cleaned, line breaks as spaces";
  EXPECT_EQ(p.String(), "paste") << "a pasted q is not the q key";
  EXPECT_EQ(std::any_cast<const KeyMsg&>(got[1]).String(), "j");
}

TEST(DecoderTest, GrowthIsBounded) {
  Decoder d;
  // A paste far beyond the limit keeps only the limit.
  d.Feed("\x1b[200~");
  // Four chunks of 64 KiB make 256 KiB, four times kMaxPaste; every Feed returns nothing because
  // the paste stays open until its end marker.
  std::string chunk(64 * 1024, 'x');
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(d.Feed(chunk).empty());
  auto got = d.Feed("\x1b[201~");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(std::any_cast<const KeyMsg&>(got[0]).text.size(), Decoder::kMaxPaste);
  // A sequence that never ends is dropped once it passes the limit.
  std::string runaway = "\x1b]11;" + std::string(Decoder::kMaxSequence * 2, 'a');
  EXPECT_TRUE(d.Feed(runaway).empty());
  EXPECT_EQ(Show(d.Feed("z")), "z");
}

TEST(BackgroundColorTest, DarknessTest) {
  EXPECT_TRUE((BackgroundColorMsg{0, 0, 0}).Dark());
  EXPECT_TRUE((BackgroundColorMsg{0x1e, 0x1e, 0x2e}).Dark());
  EXPECT_FALSE((BackgroundColorMsg{255, 255, 255}).Dark());
  EXPECT_FALSE((BackgroundColorMsg{0xfd, 0xf6, 0xe3}).Dark());
}

}  // namespace
}  // namespace zelk::tui
