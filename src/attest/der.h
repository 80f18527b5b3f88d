// A reader of DER elements (ITU-T X.690, definite lengths only), enough to
// walk a certificate body and pick strings out of extension values without
// trusting any length it reads.
//
// Thread-safety: pure functions over the caller's bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zelk::attest::der {

struct Element {
  std::uint8_t tag = 0;    // the identifier octet (class, constructed bit, number)
  std::string_view whole;  // identifier, length and content
  std::string_view content;
};

// The first element of `in`, or nullopt when it does not parse (a long-form
// tag, an indefinite or non-minimal length, a length that runs past the
// input). On success `in` is advanced past it.
std::optional<Element> Next(std::string_view& in);

// `in` as exactly one element with nothing after it.
std::optional<Element> One(std::string_view in);

// The bytes of one UTF8String, PrintableString, T61String, IA5String or
// VisibleString element with nothing after it; nullopt otherwise.
std::optional<std::string> String(std::string_view in);

// A length and content re-encoded as one element with `tag`.
std::string Encode(std::uint8_t tag, std::string_view content);

}  // namespace zelk::attest::der
