// Number helpers shared by the tree, the parser and the writers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zelk::json {

// Length of the JSON number at the start of `text` (RFC 8259 grammar), or 0
// when none starts there. A number that runs into a digit after a leading 0
// ("01") ends after the 0; the caller sees the stray digit.
std::size_t NumberLength(std::string_view text);

// Whole decimal numbers only: an optional '-' and digits, fitting the type.
std::optional<std::int64_t> ParseInt64(std::string_view text);
std::optional<std::uint64_t> ParseUint64(std::string_view text);
// The nearest double; nullopt when the text is not a number or overflows.
std::optional<double> ParseFloat64(std::string_view text);

// Appends `d` as Go's encoding/json writes a float64: the shortest text that
// reads back the same, in plain form for 1e-6 <= |d| < 1e21 and otherwise in
// exponent form with at least one exponent digit ("1e-7", "1e+21"). Returns
// false (appending nothing) for NaN and infinities.
bool AppendFloat(std::string& out, double d);

}  // namespace zelk::json
