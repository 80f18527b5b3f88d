// TableWriter: aligns tab-separated cells into columns.
//
//   std::string out;
//   TableWriter table(out);
//   table.Write("ID\tKIND\tSTATUS\n");
//   table.Write(fmt::format("{}\t{}\t{}\n", id, kind, status));
//   table.Flush();
//
// A cell is text terminated by a tab ('\t' or '\v'); the text after the last
// tab of a line is not a cell and is written as it is. Cells are left-aligned
// and filled with blanks to the width of the widest cell of their column plus
// the padding (2 by default), widths counted in UTF-8 characters. A column is
// a block of cells in adjacent lines: a line with fewer cells ends the
// columns it does not reach, so each block is aligned on its own. A line
// without any tab ends every block and the text so far is written out at
// once; '\f' does the same. Text between two 0xFF bytes is not split into
// cells (the 0xFF bytes are kept and count no width).
//
// Output is appended to the string given at construction, either at such a
// block end or by Flush, which must be called once all text is written.
// Not thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zelk::base {

struct TableOptions {
  int minWidth = 0;  // least cell width, padding included
  int padding = 2;   // blanks added to the widest cell of a column
  char padChar = ' ';
};

class TableWriter {
 public:
  explicit TableWriter(std::string& out, TableOptions options = {});
  TableWriter(const TableWriter&) = delete;
  TableWriter& operator=(const TableWriter&) = delete;

  void Write(std::string_view text);
  // Writes out everything buffered; the writer can be used again afterwards.
  void Flush();

 private:
  struct Cell {
    size_t size = 0;    // bytes
    int width = 0;      // characters
    bool htab = false;  // terminated by a tab
  };

  void Reset();
  void AddLine();
  void Append(std::string_view text);
  void UpdateWidth();
  void EndEscape();
  size_t TerminateCell(bool htab);
  void FlushInternal();
  size_t Format(size_t pos, size_t line0, size_t line1);
  size_t WriteLines(size_t pos, size_t line0, size_t line1);
  void Pad(int textWidth, int cellWidth);

  std::string& out_;
  TableOptions options_;
  std::string buf_;  // cell text without tabs and line breaks
  size_t pos_ = 0;   // buf_ position up to which cell_.width is computed
  Cell cell_;        // current, incomplete cell
  bool inEscape_ = false;
  std::vector<std::vector<Cell>> lines_;
  std::vector<int> widths_;  // column widths during Format
};

// Aligns a whole text at once.
std::string AlignTable(std::string_view text, TableOptions options = {});

}  // namespace zelk::base
