/*
 * Converts bytes to and from Base64 in two alphabets: the standard one, written with "=" padding,
 * and the URL-safe one, written without it. Each alphabet carries a reverse table built at compile
 * time, with 0xFF marking bytes outside it. Encoding packs three bytes into 24 bits and emits four
 * 6-bit characters, with a shorter last group. Decoding reads quanta of four characters, skipping
 * CR and LF, and stops at padding, which must end the input; errors report the offset of the
 * offending input byte.
 */
#include "base/base64.h"

#include <array>
#include <cstdint>

namespace zelk::base {
namespace {

struct Alphabet {
  const char* chars;
  bool padded;
  std::array<uint8_t, 256> decode;
};

constexpr Alphabet MakeAlphabet(const char* chars, bool padded) {
  Alphabet a{chars, padded, {}};
  // Filling with 0xFF first marks every byte outside the 64 characters as invalid; no real index
  // reaches 0xFF.
  for (auto& v : a.decode) v = 0xFF;
  for (int i = 0; i < 64; ++i) a.decode[static_cast<unsigned char>(chars[i])] = static_cast<uint8_t>(i);
  return a;
}

constexpr Alphabet kStd = MakeAlphabet("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/", true);
constexpr Alphabet kURL = MakeAlphabet("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_", false);

std::string Encode(const Alphabet& a, std::string_view data) {
  std::string out;
  // The padded output length: 5 bytes give (5+2)/3*4 = 8 characters.
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  auto byte = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(data[k])); };
  for (; i + 3 <= data.size(); i += 3) {
    const uint32_t v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out += a.chars[v >> 18 & 0x3F];
    out += a.chars[v >> 12 & 0x3F];
    out += a.chars[v >> 6 & 0x3F];
    out += a.chars[v & 0x3F];
  }
  // One or two bytes remain. For one byte 0x4D, v is 0x4D0000, giving "T" (19) and "Q" (16), then
  // "==" in the padded alphabet.
  const size_t rest = data.size() - i;
  if (rest == 0) return out;
  uint32_t v = byte(i) << 16;
  if (rest == 2) v |= byte(i + 1) << 8;
  out += a.chars[v >> 18 & 0x3F];
  out += a.chars[v >> 12 & 0x3F];
  if (rest == 2) {
    out += a.chars[v >> 6 & 0x3F];
    if (a.padded) out += '=';
  } else if (a.padded) {
    out += "==";
  }
  return out;
}

Error Corrupt(size_t offset) { return Errorf("illegal base64 data at input byte {}", offset); }

bool IsNewline(char c) { return c == '\n' || c == '\r'; }

Result<std::string> Decode(const Alphabet& a, std::string_view src) {
  std::string out;
  // Room for the whole quanta plus a partial one; line breaks only make this an overestimate.
  out.reserve(src.size() / 4 * 3 + 3);
  size_t si = 0;
  while (si < src.size()) {
    // One quantum: up to four characters, line breaks skipped.
    uint8_t quad[4] = {0, 0, 0, 0};
    int len = 4;
    for (int j = 0; j < 4; ++j) {
      // At a quantum's start, the end of input is a clean finish. A single character holds only 6
      // bits, never a full byte, and the padded alphabet needs whole quanta; both report the
      // quantum's first offset.
      if (si == src.size()) {
        if (j == 0) return out;
        if (j == 1 || a.padded) return Corrupt(si - static_cast<size_t>(j));
        // The unpadded alphabet allows a short last quantum: 2 characters give 1 byte and 3 give
        // 2.
        len = j;
        break;
      }
      const char in = src[si++];
      const uint8_t v = a.decode[static_cast<unsigned char>(in)];
      if (v != 0xFF) {
        quad[j] = v;
        continue;
      }
      if (IsNewline(in)) {
        // Undoing the increment keeps a line break from taking a slot in the quantum.
        --j;
        continue;
      }
      if (!a.padded || in != '=') return Corrupt(si - 1);
      // Padding ends the input.
      if (j < 2) return Corrupt(si - 1);
      // "=" in the third slot must be followed by a second "=", possibly after line breaks, as in
      // "TQ==".
      if (j == 2) {
        while (si < src.size() && IsNewline(src[si])) ++si;
        if (si == src.size()) return Corrupt(src.size());
        if (src[si] != '=') return Corrupt(si - 1);
        ++si;
      }
      while (si < src.size() && IsNewline(src[si])) ++si;
      // Only line breaks may follow padding; any other byte is reported at its own offset.
      if (si < src.size()) return Corrupt(si);
      len = j;
      break;
    }
    // Unused slots stay zero, so the bytes below come from the filled slots only: len 2 gives one
    // byte and len 3 gives two.
    const uint32_t v = uint32_t{quad[0]} << 18 | uint32_t{quad[1]} << 12 | uint32_t{quad[2]} << 6 | quad[3];
    out += static_cast<char>(v >> 16);
    if (len >= 3) out += static_cast<char>(v >> 8 & 0xFF);
    if (len == 4) out += static_cast<char>(v & 0xFF);
  }
  return out;
}

}  // namespace

std::string Base64Encode(std::string_view data) { return Encode(kStd, data); }
Result<std::string> Base64Decode(std::string_view text) { return Decode(kStd, text); }
std::string Base64URLEncode(std::string_view data) { return Encode(kURL, data); }
Result<std::string> Base64URLDecode(std::string_view text) { return Decode(kURL, text); }

}  // namespace zelk::base
