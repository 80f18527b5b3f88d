/*
 * Text helpers for messages and time values. DecodeRune drives printable-escape quoting, cutting
 * on character boundaries, and the \xNN quoting used in time errors. Durations are formatted right
 * to left into a fixed buffer and parsed as sums of number-and-unit terms, with every magnitude
 * checked against 2^63. RFC 3339 times are parsed field by field into errors that name the
 * expected element and the unparsed rest, and are formatted from whole seconds plus a nanosecond
 * remainder. Redactions run before a cut and are asked for a few bytes more than it, so a
 * character stays whole at the cut.
 */
#include "base/text.h"

#include <unicode/uchar.h>

#include <cstdint>
#include <limits>

namespace zelk::base {
namespace {

constexpr char kLowerHex[] = "0123456789abcdef";

// Decodes one UTF-8 sequence, accepting only shortest forms of scalar
// values. Returns the code point and its length, or -1 and length 1 for a
// byte that does not start a valid sequence.
std::pair<int32_t, size_t> DecodeRune(std::string_view s) {
  // Callers pass a non-empty view; each loops only while bytes remain.
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  size_t n;
  int32_t r;
  unsigned char lo = 0x80, hi = 0xBF;
  // 0xC0 and 0xC1 fall to the invalid branch because they could only start overlong forms; lo and
  // hi narrow the second byte, so E0 80 80 fails because E0 needs a second byte of at least A0.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2;
    r = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3;
    r = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4;
    r = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return {-1, 1};
  }
  // A truncated sequence counts as one invalid byte, so callers advance by one and retry at the
  // next byte.
  if (s.size() < n) return {-1, 1};
  for (size_t i = 1; i < n; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (i == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) return {-1, 1};
    // For C3 A9: r starts as 0x03 and becomes (0x03 << 6) | 0x29 = 0xE9.
    r = (r << 6) | (b & 0x3F);
  }
  return {r, n};
}

// Letters, marks, numbers, punctuation, symbols and the ASCII space.
bool IsPrint(int32_t r) {
  // ASCII is decided by range, so tab, newline and DEL fall to the escapes; above it the ICU
  // category mask admits only the five listed classes, so separators other than the ASCII space
  // are escaped.
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  return (U_GET_GC_MASK(r) & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK | U_GC_P_MASK | U_GC_S_MASK)) != 0;
}

void AppendHex(std::string& out, uint32_t v, int digits) {
  // Writes exactly `digits` nibbles, most significant first: v = 0x7F with digits 4 gives "007f".
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kLowerHex[(v >> shift) & 0xF];
}

// The quoting used inside time error messages: only '"' and '\' are
// escaped; control and non-ASCII bytes become \xNN.
std::string TimeQuote(std::string_view s) {
  std::string out = "\"";
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80 || c < 0x20) {
      // A valid multibyte character has each of its bytes escaped as \xNN; an invalid byte is
      // escaped alone.
      size_t width = c < 0x80 ? 1 : DecodeRune(s.substr(i)).second;
      for (size_t j = 0; j < width; ++j) {
        out += "\\x";
        AppendHex(out, static_cast<unsigned char>(s[i + j]), 2);
      }
      i += width;
      continue;
    }
    if (c == '"' || c == '\\') out += '\\';
    out += static_cast<char>(c);
    ++i;
  }
  out += '"';
  return out;
}

// --- durations -------------------------------------------------------------

// Writes the fraction of v / 10^prec (".125") in front of *w, dropping
// trailing zeros and the point when nothing is left; returns v / 10^prec.
uint64_t FormatFrac(char* buf, int& w, uint64_t v, int prec) {
  // print turns true at the first nonzero digit from the right, which drops trailing zeros: v =
  // 1500 with prec 3 writes ".5" and returns 1.
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const uint64_t digit = v % 10;
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return v;
}

