#pragma once

#include <string>

namespace zelk::cmd {

// The program's version, as the build names it.
const std::string& Version();

}  // namespace zelk::cmd
