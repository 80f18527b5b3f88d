/*
 * Converts fingerprint text between the colon-separated form and the bare lower-case hex form,
 * abbreviates it for display and checks the bare form; IsFingerprint refuses colons and upper
 * case, so callers normalize first.
 */
#include "signal/loopback/fingerprint.h"

#include <cctype>

namespace zelk::signal::loopback {

namespace {

// Matches std::isspace in the C locale without consulting the current locale.
bool Blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

std::string NormalizeFingerprint(std::string_view text) {
  while (!text.empty() && Blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && Blank(text.back())) text.remove_suffix(1);
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // Colons are dropped anywhere, not only between pairs.
    if (c == ':') continue;
    out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  return out;
}

std::string Colons(std::string_view text) {
  std::string out;
  // One colon per pair after the first: 64 characters need 95, so size/2 extra is enough.
  out.reserve(text.size() + text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    if (i > 0) out.push_back(':');
    for (std::size_t j = i; j < i + 2 && j < text.size(); ++j) {
      out.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(text[j]))));
    }
  }
  return out;
}

std::string ShortFingerprint(std::string_view text) {
  // Lengths are in bytes; at 8 the result is 4 bytes, the 3-byte UTF-8 ellipsis, then 2 bytes.
  if (text.size() <= 7) return std::string(text);
  return std::string(text.substr(0, 4)) + "\u2026" + std::string(text.substr(text.size() - 2));
}

bool IsFingerprint(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace zelk::signal::loopback
