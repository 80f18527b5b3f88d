#include "base/path.h"

namespace zelk::base {

// Adds a slash only when dir does not already end in one, so an empty dir gives "/b".
std::string JoinPath(const std::string& dir, std::string_view name) {
  std::string out = dir;
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

std::deque<std::string> SplitPath(std::string_view path) {
  std::deque<std::string> out;
  size_t i = 0;
  // The <= bound runs one extra step, so the text after the last slash, or the whole path when
  // there is no slash, becomes the final part.
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    if (!part.empty() && part != ".") out.emplace_back(part);
    i = j + 1;
  }
  return out;
}

}  // namespace zelk::base
