/*
 * Parses URLs into one serialised string with recorded part offsets, and parses hosts. Parse
 * cleans the input and runs Parser's state machine into a thread-local Parts whose buffers are
 * reused; Compose then copies the parts into the Url's href_ and notes where each part starts and
 * ends. A base Url is read back through View as string views. SetHostname runs the other way:
 * Decompose into Parts, replace the host, then Compose again. Hosts go through ParseHostInto,
 * which handles bracketed IPv6, opaque hosts of non-special schemes and domains, mapping non-ASCII
 * or percent-escaped domains through ICU's UTS #46 before the IPv4 check. Percent-encoding uses
 * tables built at compile time.
 */
#include "url/url.h"

#include <unicode/uidna.h>
#include <unicode/utypes.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>

namespace zelk::url {
namespace {

// The bounded readers At and at return this past the end of input, so a state can test for end of
// input like any other code point.
constexpr int kEof = -1;

bool IsAlpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(int c) { return c >= '0' && c <= '9'; }
bool IsHex(int c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// ASCII only: bytes of 0x80 or above pass unchanged, which keeps UTF-8 sequences intact.
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }
// Callers check IsHex first. Any other byte falls to the last line and gives a meaningless value.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// The percent-encode sets, as tables over the ASCII range; every byte of
// 0x80 or above is in every set.
struct EncodeSet {
  // Indexed by byte; true means the byte is written as %XX.
  bool in[128];
};

// Every set holds the C0 controls and DEL, plus each byte of `extra`. With userinfoRange it also
// holds the four bytes '[' '\' ']' '^'.
constexpr EncodeSet MakeSet(const char* extra, bool userinfoRange) {
  EncodeSet s{};
  for (int c = 0; c < 128; ++c) s.in[c] = c < 0x20 || c == 0x7F;
  for (const char* p = extra; *p; ++p) s.in[static_cast<unsigned char>(*p)] = true;
  if (userinfoRange) {
    for (int c = '['; c <= '^'; ++c) s.in[c] = true;
  }
  return s;
}

constexpr EncodeSet kC0Set = MakeSet("", false);
constexpr EncodeSet kFragmentSet = MakeSet(" \"<>`", false);
constexpr EncodeSet kQuerySet = MakeSet(" \"#<>", false);
// Special schemes also encode the apostrophe in queries, which kQuerySet leaves as it is.
constexpr EncodeSet kSpecialQuerySet = MakeSet(" \"#<>'", false);
constexpr EncodeSet kPathSet = MakeSet(" \"#<>?^`{}", false);
constexpr EncodeSet kUserinfoSet = MakeSet(" \"#<>?^`{}/:;=@|", true);

constexpr char kHexUpper[] = "0123456789ABCDEF";

// A space in the path set becomes "%20", and byte 0xC3 becomes "%C3" in any set, always with
// upper-case hex digits.
inline void AppendEncoded(std::string& out, char ch, const EncodeSet& set) {
  unsigned char c = static_cast<unsigned char>(ch);
  if (c >= 0x80 || set.in[c]) {
    char buf[3] = {'%', kHexUpper[c >> 4], kHexUpper[c & 15]};
    out.append(buf, 3);
  } else {
    out.push_back(ch);
  }
}

// Both overloads append to out and never clear it, so callers can build a part piece by piece.
void AppendEncoded(std::string& out, std::string_view in, const EncodeSet& set) {
  size_t i = 0;
  while (i < in.size()) {
    // Copy runs that need no encoding in one go.
    size_t j = i;
    while (j < in.size()) {
      unsigned char c = static_cast<unsigned char>(in[j]);
      if (c >= 0x80 || set.in[c]) break;
      ++j;
    }
    out.append(in.data() + i, j - i);
    // A run that reaches the end leaves nothing to encode.
    if (j == in.size()) break;
    AppendEncoded(out, in[j], set);
    i = j + 1;
  }
}

// Decodes each %XX triple into one byte. A '%' not followed by two hex digits is copied as it is,
// so "%4" and "%zz" survive unchanged, and the output is never longer than the input.
std::string PercentDecode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    // The test i + 2 < size makes sure both digits exist: in "a%4" the '%' sits at index 1, and 1
    // + 2 = 3 is not below 3, so it is copied.
    if (in[i] == '%' && i + 2 < in.size() + 0 && IsHex(in[i + 1]) && IsHex(in[i + 2])) {
      out.push_back(static_cast<char>(HexValue(in[i + 1]) * 16 + HexValue(in[i + 2])));
      i += 2;
    } else {
      out.push_back(in[i]);
    }
  }
  return out;
}

// The bytes that no host may contain; MakeForbiddenTable adds more for domains.
constexpr bool ForbiddenHostByte(int c) {
  switch (c) {
    case 0x00:
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
      return true;
    default:
      return false;
  }
}

struct ByteTable {
  bool in[256];
};

// Tabulates all 256 byte values. With domain set it adds every C0 control, '%' and DEL. Bytes of
// 0x80 or above are never forbidden here.
constexpr ByteTable MakeForbiddenTable(bool domain) {
  ByteTable t{};
  for (int c = 0; c < 256; ++c) {
    t.in[c] = ForbiddenHostByte(c) || (domain && (c <= 0x1F || c == '%' || c == 0x7F));
  }
  return t;
}

constexpr ByteTable kForbiddenHost = MakeForbiddenTable(false);
constexpr ByteTable kForbiddenDomain = MakeForbiddenTable(true);

bool IsForbiddenHost(unsigned char c) { return kForbiddenHost.in[c]; }
bool IsForbiddenDomain(unsigned char c) { return kForbiddenDomain.in[c]; }

// --- IPv4 -----------------------------------------------------------------

// Parses one IPv4 part; values past 2^32 saturate (they fail later anyway).
std::optional<std::uint64_t> ParseIPv4Number(std::string_view in) {
  // An empty part fails. ParseIPv4 has already dropped one trailing dot before calling this.
  if (in.empty()) return std::nullopt;
  int radix = 10;
  // A "0x" or "0X" prefix selects hex and a leading 0 selects octal, so "010" is 8 and "0x10" is
  // 16. A lone "0" stays decimal.
  if (in.size() >= 2 && in[0] == '0' && (in[1] == 'x' || in[1] == 'X')) {
    in.remove_prefix(2);
    radix = 16;
  } else if (in.size() >= 2 && in[0] == '0') {
    in.remove_prefix(1);
    radix = 8;
  }
  // A bare "0x" is zero.
  if (in.empty()) return 0;
  std::uint64_t value = 0;
  // Saturating at 2^40 keeps value * 16 from overflowing uint64 while staying above 2^32, so
  // ParseIPv4's range check still rejects it.
  constexpr std::uint64_t kCap = std::uint64_t{1} << 40;
  for (char c : in) {
    int d;
    if (radix == 16) {
      if (!IsHex(c)) return std::nullopt;
      d = HexValue(c);
    } else if (radix == 10) {
      if (!IsDigit(c)) return std::nullopt;
      d = c - '0';
    } else {
      if (c < '0' || c > '7') return std::nullopt;
      d = c - '0';
    }
    value = value * radix + d;
    if (value > kCap) value = kCap;
  }
  return value;
}

