/*
 * Drives TableWriter from golden rows of minimum width, padding, comma-separated hex pieces and
 * expected hex output. Each piece goes to its own Write, so cells and escapes split across calls
 * are covered, and the result is compared with AlignTable over the joined text. A second test
 * checks that a line without tabs flushes the pending block and that the writer can be used again
 * after Flush.
 */
#include "base/table.h"

#include <sstream>

#include "base/golden_util_test.h"
#include "base/text.h"

namespace zelk::base {
namespace {

using testing::ReadGolden;
using testing::Unhex;

TEST(TableTest, MatchesGolden) {
  for (const auto& row : ReadGolden("table.txt")) {
    ASSERT_EQ(row.size(), 4u);
    TableOptions options;
    options.minWidth = std::stoi(row[0]);
    options.padding = std::stoi(row[1]);
    std::string out;
    TableWriter table(out, options);
    std::string all;
    std::istringstream writes(row[2]);
    std::string piece;
    // Pieces are split on commas before unhexing, so a comma in the text itself is written in hex.
    while (std::getline(writes, piece, ',')) {
      table.Write(Unhex(piece));
      all += Unhex(piece);
    }
    table.Flush();
    const std::string want = Unhex(row[3]);
    EXPECT_EQ(out, want) << "input " << Quote(all) << "\nwant " << Quote(want) << "\ngot  " << Quote(out);
    EXPECT_EQ(AlignTable(all, options), want) << Quote(all);
  }
}

TEST(TableTest, LineWithoutTabsIsWrittenAtOnce) {
  std::string out;
  TableWriter table(out);
  table.Write("a\tb\n");
  // Nothing is written yet: "a\tb\n" ends a line of two cells, which may still continue a column.
  EXPECT_EQ(out, "");
  table.Write("summary line\n");
  EXPECT_EQ(out, "a  b\nsummary line\n");
  table.Write("x\ty\n");
  table.Flush();
  EXPECT_EQ(out, "a  b\nsummary line\nx  y\n");
  // Reusable after a flush.
  table.Write("long cell\tz\n");
  table.Flush();
  EXPECT_EQ(out, "a  b\nsummary line\nx  y\nlong cell  z\n");
}

}  // namespace
}  // namespace zelk::base
