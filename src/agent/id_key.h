// A bounded stand-in for an event or tool call id in the maps that remember
// ids. wendle's ids may be nearly as long as an event line (4 MiB), so a
// few thousand remembered ids could hold gigabytes: an id of at most
// kShortID bytes is its own key, a longer one is keyed by its SHA-256
// digest (in hex, with a mark that makes the key longer than any short id,
// so the two kinds never meet). Equal ids give equal keys; different ids,
// even chosen by a hostile page, give different keys.
//
// Thread-safety: a pure function.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zelk::agent {

inline constexpr std::size_t kShortID = 64;

// The key of `id`; "" for "".
std::string IDKey(std::string_view id);

}  // namespace zelk::agent