void FormatInt(char* buf, int& w, uint64_t v) {
  // Zero still writes one digit, so a whole part of 0 shows before a fraction.
  if (v == 0) {
    buf[--w] = '0';
    return;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
}

constexpr uint64_t kNs = 1;
constexpr uint64_t kUs = 1000 * kNs;
constexpr uint64_t kMs = 1000 * kUs;
constexpr uint64_t kSec = 1000 * kMs;
constexpr uint64_t kMin = 60 * kSec;
constexpr uint64_t kHour = 60 * kMin;
// 2^63 is the magnitude of the most negative int64, so parsed magnitudes may reach it; a positive
// result must stay one below.
constexpr uint64_t kLimit = uint64_t{1} << 63;

uint64_t UnitOf(std::string_view u) {
  if (u == "ns") return kNs;
  // Two multibyte spellings are also accepted for microseconds, one of them what FormatDuration
  // writes.
  if (u == "us" || u == "\xC2\xB5s" || u == "\xCE\xBCs") return kUs;
  if (u == "ms") return kMs;
  if (u == "s") return kSec;
  if (u == "m") return kMin;
  if (u == "h") return kHour;
  // Zero marks an unknown unit, which ParseDuration reports by name.
  return 0;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Leading [0-9]*; false when the value exceeds 2^63.
bool LeadingInt(std::string_view& s, uint64_t& x) {
  x = 0;
  size_t i = 0;
  for (; i < s.size() && IsDigit(s[i]); ++i) {
    // Checking before the multiply keeps x * 10 from wrapping, and the second check catches the
    // added digit; exactly 2^63 is still accepted.
    if (x > kLimit / 10) return false;
    x = x * 10 + static_cast<uint64_t>(s[i] - '0');
    if (x > kLimit) return false;
  }
  s.remove_prefix(i);
  return true;
}

// Leading [0-9]* of a fraction; digits that no longer fit are skipped.
void LeadingFraction(std::string_view& s, uint64_t& x, double& scale) {
  x = 0;
  scale = 1;
  bool overflow = false;
  size_t i = 0;
  for (; i < s.size() && IsDigit(s[i]); ++i) {
    // Digits that no longer fit are consumed but ignored, so excess precision is dropped instead
    // of rejected; scale grows only with the digits kept, so f / scale stays their value.
    if (overflow) continue;
    if (x > (kLimit - 1) / 10) {
      overflow = true;
      continue;
    }
    const uint64_t y = x * 10 + static_cast<uint64_t>(s[i] - '0');
    if (y > kLimit) {
      overflow = true;
      continue;
    }
    x = y;
    scale *= 10;
  }
  s.remove_prefix(i);
}

// --- RFC 3339 --------------------------------------------------------------

constexpr std::string_view kLayout = "2006-01-02T15:04:05Z07:00";

Error TimeError(std::string_view value, std::string_view elem, std::string_view rest) {
  return Error::New("parsing time " + TimeQuote(value) + " as " + TimeQuote(kLayout) + ": cannot parse " +
                    TimeQuote(rest) + " as " + TimeQuote(elem));
}

Error TimeMessage(std::string_view value, std::string_view message) {
  return Error::New("parsing time " + TimeQuote(value) + std::string(message));
}

// Signed decimal with nothing left over.
bool Atoi(std::string_view s, int64_t& out) {
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  uint64_t v;
  // Only a leading sign is allowed; any byte left over fails.
  if (!LeadingInt(s, v) || !s.empty()) return false;
  out = neg ? -static_cast<int64_t>(v) : static_cast<int64_t>(v);
  return true;
}

// One or two digits (exactly two when `fixed`).
bool GetNum(std::string_view& s, bool fixed, int& out) {
  // With "7:", a non-fixed read gives 7, while a fixed one fails because it needs two digits.
  if (s.empty() || !IsDigit(s[0])) return false;
  if (s.size() < 2 || !IsDigit(s[1])) {
    if (fixed) return false;
    out = s[0] - '0';
    s.remove_prefix(1);
    return true;
  }
  // A third digit is not consumed, so the Skip or range check that follows reports it.
  out = (s[0] - '0') * 10 + (s[1] - '0');
  s.remove_prefix(2);
  return true;
}

bool Skip(std::string_view& s, char c) {
  if (s.empty() || s[0] != c) return false;
  s.remove_prefix(1);
  return true;
}

std::string FormatRFC3339Impl(std::chrono::system_clock::time_point t, bool nano) {
  using namespace std::chrono;
  // Whole seconds first: converting days back to nanoseconds could overflow
  // near the ends of the clock's range.
  const int64_t ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  // For ns = -1, secs 0 and frac -1 become secs -1 and frac 999999999, so times before the epoch
  // round down instead of toward zero.
  int64_t secs = ns / 1'000'000'000;
  int64_t frac = ns % 1'000'000'000;
  if (frac < 0) {
    frac += 1'000'000'000;
    --secs;
  }
  // The same flooring puts secs = -1 on day -1 at 23:59:59.
  int64_t dayCount = secs / 86400;
  int64_t daySecs = secs % 86400;
  if (daySecs < 0) {
    daySecs += 86400;
    --dayCount;
  }
  const year_month_day ymd{sys_days(days(dayCount))};
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), daySecs / 3600,
                                daySecs / 60 % 60, daySecs % 60);
  if (nano) {
    char buf[16];
    int w = sizeof buf;
    // frac is below 10^9, so at most a point and nine digits land in the 16-byte buffer, and a
    // zero fraction writes nothing.
    FormatFrac(buf, w, static_cast<uint64_t>(frac), 9);
    out.append(buf + w, sizeof buf - static_cast<size_t>(w));
  }
  out += 'Z';
  return out;
}

