/*
 * Parses and compares version texts. Normalize trims white space and one leading "v", and
 * eachGroup splits the result at every dot, empty groups included. IsReleaseVersion requires
 * digits in every group, Segments reads each group as a number with 0 for anything unreadable, and
 * IsNewer pads two segment lists with zeros and compares them from the left.
 */
#include "update/version.h"

#include <algorithm>
#include <charconv>

namespace zelk::update {

namespace {

// Only these six bytes count as white space, and no locale is consulted.
bool space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Calls fn for each "."-separated group of `s`, empty ones included.
template <class F>
void eachGroup(std::string_view s, F fn) {
  for (;;) {
    size_t dot = s.find('.');
    fn(s.substr(0, dot));
    if (dot == std::string_view::npos) return;
    s.remove_prefix(dot + 1);
  }
}

}  // namespace

std::string Normalize(std::string_view v) {
  while (!v.empty() && space(v.front())) v.remove_prefix(1);
  while (!v.empty() && space(v.back())) v.remove_suffix(1);
  if (!v.empty() && v.front() == 'v') v.remove_prefix(1);
  return std::string(v);
}

bool IsReleaseVersion(std::string_view v) {
  std::string n = Normalize(v);
  if (n.empty()) return false;
  bool ok = true;
  eachGroup(n, [&](std::string_view g) {
    if (g.empty() || !std::all_of(g.begin(), g.end(), [](char c) { return c >= '0' && c <= '9'; })) ok = false;
  });
  return ok;
}

std::vector<std::uint64_t> Segments(std::string_view v) {
  std::string n = Normalize(v);
  std::vector<std::uint64_t> out;
  eachGroup(n, [&](std::string_view g) {
    std::uint64_t x = 0;
    auto [end, ec] = std::from_chars(g.data(), g.data() + g.size(), x);
    // "1.x" gives {1, 0}. A group too large for 64 bits makes from_chars fail, so it also counts
    // 0.
    out.push_back(ec == std::errc() && end == g.data() + g.size() && !g.empty() ? x : 0);
  });
  return out;
}

bool IsNewer(std::string_view candidate, std::string_view current) {
  std::vector<std::uint64_t> a = Segments(candidate), b = Segments(current);
  size_t n = std::max(a.size(), b.size());
  a.resize(n, 0);
  b.resize(n, 0);
  for (size_t i = 0; i < n; i++) {
    // The first differing group decides, so 1.10 against 1.9 compares 10 with 9.
    if (a[i] != b[i]) return a[i] > b[i];
  }
  return false;
}

}  // namespace zelk::update