// Decides whether a domain must be parsed as IPv4. It is true when the last dot-separated part,
// ignoring one trailing dot, is all decimal digits, or is "0x" followed by hex digits (possibly
// none). "example.1" and "1.2.0x" qualify; "example.com" and "1.2.3a" do not.
bool EndsInNumber(std::string_view in) {
  // The last part, ignoring one trailing empty part.
  if (!in.empty() && in.back() == '.') {
    in.remove_suffix(1);
    if (in.empty()) return false;
  }
  size_t dot = in.rfind('.');
  std::string_view last = dot == std::string_view::npos ? in : in.substr(dot + 1);
  if (in.empty() && dot == std::string_view::npos) return false;
  if (!last.empty() && std::all_of(last.begin(), last.end(), [](char c) { return IsDigit(c); })) {
    return true;
  }
  if (last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X')) {
    return std::all_of(last.begin() + 2, last.end(), [](char c) { return IsHex(c); });
  }
  return false;
}

// Reads up to four parts. Every part but the last must fit in a byte, and the last fills the
// remaining bytes. "1.2.3" has count 3, so the last part must be below 2^16 and the result is
// 1<<24 + 2<<16 + 3; "0x7f.1" gives 127<<24 + 1.
std::optional<std::uint32_t> ParseIPv4(std::string_view in) {
  if (!in.empty() && in.back() == '.') in.remove_suffix(1);
  std::uint64_t numbers[4];
  size_t count = 0;
  size_t start = 0;
  while (true) {
    size_t dot = in.find('.', start);
    std::string_view part = in.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // A fifth part fails the whole address.
    if (count == 4) return std::nullopt;
    auto n = ParseIPv4Number(part);
    if (!n) return std::nullopt;
    numbers[count++] = *n;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  for (size_t i = 0; i + 1 < count; ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  // With count 1 the limit is 2^32; with count 4 it is 2^8.
  std::uint64_t limit = std::uint64_t{1} << (8 * (5 - count));
  if (numbers[count - 1] >= limit) return std::nullopt;
  std::uint64_t ipv4 = numbers[count - 1];
  for (size_t i = 0; i + 1 < count; ++i) ipv4 += numbers[i] << (8 * (3 - i));
  return static_cast<std::uint32_t>(ipv4);
}

std::string SerializeIPv4(std::uint32_t a) {
  std::string out;
  out.reserve(15);
  for (int i = 3; i >= 0; --i) {
    out += std::to_string((a >> (8 * i)) & 0xFF);
    if (i) out.push_back('.');
  }
  return out;
}

// --- IPv6 -----------------------------------------------------------------

std::optional<std::array<std::uint16_t, 8>> ParseIPv6(std::string_view in) {
  // Parses the text between the brackets into eight 16-bit pieces. compress records the piece
  // index where "::" stood, and the pieces after it are moved to the end of the array once parsing
  // finishes.
  std::array<std::uint16_t, 8> address{};
  int pieceIndex = 0;
  int compress = -1;
  size_t p = 0;
  auto at = [&](size_t i) -> int { return i < in.size() ? static_cast<unsigned char>(in[i]) : kEof; };
  // A leading ':' must be part of "::". Both characters are consumed, so the loop starts at the
  // next piece rather than at a second ':'.
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    ++pieceIndex;
    compress = pieceIndex;
  }
  while (at(p) != kEof) {
    if (pieceIndex == 8) return std::nullopt;
    // A ':' at the start of a piece is the second half of "::". A second compression fails.
    if (at(p) == ':') {
      if (compress != -1) return std::nullopt;
      ++p;
      ++pieceIndex;
      compress = pieceIndex;
      continue;
    }
    int value = 0;
    int length = 0;
    // At most four hex digits form a piece. A fifth digit falls through to the checks below and
    // fails.
    while (length < 4 && IsHex(at(p))) {
      value = value * 16 + HexValue(static_cast<char>(at(p)));
      ++p;
      ++length;
    }
    // A dot after digits means the rest is an embedded IPv4 address. The pointer moves back to the
    // start of those digits, and they are reread as decimal.
    if (at(p) == '.') {
      if (length == 0) return std::nullopt;
      p -= length;
      // Two pieces must remain to hold the four IPv4 bytes.
      if (pieceIndex > 6) return std::nullopt;
      int numbersSeen = 0;
      while (at(p) != kEof) {
        int ipv4Piece = -1;
        if (numbersSeen > 0) {
          if (at(p) == '.' && numbersSeen < 4) {
            ++p;
          } else {
            return std::nullopt;
          }
        }
        if (!IsDigit(at(p))) return std::nullopt;
        while (IsDigit(at(p))) {
          int number = at(p) - '0';
          if (ipv4Piece == -1) {
            ipv4Piece = number;
          } else if (ipv4Piece == 0) {
            return std::nullopt;
          } else {
            ipv4Piece = ipv4Piece * 10 + number;
          }
          if (ipv4Piece > 255) return std::nullopt;
          ++p;
        }
        address[pieceIndex] = static_cast<std::uint16_t>(address[pieceIndex] * 0x100 + ipv4Piece);
        ++numbersSeen;
        if (numbersSeen == 2 || numbersSeen == 4) ++pieceIndex;
      }
      if (numbersSeen != 4) return std::nullopt;
      break;
    } else if (at(p) == ':') {
      ++p;
      // A single trailing ':' fails.
      if (at(p) == kEof) return std::nullopt;
    } else if (at(p) != kEof) {
      return std::nullopt;
    }
    address[pieceIndex] = static_cast<std::uint16_t>(value);
    ++pieceIndex;
  }
  // Moves the pieces after the compression point to the end. For "1::2", compress is 2 and
  // pieceIndex is 3, so one swap moves piece 2 (value 2) to index 7, which leaves 1:0:0:0:0:0:0:2.
  if (compress != -1) {
    int swaps = pieceIndex - compress;
    pieceIndex = 7;
    while (pieceIndex != 0 && swaps > 0) {
      std::swap(address[pieceIndex], address[compress + swaps - 1]);
      --pieceIndex;
      --swaps;
    }
  } else if (pieceIndex != 8) {
    // Without "::", exactly eight pieces are required.
    return std::nullopt;
  }
  return address;
}

// Writes each piece in lower-case hex without leading zeros, inside brackets, and compresses the
// first longest run of at least two zero pieces.
std::string SerializeIPv6(const std::array<std::uint16_t, 8>& a) {
  // The first longest run of two or more zero pieces is compressed.
  int compress = -1;
  // best starts at 1, so a single zero piece is never compressed. Only a longer run replaces the
  // current one, so a tie keeps the earlier run.
  int best = 1;
  for (int i = 0; i < 8;) {
    if (a[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && a[j] == 0) ++j;
    if (j - i > best) {
      best = j - i;
      compress = i;
    }
    i = j;
  }
  std::string out = "[";
  bool ignore0 = false;
  for (int i = 0; i < 8; ++i) {
    // ignore0 skips the remaining zeros of the compressed run; the first nonzero piece ends the
    // run.
    if (ignore0 && a[i] == 0) continue;
    ignore0 = false;
    if (compress == i) {
      // At index 0 the run needs both colons; elsewhere the previous piece has already written
      // one. For 1:0:0:0:0:0:0:2 the output is "[1::2]".
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    char buf[8];
    int n = 0;
    std::uint16_t v = a[i];
    char tmp[4];
    int k = 0;
    do {
      tmp[k++] = "0123456789abcdef"[v & 15];
      v >>= 4;
    } while (v);
    while (k) buf[n++] = tmp[--k];
    out.append(buf, n);
    if (i != 7) out.push_back(':');
  }
  out.push_back(']');
  return out;
}

// --- Domains --------------------------------------------------------------

const UIDNA* Uts46() {
  // Opened once under C++ static initialisation, even when threads race, and never closed. If
  // opening fails the result is nullptr, which DomainToAscii treats as a failed domain.
  static const UIDNA* idna = [] {
    UErrorCode err = U_ZERO_ERROR;
    UIDNA* p = uidna_openUTS46(
        UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_NONTRANSITIONAL_TO_UNICODE,
        &err);
    return U_FAILURE(err) ? nullptr : p;
  }();
  return idna;
}

// Errors that the URL Standard's flags (CheckHyphens and VerifyDnsLength
// off) tell us to ignore.
constexpr std::uint32_t kIgnoredIdnaErrors = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                             UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                             UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;

// Mapping changes of UTS #46 since Unicode 15.0 (the data of the ICU we
// link) that browsers already apply: the Georgian capitals and a few other
// capitals gained lower-case mappings, and the Hangul fillers and some
// invisible format characters became ignored, and five CJK compatibility
// ideographs got corrected decompositions. Applied before ICU, they make
// its answer the current one. Returns -1 for an ignored code point.
std::int32_t NewerMapping(std::int32_t cp) {
  // Shifts a contiguous block by a fixed offset: 0x10A0 maps to 0x2D00 and 0x10C5 to 0x2D25.
  if (cp >= 0x10A0 && cp <= 0x10C5) return cp + (0x2D00 - 0x10A0);
  switch (cp) {
    case 0x10C7:
      return 0x2D27;
    case 0x10CD:
      return 0x2D2D;
    case 0x1E9E:
      return 0xDF;
    case 0x04C0:
      return 0x04CF;
    case 0x2183:
      return 0x2184;
    case 0x2132:
      return 0x214E;
    case 0x2F868:
      return 0x36FC;
    case 0x2F874:
      return 0x5F53;
    case 0x2F91F:
      return 0x243AB;
    case 0x2F95F:
      return 0x7AEE;
    case 0x2F9BF:
      return 0x45D7;
    case 0x1D173:
    case 0x1D174:
    case 0x1D175:
    case 0x1D176:
    case 0x1D177:
    case 0x1D178:
    case 0x1D179:
    case 0x1D17A:
    case 0x115F:
    case 0x1160:
    case 0x3164:
    case 0xFFA0:
    case 0x17B4:
    case 0x17B5:
    case 0x180E:
    case 0x206B:
      return -1;
    default:
      return cp;
  }
}

// Encodes one code point as UTF-8 in one to four bytes. Every value NewerMapping returns here is
// below 0x110000.
void AppendUtf8(std::string& out, std::int32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Rewrites the code points NewerMapping changes; ill-formed UTF-8 is copied
// as it is, for ICU to reject.
std::string ApplyNewerMappings(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  size_t i = 0;
  while (i < in.size()) {
    unsigned char b = static_cast<unsigned char>(in[i]);
    // Finds the sequence length from the lead byte: 110xxxxx gives 2, 1110xxxx gives 3 and
    // 11110xxx gives 4. A continuation byte, or any byte of 0xF8 or above, gives 0 and is copied
    // alone.
    int len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    bool ok = len > 0 && i + len <= in.size();
    std::int32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    for (int k = 1; ok && k < len; ++k) {
      unsigned char c = static_cast<unsigned char>(in[i + k]);
      if ((c & 0xC0) != 0x80) ok = false;
      cp = (cp << 6) | (c & 0x3F);
    }
    // Only the lead byte is copied here, and the loop then starts again at the next byte.
    if (!ok) {
      out.push_back(in[i]);
      ++i;
      continue;
    }
    std::int32_t mapped = NewerMapping(cp);
    // An unchanged code point keeps its original bytes. An ignored one (-1) is dropped by writing
    // nothing.
    if (mapped == cp) {
      out.append(in.data() + i, len);
    } else if (mapped >= 0) {
      AppendUtf8(out, mapped);
    }
    i += len;
  }
  return out;
}

// Returns the ASCII form of a domain. It returns nullopt when ICU could not be opened, the input
// is too long, ICU reports an error outside kIgnoredIdnaErrors, or the result is empty.
std::optional<std::string> DomainToAscii(std::string_view domain) {
  bool ascii = std::all_of(domain.begin(), domain.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  std::string out;
  // ASCII domains are only lower-cased: the standard leaves "xn--" labels
  // written in ASCII unchecked, so that what a server or DNS sees is what
  // was written.
  if (ascii) {
    out.resize(domain.size());
    std::transform(domain.begin(), domain.end(), out.begin(), Lower);
  } else {
    std::string mapped = ApplyNewerMappings(domain);
    // domain now views mapped, which lives until the end of this branch, past its last use.
    domain = mapped;
    const UIDNA* idna = Uts46();
    // Capping the input at a quarter of INT32_MAX keeps the int32_t lengths ICU takes, and the
    // doubled buffer below, in range.
    if (!idna || domain.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max() / 4)) return std::nullopt;
    // Starts with twice the input plus 64 bytes. If the output needs more, the retry below handles
    // it.
    out.resize(domain.size() * 2 + 64);
    for (int attempt = 0; attempt < 2; ++attempt) {
      UErrorCode err = U_ZERO_ERROR;
      UIDNAInfo info = UIDNA_INFO_INITIALIZER;
      int32_t n = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                                         static_cast<int32_t>(out.size()), &info, &err);
      // On overflow ICU returns the length it needs, and the second attempt uses exactly that
      // size. An overflow on the second attempt fails through U_FAILURE.
      if (err == U_BUFFER_OVERFLOW_ERROR && attempt == 0) {
        out.resize(n);
        continue;
      }
      if (U_FAILURE(err)) return std::nullopt;
      // Errors the URL rules ignore are masked off; any other flag rejects the domain even when
      // ICU succeeded.
      if ((info.errors & ~kIgnoredIdnaErrors) != 0) return std::nullopt;
      out.resize(n);
      break;
    }
  }
  // An empty result fails even when ICU reported no error.
  if (out.empty()) return std::nullopt;
  return out;
}

// Switching on length first means most strings are rejected after at most two comparisons.
bool IsSpecialSchemeImpl(std::string_view s) {
  switch (s.size()) {
    case 2:
      return s == "ws";
    case 3:
      return s == "ftp" || s == "wss";
    case 4:
      return s == "http" || s == "file";
    case 5:
      return s == "https";
    default:
      return false;
  }
}

// -1 means the scheme has no default port. "file" is special but has none.
int DefaultPortOf(std::string_view s) {
  if (s == "http" || s == "ws") return 80;
  if (s == "https" || s == "wss") return 443;
  if (s == "ftp") return 21;
  return -1;
}

// Accepts both ':' and '|' as the second byte; the normalized form accepts only ':'.
bool IsWindowsDriveLetter(std::string_view s) { return s.size() == 2 && IsAlpha(s[0]) && (s[1] == ':' || s[1] == '|'); }

bool IsNormalizedWindowsDriveLetter(std::string_view s) { return s.size() == 2 && IsAlpha(s[0]) && s[1] == ':'; }

bool StartsWithWindowsDriveLetter(std::string_view s) {
  if (s.size() < 2 || !IsWindowsDriveLetter(s.substr(0, 2))) return false;
  if (s.size() == 2) return true;
  char c = s[2];
  return c == '/' || c == '\\' || c == '?' || c == '#';
}

// "." or its percent-encoded form with either case of 'e', such as "%2E".
bool IsSingleDot(std::string_view s) {
  return s == "." || (s.size() == 3 && s[0] == '%' && s[1] == '2' && Lower(s[2]) == 'e');
}

// Matches ".." and each mix of '.' and "%2e", chosen by length: 2 for "..", 4 for one encoded dot,
// 6 for two.
bool IsDoubleDot(std::string_view s) {
  switch (s.size()) {
    case 2:
      return s == "..";
    case 4:
      return (s[0] == '.' && s[1] == '%' && s[2] == '2' && Lower(s[3]) == 'e') ||
             (s[0] == '%' && s[1] == '2' && Lower(s[2]) == 'e' && s[3] == '.');
    case 6:
      return s[0] == '%' && s[1] == '2' && Lower(s[2]) == 'e' && s[3] == '%' && s[4] == '2' && Lower(s[5]) == 'e';
    default:
      return false;
  }
}

// The first path segment of a serialised (non-opaque) path.
std::string_view FirstSegment(std::string_view path) {
  // The path begins with '/', so the segment starts at index 1: "/C:/x" gives "C:".
  if (path.empty()) return {};
  size_t end = path.find('/', 1);
  return path.substr(1, end == std::string_view::npos ? std::string_view::npos : end - 1);
}

// The host parser, writing into `host` (whose text buffer is reused).
bool ParseHostInto(std::string_view input, bool notSpecial, Host& host) {
  // Every field is reset first, because the Host may still hold an earlier parse's result (Parser
  // reuses url_.host_).
  host.text.clear();
  host.ipv4 = 0;
  host.ipv6 = {};
  // Brackets mean IPv6 only. The text inside goes to ParseIPv6 and is written back in its
  // compressed form.
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']' || input.size() < 2) return false;
    auto a = ParseIPv6(input.substr(1, input.size() - 2));
    if (!a) return false;
    host.type = HostType::kIPv6;
    host.ipv6 = *a;
    host.text = SerializeIPv6(*a);
    return true;
  }
  // Non-special schemes keep an opaque host. Only forbidden bytes are checked, and C0 controls and
  // bytes above 0x7F are percent-encoded, with no lower-casing or IDNA.
  if (notSpecial) {
    for (char c : input) {
      if (IsForbiddenHost(static_cast<unsigned char>(c))) return false;
    }
    host.type = input.empty() ? HostType::kEmpty : HostType::kOpaque;
    AppendEncoded(host.text, input, kC0Set);
    return true;
  }
  // Special schemes need a non-empty host.
  if (input.empty()) return false;
  // Plain ASCII without percent-escapes, the common case, is lower-cased
  // and checked in one pass.
  // (A forbidden ASCII code point only fails it at the end: IDNA may
  // compose it with what follows, as "<" with U+0338 into U+226E.)
  bool plain = true;
  bool forbidden = false;
  // The text is written in place while it is checked. If a non-ASCII byte or '%' ends the pass
  // early, the partial copy is replaced by the IDNA result.
  host.text.resize(input.size());
  char* out = host.text.data();
  for (char ch : input) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (c >= 0x80 || c == '%') {
      plain = false;
      break;
    }
    forbidden |= kForbiddenDomain.in[c];
    *out++ = Lower(ch);
  }
  if (plain && forbidden) return false;
  if (!plain) {
    std::optional<std::string> ascii;
    // Percent-escapes are decoded before IDNA, so "ex%41mple.com" becomes "example.com".
    if (input.find('%') != std::string_view::npos) {
      ascii = DomainToAscii(PercentDecode(input));
    } else {
      ascii = DomainToAscii(input);
    }
    if (!ascii) return false;
    // The ASCII result is checked against the domain table again, since mapping can produce bytes
    // that the input did not show.
    for (char c : *ascii) {
      if (IsForbiddenDomain(static_cast<unsigned char>(c))) return false;
    }
    host.text = std::move(*ascii);
  }
  if (EndsInNumber(host.text)) {
    auto v4 = ParseIPv4(host.text);
    if (!v4) return false;
    host.type = HostType::kIPv4;
    host.ipv4 = *v4;
    host.text = SerializeIPv4(*v4);
    return true;
  }
  host.type = HostType::kDomain;
  return true;
}

