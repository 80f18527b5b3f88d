// The texts of DTLS certificate fingerprints as pairing shows and compares
// them. A page or identity fingerprint is the SHA-256 digest of a
// certificate as 64 lower-case hexadecimal characters without colons.
//
// Thread-safety: pure functions.
#pragma once

#include <string>
#include <string_view>

namespace zelk::signal::loopback {

// White space trimmed at both ends, every ":" removed, lower-cased.
std::string NormalizeFingerprint(std::string_view text);

// The text cut into pairs from the start (the last may be one character),
// upper-cased and joined with ":": "3fa2" gives "3F:A2".
std::string Colons(std::string_view text);

// A text longer than 7 bytes as its first 4, "…" and its last 2; a
// shorter one unchanged.
std::string ShortFingerprint(std::string_view text);

// Whether `text` is 64 lower-case hexadecimal characters.
bool IsFingerprint(std::string_view text);

}  // namespace zelk::signal::loopback
