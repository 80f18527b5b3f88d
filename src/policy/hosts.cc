/*
 * Parses hosts-file text into a map from normalized names to addresses, and answers lookups
 * filtered by address family. ParseHosts pulls bounded lines through readLine, cuts each at '#',
 * and splits the rest with fields. The first field must be an address and every later field is a
 * name keyed by hostKey. Any bad line fails the whole table. Lookup runs names through the same
 * hostKey, so a name in the file and a name asked for match under the same rules. LoadHosts opens
 * the file in binary mode and delegates to ParseHosts.
 */
#include "policy/hosts.h"

#include <cerrno>
#include <fstream>

#include "base/error.h"
#include "base/text.h"

namespace zelk::policy {
namespace {

constexpr size_t kMaxLine = 1 << 20;

// Newline is absent here because readLine consumes it. NUL is also not a separator, so a NUL byte
// stays inside its field.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r'; }

// Runs of separators never produce empty fields. For example, " a\t b " gives "a" and "b". The
// views point into s, so s must outlive them.
std::vector<std::string_view> fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && isSpace(s[i])) ++i;
    size_t start = i;
    while (i < s.size() && !isSpace(s[i])) ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

// Reads one line (without its "\n" or "\r\n") of at most kMaxLine bytes.
// Returns false at the end of input; sets *err on a read failure or an
// over-long line.
bool readLine(std::istream& in, std::string* line, base::Error* err) {
  line->clear();
  bool any = false;
  char c;
  while (in.get(c)) {
    any = true;
    if (c == '\n') break;
    // The size is checked before appending, so a line of exactly kMaxLine bytes is accepted and
    // one more byte fails.
    if (line->size() >= kMaxLine) {
      *err = base::Error::New("line too long");
      return false;
    }
    line->push_back(c);
  }
  // bad() separates a real read error from the ordinary end-of-file state left by get().
  if (in.bad()) {
    *err = base::Error::New("read failed");
    return false;
  }
  if (!line->empty() && line->back() == '\r') line->pop_back();
  // A last line without "\n" is still returned, and an empty input returns false. A bare "\n"
  // returns true with an empty line.
  return any;
}

}  // namespace

std::string hostKey(std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  std::string key(name);
  for (auto& c : key) {
    // Only ASCII letters are lowered, and other bytes are kept as they are.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return key;
}

std::pair<std::vector<Addr>, bool> Hosts::Lookup(std::string_view network, std::string_view host) const {
  auto it = names_.find(hostKey(host));
  if (it == names_.end()) return {{}, false};
  // Only the last character decides the family, so "ip" keeps every address.
  bool only4 = !network.empty() && network.back() == '4';
  bool only6 = !network.empty() && network.back() == '6';
  std::vector<Addr> out;
  for (const auto& a : it->second) {
    // IPv4-mapped addresses count as IPv4 for both filters.
    bool is4 = a.Is4() || a.Is4In6();
    if ((only4 && !is4) || (only6 && is4)) continue;
    out.push_back(a);
  }
  return {std::move(out), true};
}

base::Result<Hosts> ParseHosts(std::istream& in) {
  Hosts hosts;
  std::string line;
  base::Error err;
  // Every line is counted, including blank and comment lines, so errors name physical line
  // numbers. A read error also ends the loop and is reported once the loop has ended.
  for (int number = 1; readLine(in, &line, &err); ++number) {
    std::string_view text(line);
    if (auto hash = text.find('#'); hash != std::string_view::npos) text = text.substr(0, hash);
    auto f = fields(text);
    if (f.empty()) continue;
    auto addr = Addr::Parse(f[0]);
    if (!addr) {
      return base::Errorf("hosts file line {}: {} is not an IP address", number, base::Quote(f[0]));
    }
    if (f.size() < 2) return base::Errorf("hosts file line {}: no name after {}", number, f[0]);
    for (size_t k = 1; k < f.size(); ++k) {
      std::string key = hostKey(f[k]);
      if (key.empty()) return base::Errorf("hosts file line {}: empty name", number);
      // Duplicate addresses for a name are kept in file order.
      hosts.names_[key].push_back(*addr);
    }
  }
  if (err) return base::Wrap(err, "hosts file");
  return hosts;
}

base::Result<Hosts> LoadHosts(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // When open fails without setting errno, ENOENT stands in, so the error always has a cause.
  if (!in.is_open()) return base::Wrap(base::FromErrno(errno ? errno : ENOENT, "open " + path), "hosts file");
  return ParseHosts(in);
}

}  // namespace zelk::policy