// Quote's escapes; the quotes and backslashes themselves only when asked.
void AppendEscaped(std::string& out, std::string_view s, bool escapeQuotes) {
  while (!s.empty()) {
    // Invalid bytes are escaped one at a time because DecodeRune reports them with width 1.
    auto [r, width] = DecodeRune(s);
    if (r < 0) {
      out += "\\x";
      AppendHex(out, static_cast<unsigned char>(s[0]), 2);
    } else if (escapeQuotes && (r == '"' || r == '\\')) {
      out += '\\';
      out += static_cast<char>(r);
    } else if (IsPrint(r)) {
      out.append(s.substr(0, width));
    } else {
      switch (r) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (r < ' ' || r == 0x7F) {
            out += "\\x";
            AppendHex(out, static_cast<uint32_t>(r), 2);
          } else if (r < 0x10000) {
            out += "\\u";
            AppendHex(out, static_cast<uint32_t>(r), 4);
          } else {
            out += "\\U";
            AppendHex(out, static_cast<uint32_t>(r), 8);
          }
      }
    }
    s.remove_prefix(width);
  }
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  AppendEscaped(out, s, /*escapeQuotes=*/true);
  out += '"';
  return out;
}

namespace {

// How many bytes of `s` to keep: at most `max`, ending between characters.
std::size_t Keep(std::string_view s, std::size_t max) {
  // Stops before the first character that would cross max, so a straddling character is dropped
  // whole: Keep("aé", 2) keeps 1, since 1 + 2 > 2.
  std::size_t keep = 0;
  while (keep < s.size()) {
    const std::size_t width = DecodeRune(s.substr(keep)).second;
    if (keep + width > max) break;
    keep += width;
  }
  return keep;
}

// The most a character runs past a cut at `max`: what a Redaction is asked
// to keep reaches past it by this much, so that a character that starts
// before the cut is whole there and the cut falls between characters as it
// does without one.
constexpr std::size_t kRuneTail = 3;

}  // namespace

std::string CutText(std::string_view s, std::size_t max) {
  const std::size_t keep = Keep(s, max);
  std::string out(s.substr(0, keep));
  // The ellipsis appears only when something was cut and is not counted against max.
  if (keep < s.size()) out += "…";
  return out;
}

std::string QuoteBounded(std::string_view s, std::size_t max) {
  const std::size_t keep = Keep(s, max);
  std::string out = Quote(s.substr(0, keep));
  if (keep < s.size()) out += "…";
  return out;
}

std::string CutText(std::string_view s, const Redaction& redact, std::size_t max) {
  if (!redact) return CutText(s, max);
  // The redactor is asked for max + kRuneTail bytes so that a character starting before max is
  // complete in its output; CutText then makes the real cut at max.
  return CutText(redact(s, max + kRuneTail), max);
}

std::string QuoteBounded(std::string_view s, const Redaction& redact, std::size_t max) {
  if (!redact) return QuoteBounded(s, max);
  return QuoteBounded(redact(s, max + kRuneTail), max);
}

std::string EscapeUnprintable(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  AppendEscaped(out, s, /*escapeQuotes=*/false);
  return out;
}

