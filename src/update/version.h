// Version texts of releases and of this program: "1.62.0", with or without a
// leading "v" and surrounding white space. A release version is one or more
// dot-separated groups of decimal digits; anything else ("dev", "1.2-rc1")
// is a development build.
//
// All functions are pure and thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zelk::update {

// `v` without surrounding white space and one leading "v".
[[nodiscard]] std::string Normalize(std::string_view v);

// Whether Normalize(v) is not empty and every group between "." is made of
// the digits 0 to 9 only ("v2" and "1.61.5" are; "dev", "1..2" and
// "1.2-rc1" are not).
[[nodiscard]] bool IsReleaseVersion(std::string_view v);

// The groups of Normalize(v) as whole numbers; a group that does not read
// as a decimal number (or does not fit) counts 0.
[[nodiscard]] std::vector<std::uint64_t> Segments(std::string_view v);

// Whether `candidate` is newer than `current`, group by group, a missing
// group counting 0 (so 1.2 is not newer than 1.2.0).
[[nodiscard]] bool IsNewer(std::string_view candidate, std::string_view current);

}  // namespace zelk::update
