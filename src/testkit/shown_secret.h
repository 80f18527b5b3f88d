// Whether an output shows part of a secret: a test's check that a secret
// cut short (a join URL whose end a cut took) has not left its head behind.
//
//   EXPECT_EQ(testkit::ShownPart(stderrText, token), "");
//
// Thread-safety: a pure function.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zelk::testkit {

// The first run of `run` bytes of `secret` in a row that `text` holds,
// followed by "..."; "" when there is none.
inline std::string ShownPart(std::string_view text, std::string_view secret, std::size_t run = 8) {
  for (std::size_t at = 0; at + run <= secret.size(); ++at) {
    if (text.find(secret.substr(at, run)) != std::string_view::npos) return std::string(secret.substr(at, run)) + "...";
  }
  return {};
}

}  // namespace zelk::testkit