// Wraps ParseHostInto for callers that want either a fresh Host or nothing.
std::optional<Host> ParseHostImpl(std::string_view input, bool notSpecial) {
  Host host;
  if (!ParseHostInto(input, notSpecial, host)) return std::nullopt;
  return host;
}

}  // namespace

// Any host failure maps to ErrInvalidHost.
base::Result<Host> ParseHost(std::string_view input, bool notSpecial) {
  auto host = ParseHostImpl(input, notSpecial);
  if (!host) return ErrInvalidHost;
  return std::move(*host);
}

bool IsSpecialScheme(std::string_view scheme) { return IsSpecialSchemeImpl(scheme); }

// Turns DefaultPortOf's -1 into nullopt; every known port fits in uint16.
std::optional<std::uint16_t> DefaultPort(std::string_view scheme) {
  int p = DefaultPortOf(scheme);
  if (p < 0) return std::nullopt;
  return static_cast<std::uint16_t>(p);
}

// The basic URL parser (without state override), over UTF-8 bytes: every
// delimiter is ASCII, and every byte of 0x80 or above is percent-encoded
// outside hosts, which gives the same result as encoding code points.
// The parts of a URL while it is being parsed; Compose turns them into the
// serialisation a Url keeps.
struct Parts {
  std::string scheme_;
  std::string username_;
  std::string password_;
  Host host_;
  // -1 means no port, either because none was given or because it equalled the scheme's default.
  std::int32_t port_ = -1;
  // For a hierarchical path, each segment is preceded by '/'; an opaque path is kept as its
  // encoded text.
  std::string path_;
  std::string query_;
  std::string fragment_;
  // hasQuery_ and hasFragment_ tell an empty "?" or "#" apart from an absent one.
  bool hasQuery_ = false;
  bool hasFragment_ = false;
  bool opaquePath_ = false;
  bool special_ = false;

