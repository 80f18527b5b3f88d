#include "tui/screen.h"

#include <gtest/gtest.h>

namespace zelk::tui {
namespace {

// A small terminal that understands what Screen writes: CR, LF, CUU (A),
// CUD (B), EL (K), ED (J) and printable ASCII. Enough to check that the
// bytes leave the right picture.
struct FakeTerm {
  std::vector<std::string> rows{""};
  std::size_t row = 0, col = 0;
  int writes = 0;  // printable characters written

  void Put(const std::string& bytes) {
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      char c = bytes[i];
      if (c == '\r') {
        col = 0;
      } else if (c == '\n') {
        ++row;
        if (row >= rows.size()) rows.emplace_back();
      } else if (c == '\x1b') {
        std::size_t j = i + 2;
        int n = 0;
        while (j < bytes.size() && isdigit(static_cast<unsigned char>(bytes[j]))) n = n * 10 + (bytes[j++] - '0');
        char f = bytes[j];
        if (n == 0) n = 1;
        if (f == 'H') row = col = 0;
        if (f == 'A') row -= std::min<std::size_t>(row, static_cast<std::size_t>(n));
        if (f == 'B') row = std::min(row + static_cast<std::size_t>(n), rows.size() - 1);
        if (f == 'K') rows[row].resize(std::min(rows[row].size(), col));
        if (f == 'J') {
          rows[row].resize(std::min(rows[row].size(), col));
          rows.resize(row + 1);
        }
        i = j;
      } else {
        if (rows[row].size() < col + 1) rows[row].resize(col + 1, ' ');
        rows[row][col++] = c;
        ++writes;
      }
    }
  }
  // The rows, each followed by "|"; empty rows at the bottom left out.
  std::string Text() const {
    std::size_t n = rows.size();
    while (n > 0 && rows[n - 1].empty()) --n;
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += rows[i] + "|";
    return out;
  }
};

TEST(ScreenTest, RedrawsOnlyChangedLinesInPlace) {
  Screen s;
  FakeTerm t;
  t.Put(s.Frame("one\ntwo\nthree\n", 0, 0));
  EXPECT_EQ(t.Text(), "one|two|three|");
  int before = t.writes;
  t.Put(s.Frame("one\nTWO\nthree\n", 0, 0));
  EXPECT_EQ(t.Text(), "one|TWO|three|");
  EXPECT_EQ(t.writes - before, 3) << "only the changed line is written";
  EXPECT_EQ(s.Frame("one\nTWO\nthree\n", 0, 0), "") << "an unchanged view writes nothing";
}

TEST(ScreenTest, GrowsShrinksAndEnds) {
  Screen s;
  FakeTerm t;
  t.Put("$ zelk\r\n");
  t.Put(s.Frame("a\nb", 0, 0));
  t.Put(s.Frame("a\nb\nc\nd", 0, 0));
  EXPECT_EQ(t.Text(), "$ zelk|a|b|c|d|");
  t.Put(s.Frame("x", 0, 0));
  EXPECT_EQ(t.Text(), "$ zelk|x|") << "lines no longer drawn are erased";
  t.Put(s.Frame("", 0, 0));
  EXPECT_EQ(t.Text(), "$ zelk|") << "an empty view erases everything drawn, nothing above it";
  t.Put(s.Frame("y\nz", 0, 0));
  t.Put(s.End());
  t.Put("$ ");
  EXPECT_EQ(t.Text(), "$ zelk|y|z|$ |") << "the prompt comes back below the last frame";
}

TEST(ScreenTest, CutsLinesToTheWidthAndKeepsTheLastLinesThatFit) {
  Screen s;
  FakeTerm t;
  t.Put(s.Frame("abcdef\nxy\n1\n2\n3", 4, 3));
  EXPECT_EQ(t.Text(), "1|2|3|");
  Screen w;
  FakeTerm u;
  std::string bytes = w.Frame("abcdef\nxy", 4, 0);
  u.Put(bytes);
  EXPECT_EQ(u.Text(), "abcd|xy|");
  // A line that fills the width is not followed by an erase, which would
  // take its last character on a real terminal.
  EXPECT_NE(bytes.find("\rabcd\r\n"), std::string::npos) << bytes;
}

TEST(ScreenTest, RepaintRewritesEveryLine) {
  Screen s;
  FakeTerm t;
  t.Put(s.Frame("a\nb", 0, 0));
  s.Repaint();
  int before = t.writes;
  t.Put(s.Frame("a\nb", 0, 0));
  EXPECT_EQ(t.writes - before, 2);
  EXPECT_EQ(t.Text(), "a|b|");
}

// A terminal of a fixed height, as the user sees it: a line feed on the
// bottom row scrolls the top row into the history, the cursor never leaves
// the screen, a shrinking window first drops the empty rows below the
// cursor, then scrolls rows off the top (the cursor keeps its line), and a
// growing one brings rows back from the history above the cursor first.
struct SizedTerm {
  std::vector<std::string> rows;
  std::vector<std::string> history;
  std::size_t row = 0, col = 0;

