/*
 * Small text helpers for the terminal UI. The Model members lay out single lines with the model's
 * styles `st`: two parts pushed to the edges of `width`, section headings, labelled fields, key
 * hint bars, and log lines coloured by level. The free functions turn a leading "~" into the home
 * directory and back, using HOME. They also join words into one shell-style command line and split
 * such a line into words; splitArgv reads back what quoteArgv writes.
 */
#include <fmt/format.h>

#include <cstdlib>
#include <set>

#include "tui/model.h"
#include "tui/text.h"

namespace zelk::tui {

namespace {

// An unset HOME gives "", which the callers below take as having no home and leave their input
// unchanged.
std::string home() {
  const char* h = std::getenv("HOME");
  return h ? std::string(h) : std::string();
}

}  // namespace

bool editorControls(std::string_view cap) {
  // The transparent comparator `std::less<>` lets `contains` look up a string_view without
  // building a std::string.
  static const std::set<std::string, std::less<>> controlled = {"morrik", "morrik-seal", "ssh", "fs"};
  return controlled.contains(cap);
}

// Widths are counted in cells by Width. With width 80, a left part of 10 cells and a right part of
// 6, the gap is 63 and the line takes 79 cells, so one column stays free. An unknown width (0), or
// a line too narrow, falls back to a gap of 4.
std::string Model::spread(std::string_view left, std::string_view right) const {
  int gap = 4;
  if (width > 0) gap = std::max(4, width - Width(left) - Width(right) - 1);
  return std::string(left) + std::string(static_cast<std::size_t>(gap), ' ') + std::string(right);
}

std::string Model::sectionLine(std::string_view title, std::string_view detail) const {
  std::string out = "  " + st.section.Render(title);
  if (!detail.empty()) out += "  " + st.faint.Render(detail);
  return out;
}

std::string Model::field(std::string_view label, std::string_view value) const {
  // The label is left-aligned and padded to nine columns so that values line up. A longer label is
  // not cut and pushes its value right.
  return "  " + st.faint.Render(fmt::format("{:<9}", label)) + " " + std::string(value);
}

std::string Model::keyBar(const std::vector<std::pair<std::string, std::string>>& pairs) const {
  std::string out = "  ";
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    if (i > 0) out += "   ";
    // Each pair is a key, then its description.
    out += st.key.Render(pairs[i].first) + " " + st.faint.Render(pairs[i].second);
  }
  return out;
}

std::string Model::logText(int level, std::string_view text) const {
  switch (level) {
    case 1:
      return st.good.Render(text);
    case 2:
      return st.warn.Render(text);
    case 3:
      return st.bad.Render(text);
    // Levels other than 1, 2 and 3 come back unstyled.
    default:
      return std::string(text);
  }
}

std::string expandHome(std::string_view text) {
  // Only a "~" that stands alone or is followed by a separator expands, so "~user/x" is kept. With
  // HOME=/home/u, "~/a" becomes "/home/u/a".
  if (text == "~" || text.starts_with("~/") || text.starts_with("~\\")) {
    std::string h = home();
    if (h.empty()) return std::string(text);
    return h + std::string(text.substr(1));
  }
  return std::string(text);
}

std::string tilde(std::string_view path) {
  std::string h = home();
  if (h.empty()) return std::string(path);
  if (path == h) return "~";
  // The '/' check keeps a sibling such as "/home/user2" whole when HOME is "/home/user".
  if (path.size() > h.size() && path.starts_with(h) && path[h.size()] == '/')
    return "~" + std::string(path.substr(h.size()));
  return std::string(path);
}

std::string quoteArgv(const std::vector<std::string>& words) {
  std::string out;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0) out += ' ';
    const std::string& w = words[i];
    // Words that are empty or that hold whitespace or a quote are quoted. An empty word becomes
    // '', so splitting the line gives it back.
    if (!w.empty() && w.find_first_of(" \t\n'\"") == std::string::npos) {
      out += w;
      continue;
    }
    out += '\'';
    for (char c : w) {
      if (c == '\'') {
        // A single quote ends the quoting, appears inside double quotes, and the quoting starts
        // again, so a'b becomes 'a'"'"'b'.
        out += "'\"'\"'";
      } else {
        out += c;
      }
    }
    out += '\'';
  }
  return out;
}

// Words split on space, tab and newline outside quotes. A quote of either kind runs to its
// matching partner with no escapes, and quoted and bare pieces next to each other join into one
// word. `started` lets an empty quoted pair give an empty word.
base::Result<std::vector<std::string>> splitArgv(std::string_view text) {
  std::vector<std::string> words;
  std::string cur;
  bool started = false;
  char quote = 0;
  // Bytes of a multi-byte character are never space or a quote, so going
  // byte by byte keeps code points whole.
  for (char c : text) {
    if (quote != 0) {
      if (c == quote) {
        quote = 0;
      } else {
        cur += c;
      }
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\n') {
      if (started) {
        words.push_back(std::move(cur));
        cur.clear();
        started = false;
      }
      continue;
    }
    if (c == '\'' || c == '"') {
      quote = c;
      started = true;
      continue;
    }
    cur += c;
    started = true;
  }
  // The text ends inside a quote, so no words are returned.
  if (quote != 0) return base::Error::New("the runner has an unclosed quote");
  if (started) words.push_back(std::move(cur));
  return words;
}

}  // namespace zelk::tui