  // Empties every part, keeping the strings' capacity for the next parse.
  void Reset() {
    scheme_.clear();
    username_.clear();
    password_.clear();
    // host_.ipv4 and host_.ipv6 are left as they are; composing reads only type and text.
    host_.type = HostType::kNone;
    host_.text.clear();
    port_ = -1;
    path_.clear();
    query_.clear();
    fragment_.clear();
    hasQuery_ = hasFragment_ = opaquePath_ = special_ = false;
  }
};

// A parsed URL's parts, as views into its serialisation.
struct BaseView {
  std::string_view scheme_;
  std::string_view username_;
  std::string_view password_;
  HostType hostType_ = HostType::kNone;
  // Every view points into the base Url's href_, so the base must outlive the Parser.
  std::string_view hostText_;
  std::int32_t port_ = -1;
  std::string_view path_;
  std::string_view query_;
  bool hasQuery_ = false;
  bool opaquePath_ = false;
  bool special_ = false;
};

class Parser {
 public:
  // The parts are reset first, since the caller may pass buffers left over from an earlier parse.
  Parser(std::string_view input, const Url* base, Parts& parts) : in_(input), url_(parts) {
    url_.Reset();
    if (base) {
      baseView_ = View(*base);
      base_ = &baseView_;
    }
  }

