/*
 * Scans and converts JSON number text. NumberLength walks the number grammar and returns how many
 * bytes it consumed, and IsNumberText requires that the scan cover the whole text. The integer
 * parsers first check the allowed characters and then let from_chars reject values out of range.
 * ParseFloat64 turns underflow into a signed zero. AppendFloat writes finite doubles in plain or
 * exponent form, depending on their magnitude.
 */
#include "json/number.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include "json/value.h"

namespace zelk::json {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

// Trace: "-12.5e+3x" consumes '-', "12", ".5" and "e+3", then stops at 'x' and returns 8. For "01"
// it returns 1 and leaves the '1' to the caller.
std::size_t NumberLength(std::string_view text) {
  std::size_t i = 0;
  const std::size_t n = text.size();
  if (i < n && text[i] == '-') ++i;
  if (i >= n || !IsDigit(text[i])) return 0;
  if (text[i] == '0') {
    ++i;
  } else {
    while (i < n && IsDigit(text[i])) ++i;
  }
  if (i < n && text[i] == '.') {
    // A '.' or exponent marker with no digit after it fails the whole scan with 0 rather than
    // returning a shorter length: "1." and "1e" both give 0.
    if (i + 1 >= n || !IsDigit(text[i + 1])) return 0;
    i += 2;
    while (i < n && IsDigit(text[i])) ++i;
  }
  if (i < n && (text[i] == 'e' || text[i] == 'E')) {
    std::size_t j = i + 1;
    if (j < n && (text[j] == '+' || text[j] == '-')) ++j;
    if (j >= n || !IsDigit(text[j])) return 0;
    while (j < n && IsDigit(text[j])) ++j;
    i = j;
  }
  return i;
}

bool IsNumberText(std::string_view text) { return !text.empty() && NumberLength(text) == text.size(); }

std::optional<std::int64_t> ParseInt64(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::size_t start = text[0] == '-' ? 1 : 0;
  // A lone "-" has no digits. "-0" passes and reads as 0.
  if (start == text.size()) return std::nullopt;
  for (std::size_t i = start; i < text.size(); ++i) {
    if (!IsDigit(text[i])) return std::nullopt;
  }
  std::int64_t v = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // A digit string too large for the type, such as "9223372036854775808" here, makes from_chars
  // report an error, so the result is nullopt.
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return v;
}

std::optional<std::uint64_t> ParseUint64(std::string_view text) {
  if (text.empty()) return std::nullopt;
  // No sign is accepted, so "-0" fails here even though it is zero.
  for (char c : text) {
    if (!IsDigit(c)) return std::nullopt;
  }
  std::uint64_t v = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return v;
}

std::optional<double> ParseFloat64(std::string_view text) {
  if (!IsNumberText(text)) return std::nullopt;
  double v = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // Only the sign of the exponent decides between the two cases. "1e-400" reads as 0.0 and
  // "-1e-400" as -0.0, while "1e400" gives nullopt.
  if (ec == std::errc::result_out_of_range) {
    // from_chars reports underflow as out of range too; tiny numbers read
    // as zero (as strconv.ParseFloat does), huge ones fail.
    bool tiny = false;
    auto e = text.find_first_of("eE");
    if (e != std::string_view::npos && e + 1 < text.size() && text[e + 1] == '-') tiny = true;
    if (!tiny) return std::nullopt;
    return text[0] == '-' ? -0.0 : 0.0;
  }
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return v;
}

bool AppendFloat(std::string& out, double d) {
  if (!std::isfinite(d)) return false;
  char buf[64];
  const double abs = std::fabs(d);
  // Zero is excluded so that it prints as "0". 1e-7 and 1e21 take exponent form, while 0.000001
  // and 1e20 print plainly.
  const bool exponent = abs != 0 && (abs < 1e-6 || abs >= 1e21);
  auto fmt = exponent ? std::chars_format::scientific : std::chars_format::fixed;
  // With no precision given, to_chars writes the shortest text that reads back as the same double.
  auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, d, fmt);
  if (ec != std::errc()) return false;
  std::string_view text(buf, static_cast<std::size_t>(ptr - buf));
  std::string tmp(text);
  if (exponent) {
    // "1e-07" -> "1e-7", as Go does.
    std::size_t n = tmp.size();
    // "1e-07" has n = 5, and positions 1 to 3 hold 'e', '-' and '0', so erasing index 3 gives
    // "1e-7". Exponents of three digits, and positive exponents, are left unchanged.
    if (n >= 4 && tmp[n - 4] == 'e' && tmp[n - 3] == '-' && tmp[n - 2] == '0') {
      tmp.erase(n - 2, 1);
    }
  }
  out += tmp;
  return true;
}

}  // namespace zelk::json
