// The default run: `zelk` with no command word.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace zelk::cmd {

// Parses the default run's flags, discovers browsers, chooses the rows and
// runs the flow until the link ends or the run is stopped; returns the exit
// code (0 a normal end, 1 a failed run, 2 a usage error). `inFd` and
// `outFd` are only asked whether they are terminals.
int RunDefault(const std::vector<std::string>& args, int inFd, int outFd, std::ostream& out, std::ostream& err);

// Whether the descriptor is a terminal; anything that is not an open file
// is not.
[[nodiscard]] bool IsTerminal(int fd);

}  // namespace zelk::cmd