  // Parses into parts(); false on failure.
  bool Run();
  const Parts& parts() const { return url_; }
  bool hostFailed() const { return hostFailed_; }

  // Slices href_ by the stored offsets. The query view is empty whenever hasQuery_ is false,
  // whatever the offsets say.
  static BaseView View(const Url& url) {
    std::string_view h = url.href_;
    BaseView v;
    v.scheme_ = h.substr(0, url.schemeEnd_);
    v.username_ = h.substr(url.usernameStart_, url.usernameEnd_ - url.usernameStart_);
    v.password_ = h.substr(url.passwordStart_, url.passwordEnd_ - url.passwordStart_);
    v.hostType_ = url.hostType_;
    v.hostText_ = h.substr(url.hostStart_, url.hostEnd_ - url.hostStart_);
    v.port_ = url.port_;
    v.path_ = h.substr(url.pathStart_, url.pathEnd_ - url.pathStart_);
    v.query_ = url.hasQuery_ ? h.substr(url.queryStart_, url.queryEnd_ - url.queryStart_) : std::string_view();
    v.hasQuery_ = url.hasQuery_;
    v.opaquePath_ = url.opaquePath_;
    v.special_ = url.special_;
    return v;
  }

  // Serialises parts into url, recording where each part lies. False,
  // leaving url alone, when the serialisation would not fit the 32-bit
  // offsets (inputs of a gigabyte or more).
  static bool Compose(const Parts& p, Url& url) {
    // The 16 spare bytes cover the fixed characters; at most 13 are used: ':' , "//", ':' , '@',
    // ':' with five port digits, '?' and '#'.
    std::uint64_t size = std::uint64_t{p.scheme_.size()} + p.username_.size() + p.password_.size() +
                         p.host_.text.size() + p.path_.size() + p.query_.size() + p.fragment_.size() + 16;
    if (size > std::numeric_limits<std::uint32_t>::max()) return false;
    // Room for everything first, then each part copied in place.
    std::string& href = url.href_;
    // The string is sized to the upper bound, and trimmed at the end to what was written.
    href.resize(size);
    char* const begin = href.data();
    char* out = begin;
    auto put = [&](std::string_view v) {
      std::memcpy(out, v.data(), v.size());
      out += v.size();
    };
    auto mark = [&] { return static_cast<std::uint32_t>(out - begin); };
    put(p.scheme_);
    url.schemeEnd_ = mark();
    *out++ = ':';
    // Only a URL with a host gets "//", along with any credentials and port around the host.
    if (p.host_.type != HostType::kNone) {
      put("//");
      url.usernameStart_ = mark();
      put(p.username_);
      url.usernameEnd_ = mark();
      // An empty password writes nothing, so "user:@host" is serialised as "user@host".
      if (!p.password_.empty()) *out++ = ':';
      url.passwordStart_ = mark();
      put(p.password_);
      url.passwordEnd_ = mark();
      if (!p.username_.empty() || !p.password_.empty()) *out++ = '@';
      url.hostStart_ = mark();
      put(p.host_.text);
      url.hostEnd_ = mark();
      // port_ is at most 65535, so five bytes always hold its digits.
      if (p.port_ >= 0) {
        *out++ = ':';
        out = std::to_chars(out, out + 5, p.port_).ptr;
      }
    } else {
      // Without a host, every authority offset collapses to the same point just after the ':'.
      url.usernameStart_ = url.usernameEnd_ = url.passwordStart_ = url.passwordEnd_ = mark();
      url.hostStart_ = url.hostEnd_ = mark();
      // A path starting with "//" and no host is written as "/.//…", so the serialisation cannot
      // be read back as having an authority.
      if (!p.opaquePath_ && p.path_.size() > 1 && p.path_[0] == '/' && p.path_[1] == '/') put("/.");
    }
    url.pathStart_ = mark();
    put(p.path_);
    url.pathEnd_ = mark();
    if (p.hasQuery_) *out++ = '?';
    url.queryStart_ = mark();
    put(p.query_);
    url.queryEnd_ = mark();
    if (p.hasFragment_) *out++ = '#';
    url.fragmentStart_ = mark();
    put(p.fragment_);
    // Trims the string to the bytes written, dropping the unused slack.
    href.resize(out - begin);
    url.hostType_ = p.host_.type;
    url.port_ = p.port_;
    url.hasQuery_ = p.hasQuery_;
    url.hasFragment_ = p.hasFragment_;
    url.opaquePath_ = p.opaquePath_;
    url.special_ = p.special_;
    return true;
  }

  // Rebuilds owned Parts from a Url, the inverse of Compose. The fragment runs from fragmentStart_
  // to the end of href_.
  static Parts Decompose(const Url& url) {
    BaseView v = View(url);
    Parts p;
    p.scheme_ = v.scheme_;
    p.username_ = v.username_;
    p.password_ = v.password_;
    p.host_.type = v.hostType_;
    p.host_.text = v.hostText_;
    p.port_ = v.port_;
    p.path_ = v.path_;
    p.query_ = v.query_;
    p.hasQuery_ = v.hasQuery_;
    if (url.hasFragment_) p.fragment_ = std::string_view(url.href_).substr(url.fragmentStart_);
    p.hasFragment_ = url.hasFragment_;
    p.opaquePath_ = v.opaquePath_;
    p.special_ = v.special_;
    return p;
  }

 private:
  // Records that the host, not the URL's syntax, failed, so Parse returns ErrInvalidHost.
  bool HostFailure() {
    hostFailed_ = true;
    return false;
  }

  enum class State {
    kSchemeStart,
    kScheme,
    kNoScheme,
    kSpecialRelativeOrAuthority,
    kPathOrAuthority,
    kRelative,
    kRelativeSlash,
    kSpecialAuthoritySlashes,
    kSpecialAuthorityIgnoreSlashes,
    kAuthority,
    kHost,
    kPort,
    kFile,
    kFileSlash,
    kFileHost,
    kPathStart,
    kPath,
    kOpaquePath,
    kQuery,
    kFragment,
  };

  // Past the end reads as kEof, so states see the end of input as one more code point.
  int At(size_t i) const { return i < in_.size() ? static_cast<unsigned char>(in_[i]) : kEof; }
  // Empty once p_ has run past the input.
  std::string_view FromPointer() const { return p_ <= in_.size() ? in_.substr(p_) : std::string_view{}; }

  // Drops the last path segment, except that a file URL whose path is only a normalised drive
  // letter ("/C:") keeps it. "/a/b" becomes "/a", and "/a" becomes empty.
  void ShortenPath() {
    std::string& path = url_.path_;
    if (url_.scheme_ == "file" && path.size() == 3 && path[0] == '/' &&
        IsNormalizedWindowsDriveLetter(std::string_view(path).substr(1))) {
      return;
    }
    size_t slash = path.rfind('/');
    if (slash != std::string::npos) path.resize(slash);
  }

  // The host text is copied from the base's view into the owned buffer.
  void CopyHostFromBase() {
    url_.host_.type = base_->hostType_;
    url_.host_.text = base_->hostText_;
  }