  explicit SizedTerm(std::size_t height) : rows(height) {}

  void Put(const std::string& bytes) {
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      char c = bytes[i];
      if (c == '\r') {
        col = 0;
      } else if (c == '\n') {
        if (row + 1 < rows.size()) {
          ++row;
        } else {
          history.push_back(rows.front());
          rows.erase(rows.begin());
          rows.emplace_back();
        }
      } else if (c == '\x1b') {
        std::size_t j = i + 2;
        std::size_t n = 0;
        while (j < bytes.size() && isdigit(static_cast<unsigned char>(bytes[j]))) n = n * 10 + (bytes[j++] - '0');
        if (n == 0) n = 1;
        char f = bytes[j];
        if (f == 'H') row = col = 0;
        if (f == 'A') row -= std::min(row, n);
        if (f == 'B') row = std::min(row + n, rows.size() - 1);
        if (f == 'K') rows[row].resize(std::min(rows[row].size(), col));
        if (f == 'J') {
          rows[row].resize(std::min(rows[row].size(), col));
          for (std::size_t r = row + 1; r < rows.size(); ++r) rows[r].clear();
        }
        i = j;
      } else {
        if (rows[row].size() < col + 1) rows[row].resize(col + 1, ' ');
        rows[row][col++] = c;
      }
    }
  }
  void Resize(std::size_t height) {
    while (rows.size() > height && row + 1 < rows.size() && rows.back().empty()) rows.pop_back();
    while (rows.size() > height) {
      history.push_back(rows.front());
      rows.erase(rows.begin());
      --row;
    }
    while (rows.size() < height) {
      if (history.empty()) {
        rows.emplace_back();
        continue;
      }
      rows.insert(rows.begin(), history.back());
      history.pop_back();
      ++row;
    }
  }
  std::string Text() const {
    std::string out;
    for (const auto& r : rows) out += r + "|";
    return out;
  }
};

TEST(ScreenTest, ShrinkingTheWindowKeepsTheLastLinesDrawn) {
  const std::string view = "zelk\none\ntwo\nthree\nfour\nfive\nsix\nseven\neight\nkeys\n";
  Screen s;
  SizedTerm t(12);
  t.Put(s.Frame(view, 40, 12));
  EXPECT_EQ(t.Text(), "zelk|one|two|three|four|five|six|seven|eight|keys|||");
  // The window loses half its rows; the program repaints at the new size.
  t.Resize(6);
  EXPECT_EQ(t.Text(), "four|five|six|seven|eight|keys|");
  s.Repaint();
  t.Put(s.Frame(view, 40, 6));
  EXPECT_EQ(t.Text(), "four|five|six|seven|eight|keys|") << "the key bar stays";
  // Later frames change only what changed, in the right rows.
  t.Put(s.Frame("zelk\none\ntwo\nthree\nfour\nfive\nsix\nseven\nEIGHT\nkeys\n", 40, 6));
  EXPECT_EQ(t.Text(), "four|five|six|seven|EIGHT|keys|");
  // A view that becomes shorter than the window is drawn from the top of
  // what the window shows.
  t.Put(s.Frame("zelk\nkeys\n", 40, 6));
  EXPECT_EQ(t.Text(), "zelk|keys|||||");
}

// A window that shrinks and grows again: the rows of the frame it scrolled
// away come back above the cursor, and the frame drawn after the resize
// leaves none of them standing above it.
TEST(ScreenTest, GrowingTheWindowLeavesNoRowsOfTheOldFrame) {
  const std::string view = "zelk\none\ntwo\nthree\nfour\nfive\nsix\nseven\nkeys\n";
  Screen s;
  SizedTerm t(12);
  t.Put("$ zelk\r\n");
  t.Put(s.Frame(view, 40, 12));
  EXPECT_EQ(t.Text(), "$ zelk|zelk|one|two|three|four|five|six|seven|keys|||");
  t.Resize(5);
  t.Put(s.Frame(view, 40, 5));
  EXPECT_EQ(t.Text(), "four|five|six|seven|keys|");
  t.Resize(12);
  t.Put(s.Frame(view, 40, 12));
  EXPECT_EQ(t.Text(), "zelk|one|two|three|four|five|six|seven|keys||||") << "the frame once, from the top";
  // Frames after it change what changed, in place.
  t.Put(s.Frame("zelk\none\nTWO\nkeys\n", 40, 12));
  EXPECT_EQ(t.Text(), "zelk|one|TWO|keys|||||||||");
}

}  // namespace
}  // namespace zelk::tui
