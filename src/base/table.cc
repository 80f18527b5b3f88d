#include "base/table.h"

namespace zelk::base {
namespace {

constexpr char kEscape = '\xFF';

// UTF-8 characters in s; every byte that does not start a valid sequence
// counts as one.
int RuneCount(std::string_view s) {
  int n = 0;
  size_t i = 0;
  while (i < s.size()) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    size_t len = 1;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      len = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      len = 3;
      if (b0 == 0xE0) lo = 0xA0;
      if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      len = 4;
      if (b0 == 0xF0) lo = 0x90;
      if (b0 == 0xF4) hi = 0x8F;
    }
    if (len > 1) {
      bool valid = i + len <= s.size();
      for (size_t k = 1; valid && k < len; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        valid = k == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
      }
      if (!valid) len = 1;
    }
    i += len;
    ++n;
  }
  return n;
}

}  // namespace

TableWriter::TableWriter(std::string& out, TableOptions options) : out_(out), options_(options) {
  if (options_.minWidth < 0) options_.minWidth = 0;
  if (options_.padding < 0) options_.padding = 0;
  Reset();
}

void TableWriter::Reset() {
  buf_.clear();
  pos_ = 0;
  cell_ = Cell();
  inEscape_ = false;
  lines_.clear();
  widths_.clear();
  AddLine();
}

void TableWriter::AddLine() { lines_.emplace_back(); }

void TableWriter::Append(std::string_view text) {
  buf_.append(text);
  cell_.size += text.size();
}

void TableWriter::UpdateWidth() {
  cell_.width += RuneCount(std::string_view(buf_).substr(pos_));
  pos_ = buf_.size();
}

void TableWriter::EndEscape() {
  UpdateWidth();
  cell_.width -= 2;  // the escape bytes take no room
  pos_ = buf_.size();
  inEscape_ = false;
}

size_t TableWriter::TerminateCell(bool htab) {
  cell_.htab = htab;
  lines_.back().push_back(cell_);
  cell_ = Cell();
  return lines_.back().size();
}

void TableWriter::Write(std::string_view text) {
  size_t n = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char ch = text[i];
    if (!inEscape_) {
      switch (ch) {
        case '\t':
        case '\v':
        case '\n':
        case '\f': {
          Append(text.substr(n, i - n));
          UpdateWidth();
          n = i + 1;
          const size_t cells = TerminateCell(ch == '\t');
          if (ch == '\n' || ch == '\f') {
            AddLine();
            // A line with one cell cannot continue any column: write out.
            if (ch == '\f' || cells == 1) FlushInternal();
          }
          break;
        }
        case kEscape:
          Append(text.substr(n, i - n));
          UpdateWidth();
          n = i;
          inEscape_ = true;
          break;
        default:
          break;
      }
    } else if (ch == kEscape) {
      Append(text.substr(n, i + 1 - n));
      n = i + 1;
      EndEscape();
    }
  }
  Append(text.substr(n));
}

void TableWriter::Flush() { FlushInternal(); }

void TableWriter::FlushInternal() {
  if (cell_.size > 0) {
    if (inEscape_) EndEscape();
    TerminateCell(false);
  }
  Format(0, 0, lines_.size());
  Reset();
}

void TableWriter::Pad(int textWidth, int cellWidth) {
  if (cellWidth > textWidth) out_.append(static_cast<size_t>(cellWidth - textWidth), options_.padChar);
}

size_t TableWriter::WriteLines(size_t pos, size_t line0, size_t line1) {
  for (size_t i = line0; i < line1; ++i) {
    const std::vector<Cell>& line = lines_[i];
    for (size_t j = 0; j < line.size(); ++j) {
      const Cell& c = line[j];
      if (c.size > 0) {
        out_.append(buf_, pos, c.size);
        pos += c.size;
      }
      if (j < widths_.size()) Pad(c.width, widths_[j]);
    }
    if (i + 1 == lines_.size()) {
      // The unfinished last line: its pending text, no newline.
      out_.append(buf_, pos, cell_.size);
      pos += cell_.size;
    } else {
      out_ += '\n';
    }
  }
  return pos;
}

// Lays out the cells of lines [line0, line1) from column widths_.size() on:
// each run of adjacent lines that reach this column forms a block whose
// width is its widest cell plus padding; nested columns are formatted
// within the block.
size_t TableWriter::Format(size_t pos, size_t line0, size_t line1) {
  const size_t column = widths_.size();
  for (size_t current = line0; current < line1; ++current) {
    if (column + 1 >= lines_[current].size()) continue;
    // A block starts here: write out the lines before it.
    pos = WriteLines(pos, line0, current);
    line0 = current;
    int width = options_.minWidth;
    for (; current < line1; ++current) {
      const std::vector<Cell>& line = lines_[current];
      if (column + 1 >= line.size()) break;
      const int w = line[column].width + options_.padding;
      if (w > width) width = w;
    }
    widths_.push_back(width);
    pos = Format(pos, line0, current);
    widths_.pop_back();
    line0 = current;
    // The line that ended the block has no cell in this column, so skipping
    // it with the loop's increment is harmless.
  }
  return WriteLines(pos, line0, line1);
}

std::string AlignTable(std::string_view text, TableOptions options) {
  std::string out;
  TableWriter table(out, options);
  table.Write(text);
  table.Flush();
  return out;
}

}  // namespace zelk::base
