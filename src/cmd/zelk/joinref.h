// Reading a join URL from standard input or a file, so that it never shows
// in the process list.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace zelk::cmd {

// `ref` is "-" or "@-" (standard input, `inFd`) or "@<file>". The result is
// the first line that is not blank, trimmed. Reads at most 65,536 bytes per
// line or file; standard input is read one byte at a time so that nothing
// after that line is consumed.
[[nodiscard]] base::Result<std::string> ReadJoinRef(std::string_view ref, int inFd);

}  // namespace zelk::cmd