  void CopyAuthorityFromBase() {
    url_.username_ = base_->username_;
    url_.password_ = base_->password_;
    CopyHostFromBase();
    url_.port_ = base_->port_;
  }

  std::string_view in_;
  BaseView baseView_;
  const BaseView* base_ = nullptr;
  Parts& url_;
  size_t p_ = 0;
  std::string buffer_;
  bool hostFailed_ = false;
};

// Runs the state machine one byte per iteration. A state that wants the same byte again steps p_
// back by one before the loop's ++p_, and several states consume a whole run at once and leave p_
// on its last byte. The iteration with p_ at the end passes kEof, and the loop stops after it
// unless that state stepped back.
bool Parser::Run() {
  State state = State::kSchemeStart;
  // Port digits: the value saturates past 65535, which fails anyway.
  std::uint32_t portValue = 0;
  bool portDigits = false;
  // segmentOpen tells the path state whether the current segment's '/' has been written;
  // segmentStart is the index of that '/'.
  bool segmentOpen = false;
  size_t segmentStart = 0;

  for (p_ = 0;; ++p_) {
    int c = At(p_);
    switch (state) {
      case State::kSchemeStart:
        if (IsAlpha(c)) {
          state = State::kScheme;
          // Stepping back lets the next state read the same byte.
          --p_;
        } else {
          state = State::kNoScheme;
          --p_;
        }
        break;

      case State::kScheme: {
        // Scans the whole scheme at once. If no ':' follows it, the input has no scheme and is
        // parsed again from the start.
        size_t end = p_;
        while (end < in_.size() &&
               (IsAlpha(in_[end]) || IsDigit(in_[end]) || in_[end] == '+' || in_[end] == '-' || in_[end] == '.')) {
          ++end;
        }
        if (end == in_.size() || in_[end] != ':') {
          state = State::kNoScheme;
          // p_ wraps to the largest size_t, and the loop's ++p_ brings it back to 0.
          p_ = static_cast<size_t>(-1);  // start over
          break;
        }
        url_.scheme_.resize(end - p_);
        std::transform(in_.begin() + p_, in_.begin() + end, url_.scheme_.begin(), Lower);
        p_ = end;
        url_.special_ = IsSpecialSchemeImpl(url_.scheme_);
        if (url_.scheme_ == "file") {
          state = State::kFile;
        } else if (url_.special_ && base_ && base_->scheme_ == url_.scheme_) {
          state = State::kSpecialRelativeOrAuthority;
        } else if (url_.special_) {
          state = State::kSpecialAuthoritySlashes;
        } else if (At(p_ + 1) == '/') {
          state = State::kPathOrAuthority;
          ++p_;
        } else {
          url_.opaquePath_ = true;
          state = State::kOpaquePath;
        }
        break;
      }

      case State::kNoScheme:
        // Without a scheme a base is required. A base with an opaque path accepts only a
        // fragment-only input such as "#frag".
        if (!base_ || (base_->opaquePath_ && c != '#')) return false;
        if (base_->opaquePath_ && c == '#') {
          url_.scheme_ = base_->scheme_;
          url_.special_ = base_->special_;
          url_.path_ = base_->path_;
          url_.opaquePath_ = true;
          url_.query_ = base_->query_;
          url_.hasQuery_ = base_->hasQuery_;
          url_.hasFragment_ = true;
          state = State::kFragment;
        } else if (base_->scheme_ != "file") {
          state = State::kRelative;
          --p_;
        } else {
          state = State::kFile;
          --p_;
        }
        break;

      case State::kSpecialRelativeOrAuthority:
        if (c == '/' && At(p_ + 1) == '/') {
          state = State::kSpecialAuthorityIgnoreSlashes;
          ++p_;
        } else {
          state = State::kRelative;
          --p_;
        }
        break;

      case State::kPathOrAuthority:
        if (c == '/') {
          state = State::kAuthority;
        } else {
          state = State::kPath;
          --p_;
        }
        break;

      // A relative reference takes the base's scheme, and the next byte decides how much more of
      // the base it keeps.
      case State::kRelative:
        url_.scheme_ = base_->scheme_;
        url_.special_ = base_->special_;
        if (c == '/' || (url_.special_ && c == '\\')) {
          state = State::kRelativeSlash;
        } else {
          CopyAuthorityFromBase();
          url_.path_ = base_->path_;
          url_.query_ = base_->query_;
          url_.hasQuery_ = base_->hasQuery_;
          if (c == '?') {
            url_.query_.clear();
            url_.hasQuery_ = true;
            state = State::kQuery;
          } else if (c == '#') {
            url_.hasFragment_ = true;
            state = State::kFragment;
          } else if (c != kEof) {
            url_.query_.clear();
            url_.hasQuery_ = false;
            ShortenPath();
            state = State::kPath;
            --p_;
          }
        }
        break;

      case State::kRelativeSlash:
        // For special schemes a backslash counts as '/', so "//host" and "\\host" both start an
        // authority.
        if (url_.special_ && (c == '/' || c == '\\')) {
          state = State::kSpecialAuthorityIgnoreSlashes;
        } else if (c == '/') {
          state = State::kAuthority;
        } else {
          CopyAuthorityFromBase();
          state = State::kPath;
          --p_;
        }
        break;

      case State::kSpecialAuthoritySlashes:
        if (c == '/' && At(p_ + 1) == '/') {
          state = State::kSpecialAuthorityIgnoreSlashes;
          ++p_;
        } else {
          state = State::kSpecialAuthorityIgnoreSlashes;
          --p_;
        }
        break;

      case State::kSpecialAuthorityIgnoreSlashes:
        if (c != '/' && c != '\\') {
          state = State::kAuthority;
          --p_;
        }
        break;

      case State::kAuthority: {
        // The authority ends at the first delimiter; its last "@" ends the
        // credentials. Every "@" before it lands in the credentials as
        // "%40", which is what encoding it with the userinfo set gives.
        size_t end = p_;
        while (end < in_.size()) {
          char b = in_[end];
          if (b == '/' || b == '?' || b == '#' || (b == '\\' && url_.special_)) break;
          ++end;
        }
        std::string_view authority = in_.substr(p_, end - p_);
        size_t at = authority.rfind('@');
        if (at != std::string_view::npos) {
          std::string_view credentials = authority.substr(0, at);
          size_t colon = credentials.find(':');
          // Only the first ':' splits the credentials, so "a:b:c@h" gives username "a" and
          // password "b%3Ac".
          AppendEncoded(url_.username_, credentials.substr(0, colon), kUserinfoSet);
          if (colon != std::string_view::npos) {
            AppendEncoded(url_.password_, credentials.substr(colon + 1), kUserinfoSet);
          }
          if (at + 1 == authority.size()) return false;
          // p_ lands on the '@', and the loop's ++p_ moves past it into the host.
          p_ += at;
        } else {
          // With no credentials, step back so the host state starts at this byte.
          --p_;
        }
        state = State::kHost;
        break;
      }

      case State::kHost: {
        size_t end = p_;
        bool brackets = false;
        while (end < in_.size()) {
          char b = in_[end];
          // A ':' inside brackets belongs to an IPv6 address, not to a port.
          if (b == ':' && !brackets) break;
          if (b == '/' || b == '?' || b == '#' || (b == '\\' && url_.special_)) break;
          if (b == '[') brackets = true;
          if (b == ']') brackets = false;
          ++end;
        }
        std::string_view text = in_.substr(p_ < in_.size() ? p_ : in_.size(), end - std::min(p_, end));
        bool port = end < in_.size() && in_[end] == ':';
        if (text.empty() && (port || url_.special_)) return false;
        if (!ParseHostInto(text, !url_.special_, url_.host_)) return HostFailure();
        if (port) {
          p_ = end;
          state = State::kPort;
        } else {
          // p_ is left just before the delimiter so the path start state reads it.
          p_ = end - 1;
          state = State::kPathStart;
        }
        break;
      }

      case State::kPort:
        if (IsDigit(c)) {
          portValue = std::min<std::uint32_t>(portValue * 10 + (c - '0'), 100000);
          portDigits = true;
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (url_.special_ && c == '\\')) {
          if (portDigits) {
            if (portValue > 65535) return false;
            url_.port_ = static_cast<int>(portValue) == DefaultPortOf(url_.scheme_) ? -1 : static_cast<int>(portValue);
            portDigits = false;
          }
          state = State::kPathStart;
          --p_;
        } else {
          return false;
        }
        break;

      case State::kFile:
        url_.scheme_ = "file";
        url_.special_ = true;
        // A file URL always has a host, empty unless one is parsed.
        url_.host_ = Host{HostType::kEmpty, {}, 0, {}};
        if (c == '/' || c == '\\') {
          state = State::kFileSlash;
        } else if (base_ && base_->scheme_ == "file") {
          CopyHostFromBase();
          url_.path_ = base_->path_;
          url_.query_ = base_->query_;
          url_.hasQuery_ = base_->hasQuery_;
          if (c == '?') {
            url_.query_.clear();
            url_.hasQuery_ = true;
            state = State::kQuery;
          } else if (c == '#') {
            url_.hasFragment_ = true;
            state = State::kFragment;
          } else if (c != kEof) {
            url_.query_.clear();
            url_.hasQuery_ = false;
            // A relative "C:/x" against a file base replaces the base's path instead of resolving
            // beneath it.
            if (!StartsWithWindowsDriveLetter(FromPointer())) {
              ShortenPath();
            } else {
              url_.path_.clear();
            }
            state = State::kPath;
            --p_;
          }
        } else {
          state = State::kPath;
          --p_;
        }
        break;

      case State::kFileSlash:
        if (c == '/' || c == '\\') {
          state = State::kFileHost;
        } else {
          if (base_ && base_->scheme_ == "file") {
            CopyHostFromBase();
            std::string_view first = FirstSegment(base_->path_);
            if (!StartsWithWindowsDriveLetter(FromPointer()) && !base_->opaquePath_ &&
                IsNormalizedWindowsDriveLetter(first)) {
              url_.path_.push_back('/');
              url_.path_.append(first);
            }
          }
          state = State::kPath;
          --p_;
        }
        break;

      // Collects the host byte by byte into buffer_ until a delimiter.
      case State::kFileHost:
        if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
          --p_;
          if (IsWindowsDriveLetter(buffer_)) {
            // The drive letter stays in the buffer and becomes the first
            // path segment.
            state = State::kPath;
          } else if (buffer_.empty()) {
            url_.host_ = Host{HostType::kEmpty, {}, 0, {}};
            state = State::kPathStart;
          } else {
            auto host = ParseHostImpl(buffer_, !url_.special_);
            if (!host) return HostFailure();
            if (host->type == HostType::kDomain && host->text == "localhost") {
              host = Host{HostType::kEmpty, {}, 0, {}};
            }
            url_.host_ = std::move(*host);
            buffer_.clear();
            state = State::kPathStart;
          }
        } else {
          buffer_.push_back(static_cast<char>(c));
        }
        break;

      case State::kPathStart:
        // Special schemes always have a path. A leading slash or backslash is consumed; otherwise
        // the byte is read again as path.
        if (url_.special_) {
          state = State::kPath;
          if (c != '/' && c != '\\') --p_;
        } else if (c == '?') {
          url_.hasQuery_ = true;
          state = State::kQuery;
        } else if (c == '#') {
          url_.hasFragment_ = true;
          state = State::kFragment;
        } else if (c != kEof) {
          state = State::kPath;
          if (c != '/') --p_;
        }
        break;

      case State::kPath: {
        // Segments are written straight into the path and judged once
        // complete; a drive letter left by the file host state opens the
        // first one.
        if (!segmentOpen) {
          // The segment's '/' is written at once, followed by buffer_, which is empty or holds a
          // drive letter from the file host state.
          segmentStart = url_.path_.size();
          url_.path_.push_back('/');
          url_.path_.append(buffer_);
          buffer_.clear();
          segmentOpen = true;
        }
        if (c == kEof || c == '/' || (url_.special_ && c == '\\') || c == '?' || c == '#') {
          bool slash = c == '/' || (url_.special_ && c == '\\');
          std::string_view segment = std::string_view(url_.path_).substr(segmentStart + 1);
          // ".." removes its own segment and then the previous one. At the end of the path, or
          // before '?' or '#', a trailing '/' is kept, so "/a/b/.." gives "/a/".
          if (IsDoubleDot(segment)) {
            url_.path_.resize(segmentStart);
            ShortenPath();
            if (!slash) url_.path_.push_back('/');
          } else if (IsSingleDot(segment)) {
            url_.path_.resize(segmentStart);
            // "/a/." gives "/a/", while "/a/./b" gives "/a/b".
            if (!slash) url_.path_.push_back('/');
          } else if (segmentStart == 0 && IsWindowsDriveLetter(segment) && url_.scheme_ == "file") {
            // In the first segment of a file path, "C|" becomes "C:"; index 2 is the byte after
            // "/C".
            url_.path_[2] = ':';
          }
          segmentOpen = false;
          if (c == '?') {
            url_.hasQuery_ = true;
            state = State::kQuery;
          } else if (c == '#') {
            url_.hasFragment_ = true;
            state = State::kFragment;
          }
        } else {
          // Encodes the rest of the segment in one call and leaves p_ on its last byte.
          size_t end = p_;
          while (end < in_.size()) {
            unsigned char b = static_cast<unsigned char>(in_[end]);
            if (b == '/' || b == '?' || b == '#' || (b == '\\' && url_.special_)) break;
            ++end;
          }
          AppendEncoded(url_.path_, in_.substr(p_, end - p_), kPathSet);
          p_ = end - 1;
        }
        break;
      }

      case State::kOpaquePath:
        if (c == '?') {
          url_.hasQuery_ = true;
          state = State::kQuery;
        } else if (c == '#') {
          url_.hasFragment_ = true;
          state = State::kFragment;
        } else if (c == ' ') {
          // "a b" keeps its space, while the space in "a ?q" becomes "%20".
          int next = At(p_ + 1);
          if (next == '?' || next == '#') {
            url_.path_.append("%20");
          } else {
            url_.path_.push_back(' ');
          }
        } else if (c != kEof) {
          // Opaque paths encode only C0 controls, DEL and non-ASCII bytes.
          AppendEncoded(url_.path_, static_cast<char>(c), kC0Set);
        }
        break;

      case State::kQuery: {
        // The query runs to the first '#' or the end and is encoded in one call. Landing on '#'
        // switches to the fragment state, and the loop's ++p_ skips the '#' itself.
        size_t end = in_.find('#', p_);
        if (end == std::string_view::npos || p_ > in_.size()) end = in_.size();
        if (p_ < end) {
          AppendEncoded(url_.query_, in_.substr(p_, end - p_), url_.special_ ? kSpecialQuerySet : kQuerySet);
        }
        p_ = end;
        if (p_ < in_.size()) {
          url_.hasFragment_ = true;
          state = State::kFragment;
        }
        break;
      }

      case State::kFragment:
        if (p_ < in_.size()) {
          // The fragment takes the rest of the input.
          AppendEncoded(url_.fragment_, in_.substr(p_), kFragmentSet);
          p_ = in_.size();
        }
        break;
    }
    if (p_ == in_.size()) break;
  }
  return true;
}

