// UTF-8 helpers for the parser and the writers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace zelk::json {

inline constexpr std::uint32_t kReplacementRune = 0xFFFD;

// Length of the valid UTF-8 sequence at the start of `s` (1 to 4), or 0 when
// it does not start with one (overlong forms, surrogates and code points
// above U+10FFFF are invalid, as in Go's utf8.DecodeRune).
std::size_t ValidRuneLength(std::string_view s);

// Appends the UTF-8 form of a code point (which must be valid).
void AppendRune(std::string& out, std::uint32_t r);

}  // namespace zelk::json