std::string FormatTenths(std::chrono::nanoseconds d) {
  const int64_t n = d.count();
  // The magnitude is taken in unsigned arithmetic, so the int64 minimum negates without overflow.
  const uint64_t u = n < 0 ? uint64_t{0} - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  // Rounds half up to tenths: 1250000000ns gives 12 tenths, and the remainder 50000000 reaches the
  // half, so 13 prints as "1.3s".
  const uint64_t tenths = u / (kSec / 10) + (u % (kSec / 10) >= kSec / 20 ? 1 : 0);
  // There is no minus sign once rounding reaches zero, so -40000000ns prints "0s".
  std::string out = n < 0 && tenths > 0 ? "-" : "";
  out += std::to_string(tenths / 10);
  if (tenths % 10 != 0) {
    out += '.';
    out += static_cast<char>('0' + tenths % 10);
  }
  out += 's';
  return out;
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  // Largest: "-2562047h47m16.854775808s".
  char buf[32];
  int w = sizeof buf;
  const int64_t n = d.count();
  const bool neg = n < 0;
  uint64_t u = neg ? uint64_t{0} - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  // Below a second, one unit is chosen by magnitude and the fraction is given in it: 1500000ns
  // with prec 6 becomes "1.5ms".
  if (u < kSec) {
    if (u == 0) return "0s";
    int prec;
    buf[--w] = 's';
    if (u < kUs) {
      prec = 0;
      buf[--w] = 'n';
    } else if (u < kMs) {
      prec = 3;
      buf[--w] = '\xB5';  // "µ" is C2 B5
      buf[--w] = '\xC2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    u = FormatFrac(buf, w, u, prec);
    FormatInt(buf, w, u);
  } else {
    buf[--w] = 's';
    u = FormatFrac(buf, w, u, 9);
    FormatInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      FormatInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        FormatInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - static_cast<size_t>(w));
}

Result<std::chrono::nanoseconds> ParseDuration(std::string_view s) {
  const std::string_view orig = s;
  auto invalid = [&] { return Error::New("time: invalid duration " + TimeQuote(orig)); };
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // A bare 0, optionally signed, is the only value accepted without a unit.
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return invalid();
  uint64_t d = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || IsDigit(s[0]))) return invalid();
    const size_t before = s.size();
    uint64_t v;
    if (!LeadingInt(s, v)) return invalid();
    // pre and post record digits before and after the point, so "1.s" and ".5s" parse but "."
    // alone does not.
    const bool pre = s.size() != before;
    bool post = false;
    uint64_t f = 0;
    double scale = 1;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      const size_t fracBefore = s.size();
      LeadingFraction(s, f, scale);
      post = s.size() != fracBefore;
    }
    if (!pre && !post) return invalid();  // ".s" or "-.s"
    size_t i = 0;
    while (i < s.size() && s[i] != '.' && !IsDigit(s[i])) ++i;
    if (i == 0) return Error::New("time: missing unit in duration " + TimeQuote(orig));
    const std::string_view u = s.substr(0, i);
    s.remove_prefix(i);
    const uint64_t unit = UnitOf(u);
    if (unit == 0) {
      return Error::New("time: unknown unit " + TimeQuote(u) + " in duration " + TimeQuote(orig));
    }
    // The division check guards the multiply: 2562048h exceeds 2^63 ns and is rejected.
    if (v > kLimit / unit) return invalid();
    v *= unit;
    if (f > 0) {
      // A double keeps fractions of hours accurate to the nanosecond.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kLimit) return invalid();
    }
    d += v;
    if (d > kLimit) return invalid();
  }
  // A negative total may reach 2^63, which wraps to the int64 minimum; a positive one must stay
  // one below.
  if (neg) return std::chrono::nanoseconds(static_cast<int64_t>(uint64_t{0} - d));
  if (d > kLimit - 1) return invalid();
  return std::chrono::nanoseconds(static_cast<int64_t>(d));
}