namespace {

// Drops leading and trailing C0 controls and spaces, and removes tabs and
// newlines, copying only when something is removed from the middle.
std::string_view Clean(std::string_view input, std::string& storage) {
  size_t b = 0;
  size_t e = input.size();
  while (b < e && static_cast<unsigned char>(input[b]) <= 0x20) ++b;
  while (e > b && static_cast<unsigned char>(input[e - 1]) <= 0x20) --e;
  input = input.substr(b, e - b);
  if (!std::memchr(input.data(), '\t', input.size()) && !std::memchr(input.data(), '\n', input.size()) &&
      !std::memchr(input.data(), '\r', input.size())) {
    return input;
  }
  storage.reserve(input.size());
  for (char c : input) {
    if (c != '\t' && c != '\n' && c != '\r') storage.push_back(c);
  }
  // The returned view points into input or into storage, so the caller must keep both alive while
  // parsing.
  return storage;
}

}  // namespace

// Returns ErrInvalidHost when the host failed, and ErrInvalidURL for other syntax errors or a
// serialisation too large for 32-bit offsets. base, when given, is only read.
base::Result<Url> Parse(std::string_view input, const Url* base) {
  std::string storage;
  // Each thread reuses one set of part buffers, so that parsing allocates
  // little beyond the URL's own serialisation.
  thread_local Parts scratch;
  // Buffers grown by a huge input are given back rather than kept for the
  // thread's life.
  struct Trim {
    ~Trim() {
      if (scratch.path_.capacity() + scratch.query_.capacity() + scratch.fragment_.capacity() +
              scratch.username_.capacity() + scratch.password_.capacity() + scratch.host_.text.capacity() >
          64 * 1024) {
        // Past 64 KiB of combined capacity, the scratch is replaced by a fresh Parts, which frees
        // its buffers. Trim runs on every return, success or failure.
        scratch = Parts();
      }
    }
  } trim;
  // storage outlives parser, since the cleaned input may view into it.
  Parser parser(Clean(input, storage), base, scratch);
  if (!parser.Run()) return parser.hostFailed() ? ErrInvalidHost : ErrInvalidURL;
  // The Url is built in place and filled by Compose.
  base::Result<Url> result(std::in_place);
  if (!Parser::Compose(parser.parts(), *result)) return ErrInvalidURL;
  return result;
}

