/*
 * Reads and writes single DER elements over caller-owned bytes. Next parses one tag, length and
 * content and advances the view. One and String build on Next to require a lone element, and
 * String also limits the tag to character-string types. Encode writes the inverse, and returned
 * views point into the input.
 */
#include "attest/der.h"

namespace zelk::attest::der {

std::optional<Element> Next(std::string_view& in) {
  if (in.size() < 2) return std::nullopt;
  std::uint8_t tag = static_cast<std::uint8_t>(in[0]);
  if ((tag & 0x1f) == 0x1f) return std::nullopt;  // high tag numbers are not used here
  std::uint8_t first = static_cast<std::uint8_t>(in[1]);
  size_t header = 2;
  size_t len = 0;
  if (first < 0x80) {
    len = first;
  } else {
    size_t n = first & 0x7f;
    if (n == 0 || n > 4 || in.size() < 2 + n) return std::nullopt;  // indefinite or too long
    for (size_t i = 0; i < n; i++) len = (len << 8) | static_cast<std::uint8_t>(in[2 + i]);
    // Long-form lengths must need that form and have no leading zero byte, so 0x81 0x05 is refused
    // because 5 fits the short form, and so is 0x82 0x00 0x90.
    if (static_cast<std::uint8_t>(in[2]) == 0 || len < 0x80) return std::nullopt;  // not minimal
    header += n;
  }
  // This compares against what remains after the header, so header plus len cannot overflow.
  if (len > in.size() - header) return std::nullopt;
  Element e{tag, in.substr(0, header + len), in.substr(header, len)};
  in.remove_prefix(header + len);
  return e;
}

std::optional<Element> One(std::string_view in) {
  auto e = Next(in);
  if (!e || !in.empty()) return std::nullopt;
  return e;
}

std::optional<std::string> String(std::string_view in) {
  auto e = One(in);
  if (!e) return std::nullopt;
  switch (e->tag) {
    case 0x0c:  // UTF8String
    case 0x13:  // PrintableString
    case 0x14:  // T61String
    case 0x16:  // IA5String
    case 0x1a:  // VisibleString
      return std::string(e->content);
    default:
      return std::nullopt;
  }
}

std::string Encode(std::uint8_t tag, std::string_view content) {
  std::string out(1, static_cast<char>(tag));
  size_t len = content.size();
  if (len < 0x80) {
    out += static_cast<char>(len);
  } else {
    std::string bytes;
    // The length is written big-endian with no leading zeros, so a length of 300 gives 0x82 0x01
    // 0x2c.
    for (size_t l = len; l > 0; l >>= 8) bytes.insert(bytes.begin(), static_cast<char>(l & 0xff));
    out += static_cast<char>(0x80 | bytes.size());
    out += bytes;
  }
  out += content;
  return out;
}

}  // namespace zelk::attest::der