std::string_view TrimSpace(std::string_view s) {
  // Only ASCII whitespace is trimmed; other spaces are kept.
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // Only ASCII letters change; other bytes, UTF-8 included, pass through as they are.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Seconds only; FormatRFC3339Nano adds up to nine fractional digits with trailing zeros dropped.
std::string FormatRFC3339(std::chrono::system_clock::time_point t) { return FormatRFC3339Impl(t, false); }

std::string FormatRFC3339Nano(std::chrono::system_clock::time_point t) { return FormatRFC3339Impl(t, true); }

Result<std::chrono::system_clock::time_point> ParseRFC3339(std::string_view value) {
  std::string_view s = value;
  int64_t year;
  int month, day, hour, minute, second;
  int64_t nsec = 0;
  int64_t offset = 0;  // seconds east of UTC

  // Year: four characters, the first a digit.
  if (s.size() < 4 || !IsDigit(s[0])) return TimeError(value, "2006", s);
  {
    std::string_view p = s.substr(0, 4);
    s.remove_prefix(4);
    // The first character was checked as a digit, so no sign gets through, and Atoi rejects any
    // non-digit among the other three.
    if (!Atoi(p, year)) return TimeError(value, "2006", s);
  }
  if (!Skip(s, '-')) return TimeError(value, "-", s);
  if (!GetNum(s, true, month)) return TimeError(value, "01", s);
  if (month <= 0 || month > 12) return TimeMessage(value, ": month out of range");
  if (!Skip(s, '-')) return TimeError(value, "-", s);
  if (!GetNum(s, true, day)) return TimeError(value, "02", s);
  if (!Skip(s, 'T')) return TimeError(value, "T", s);
  // The hour alone may have a single digit; every other field needs two.
  if (!GetNum(s, false, hour)) return TimeError(value, "15", s);
  if (hour >= 24) return TimeMessage(value, ": hour out of range");
  if (!Skip(s, ':')) return TimeError(value, ":", s);
  if (!GetNum(s, true, minute)) return TimeError(value, "04", s);
  if (minute >= 60) return TimeMessage(value, ": minute out of range");
  if (!Skip(s, ':')) return TimeError(value, ":", s);
  if (!GetNum(s, true, second)) return TimeError(value, "05", s);
  if (second >= 60) return TimeMessage(value, ": second out of range");
  // A '.' or ',' starts a fraction only when a digit follows; otherwise the zone check sees and
  // rejects it.
  if (s.size() >= 2 && (s[0] == '.' || s[0] == ',') && IsDigit(s[1])) {
    size_t n = 2;
    while (n < s.size() && IsDigit(s[n])) ++n;
    // Digits past the ninth do not count.
    const size_t used = n > 10 ? 10 : n;
    if (!Atoi(s.substr(1, used - 1), nsec)) return TimeError(value, "05", s.substr(n));
    for (size_t i = used; i < 10; ++i) nsec *= 10;
    s.remove_prefix(n);
  }
  if (!s.empty() && s[0] == 'Z') {
    s.remove_prefix(1);
  } else {
    // A zone needs six bytes (sign, two digits, colon, two digits) before its parts are examined.
    if (s.size() < 6 || s[3] != ':') return TimeError(value, "Z07:00", s);
    const char sign = s[0];
    // Exactly two digits each, no sign of their own.
    int hh = 0, mm = 0;
    std::string_view hours = s.substr(1, 2), minutes = s.substr(4, 2);
    bool ok = GetNum(hours, true, hh) && GetNum(minutes, true, mm);
    s.remove_prefix(6);
    // Offsets of 24 hours or 60 minutes are written in the wild; beyond that
    // is out of range, the minute's error outranking the hour's and both
    // outranking a bad sign.
    if (mm > 60) return TimeMessage(value, ": time zone offset minute out of range");
    if (hh > 24) return TimeMessage(value, ": time zone offset hour out of range");
    if (!ok || (sign != '+' && sign != '-')) return TimeError(value, "Z07:00", s);
    // "+05:30" gives 19800 seconds, which is subtracted below to reach UTC.
    offset = (int64_t{hh} * 60 + mm) * 60;
    if (sign == '-') offset = -offset;
  }
  if (!s.empty()) return TimeMessage(value, ": extra text: " + TimeQuote(s));

  using namespace std::chrono;
  const year_month_day ymd{std::chrono::year(static_cast<int>(year)), std::chrono::month(static_cast<unsigned>(month)),
                           std::chrono::day(static_cast<unsigned>(day))};
  // ymd.ok() rejects days past the end of the month, such as 29 February outside leap years.
  if (day < 1 || !ymd.ok()) return TimeMessage(value, ": day out of range");
  // Whole seconds since the epoch fit easily; the nanosecond clock does not
  // reach every year that can be written.
  const int64_t secs = sys_days(ymd).time_since_epoch().count() * 86400 + hour * 3600 + minute * 60 + second - offset;
  // This limit keeps secs * 10^9 + nsec within int64, since the margin of one second holds nsec.
  constexpr int64_t kMaxSecs = std::numeric_limits<int64_t>::max() / 1'000'000'000 - 1;
  if (secs > kMaxSecs || secs < -kMaxSecs) return TimeMessage(value, ": time out of range");
  return system_clock::time_point(duration_cast<system_clock::duration>(nanoseconds(secs * 1'000'000'000 + nsec)));
}

}  // namespace zelk::base