std::string Url::Href(bool excludeFragment) const {
  // fragmentStart_ - 1 is the '#', so the cut drops it along with the fragment.
  if (excludeFragment && hasFragment_) return href_.substr(0, fragmentStart_ - 1);
  return href_;
}

// Includes the ':' after the scheme, as in "https:".
std::string Url::Protocol() const { return href_.substr(0, schemeEnd_ + 1); }

std::string Url::HostPort() const {
  if (hostType_ == HostType::kNone) return {};
  // The port, when there is one, follows the host in the serialisation.
  return href_.substr(hostStart_, pathStart_ - hostStart_);
}

std::string Url::Port() const { return port_ < 0 ? std::string() : std::to_string(port_); }

std::optional<std::uint16_t> Url::PortNumber() const {
  if (port_ < 0) return std::nullopt;
  return static_cast<std::uint16_t>(port_);
}

std::string Url::Search() const {
  // An empty query gives "" even though the URL has a '?'; Query() tells the two cases apart.
  if (!hasQuery_ || queryEnd_ == queryStart_) return {};
  // Starts one byte early to include the '?'.
  return href_.substr(queryStart_ - 1, queryEnd_ - queryStart_ + 1);
}

std::optional<std::string_view> Url::Query() const {
  if (!hasQuery_) return std::nullopt;
  return std::string_view(href_).substr(queryStart_, queryEnd_ - queryStart_);
}

std::string Url::Hash() const {
  // Like Search, an empty fragment gives "" and Fragment() keeps the distinction.
  if (!hasFragment_ || fragmentStart_ == href_.size()) return {};
  return href_.substr(fragmentStart_ - 1);
}

std::optional<std::string_view> Url::Fragment() const {
  if (!hasFragment_) return std::nullopt;
  return std::string_view(href_).substr(fragmentStart_);
}

std::string Url::Origin() const {
  std::string_view scheme = Scheme();
  if (scheme == "blob") {
    // Only the path names the origin; nested blob URLs give an opaque one.
    auto inner = Parse(Pathname());
    // Any inner scheme other than http or https, and any parse failure, gives "null".
    if (inner && (inner->Scheme() == "http" || inner->Scheme() == "https")) return inner->Origin();
    return "null";
  }
  if (scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp") {
    return std::string(scheme) + "://" + HostPort();
  }
  return "null";
}

// Replaces the host and serialises the URL again. Returns false, leaving the URL unchanged, when
// the URL has an opaque path or the value does not parse as a host.
bool Url::SetHostname(std::string_view value) {
  if (opaquePath_) return false;
  std::string storage;
  // Tabs and newlines are removed, copying only when one is present.
  for (char c : value) {
    if (c == '\t' || c == '\n' || c == '\r') {
      storage.reserve(value.size());
      for (char d : value) {
        if (d != '\t' && d != '\n' && d != '\r') storage.push_back(d);
      }
      value = storage;
      break;
    }
  }
  std::optional<Host> host;
  if (Scheme() == "file") {
    size_t end = value.find_first_of("/\\?#");
    std::string_view buffer = value.substr(0, end);
    if (buffer.empty()) {
      host = Host{HostType::kEmpty, {}, 0, {}};
    } else {
      host = ParseHostImpl(buffer, false);
      if (!host) return false;
      if (host->type == HostType::kDomain && host->text == "localhost") host = Host{HostType::kEmpty, {}, 0, {}};
    }
  } else {
    bool insideBrackets = false;
    size_t end = 0;
    for (; end < value.size(); ++end) {
      char c = value[end];
      // A ':' outside brackets rejects the whole value.
      if (c == ':' && !insideBrackets) return false;
      if (c == '/' || c == '?' || c == '#' || (special_ && c == '\\')) break;
      if (c == '[') insideBrackets = true;
      if (c == ']') insideBrackets = false;
    }
    std::string_view buffer = value.substr(0, end);
    if (special_ && buffer.empty()) return false;
    // The host cannot be emptied while credentials or a port need one.
    if (buffer.empty() && (HasCredentials() || port_ >= 0)) return false;
    host = ParseHostImpl(buffer, !special_);
    if (!host) return false;
  }
  // The URL is split into parts, the host is swapped, and everything is composed again, which
  // recomputes every offset.
  Parts parts = Parser::Decompose(*this);
  parts.host_ = std::move(*host);
  return Parser::Compose(parts, *this);
}

}  // namespace zelk::url
