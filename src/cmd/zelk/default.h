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

// The default run's arguments without --default-browser, and whether it
// asks for pairing in the everyday browser instead. Each -default-browser or
// --default-browser, alone or with "=" and a boolean word, is taken out,
// the last one deciding; the words of --runner, --shell and --eval (up to
// their closing "--") and everything after a lone "--" are the runner's or
// the arguments', never looked at. A value that is not a boolean word gives
// (no words, false): the default run's own parser then reports it.
struct DefaultBrowserSplit {
  std::vector<std::string> rest;
  bool on = false;
};
[[nodiscard]] DefaultBrowserSplit DefaultBrowserArgs(const std::vector<std::string>& args);

// Whether the descriptor is a terminal; anything that is not an open file
// is not.
[[nodiscard]] bool IsTerminal(int fd);

}  // namespace zelk::cmd
