/*
 * Checks the first request head of a kernel ingress connection, using only string views and no
 * shared state. The helpers in the anonymous namespace test HTTP token bytes, compare ASCII
 * case-insensitively, check the request line and trim whitespace. ParseHead checks the request
 * line, then scans each CRLF-separated line after it for Host and requires exactly one. KernelPort
 * reads the decimal port from "<port>.kernel.localhost", with an optional ":<listening port>"
 * suffix. FindBlankLine finds where the head ends, and callers pass only the bytes before that
 * point to ParseHead.
 */
#include "caps/kernelin/head.h"

#include <cstring>
#include <string>

namespace zelk::caps::kernelin {
namespace {

bool isTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  // OR-ing 0x20 folds upper-case ASCII letters onto lower case, so one range covers both cases;
  // for example 'G' (0x47) becomes 'g' (0x67).
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  // A zero byte is excluded first because strchr also matches the terminating NUL of its set.
  return c != 0 && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x += 32;
    if (y >= 'A' && y <= 'Z') y += 32;
    if (x != y) return false;
  }
  return true;
}

// Any byte except these whitespace separators is allowed in the target, including control bytes
// and NUL.
bool isTargetByte(char c) { return c != ' ' && c != '\t' && c != '\n' && c != '\f' && c != '\r'; }

bool validRequestLine(std::string_view line) {
  size_t i = 0;
  while (i < line.size() && isTokenChar(static_cast<unsigned char>(line[i]))) ++i;
  // The method must be non-empty and be followed by exactly one space, so a leading space or a
  // double space fails here.
  if (i == 0 || i >= line.size() || line[i] != ' ') return false;
  size_t t = ++i;
  while (i < line.size() && isTargetByte(line[i])) ++i;
  // The target must be non-empty and end in one space; everything after that must be exactly the
  // version text, so a trailing space or lower-case "http" fails.
  if (i == t || i >= line.size() || line[i] != ' ') return false;
  std::string_view version = line.substr(i + 1);
  return version == "HTTP/1.0" || version == "HTTP/1.1";
}

std::string_view trimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(kSpace);
  return s.substr(b, e - b + 1);
}

}  // namespace

std::optional<size_t> FindBlankLine(std::string_view buf, size_t from) {
  size_t i = buf.find("\r\n\r\n", from);
  if (i == std::string_view::npos) return std::nullopt;
  return i;
}

base::Result<Head> ParseHead(std::string_view head) {
  const base::Error malformed = base::Error::New("malformed request head");
  // Without a CRLF, end is npos, so the whole head is taken as the request line and the loop never
  // runs; hosts then stays 0 and the head is rejected.
  size_t end = head.find("\r\n");
  std::string_view first = head.substr(0, end);
  if (!validRequestLine(first)) return malformed;
  Head h;
  h.method = std::string(first.substr(0, first.find(' ')));
  int hosts = 0;
  while (end != std::string_view::npos) {
    size_t start = end + 2;
    end = head.find("\r\n", start);
    std::string_view line = head.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // The line must begin with "host:", so a name like "X-Host:" does not count; the value may be
    // empty.
    if (line.size() >= 5 && equalFold(line.substr(0, 5), "host:")) {
      // A second Host line fails at once, even if its value is the same.
      if (++hosts > 1) return malformed;
      h.host = std::string(trimSpace(line.substr(5)));
    }
  }
  if (hosts != 1) return malformed;
  return h;
}

std::optional<uint16_t> KernelPort(std::string_view host, uint16_t listening) {
  constexpr std::string_view kSuffix = ".kernel.localhost";
  size_t n = 0;
  while (n < host.size() && isDigit(host[n])) ++n;
  // One to five digits with no leading zero, which also rejects the port "0".
  if (n < 1 || n > 5 || host[0] == '0') return std::nullopt;
  std::string_view rest = host.substr(n);
  if (rest.size() < kSuffix.size() || !equalFold(rest.substr(0, kSuffix.size()), kSuffix)) return std::nullopt;
  rest.remove_prefix(kSuffix.size());
  if (!rest.empty()) {
    if (rest[0] != ':') return std::nullopt;
    rest.remove_prefix(1);
    for (char c : rest) {
      if (!isDigit(c)) return std::nullopt;
    }
    // The explicit port is compared as text with the decimal listening port, so "080" does not
    // match 80.
    if (rest != std::to_string(listening)) return std::nullopt;
  }
  uint32_t port = 0;
  for (size_t i = 0; i < n; ++i) port = port * 10 + static_cast<uint32_t>(host[i] - '0');
  // Five digits can reach 99999, so values of 65536 and above are rejected here.
  if (port >= 65536) return std::nullopt;
  return static_cast<uint16_t>(port);
}

}  // namespace zelk::caps::kernelin
