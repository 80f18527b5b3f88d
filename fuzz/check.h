// What every fuzz target does when a property of its input fails: say which
// and on what, then abort, so that libFuzzer keeps the input as a crash.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace zelk::fuzz {

inline void Check(bool ok, std::string_view what, std::string_view text) {
  if (ok) return;
  std::fprintf(stderr, "violated: %.*s in: %.*s\n", static_cast<int>(what.size()), what.data(),
               static_cast<int>(text.size()), text.data());
  std::abort();
}

}  // namespace zelk::fuzz
