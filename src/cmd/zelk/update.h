// The update command and the update notice of every other command.
//
// Thread-safety: both run on the program's main thread.
#pragma once

#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

namespace zelk::cmd {

std::string UpdateUsage();

// `zelk update [--check] [--checksum-only]`: the exit code.
int RunUpdate(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

// The notice of a newer release, written to `sink` at once when an earlier
// check found one; for a copy that manages itself, also removes the file
// an earlier swap may have left (the program's path + ".old"). Returns the
// finisher, which waits at most 2 s for a background check it started.
std::function<void()> StartUpdateNotice(std::function<void(const std::string&)> sink);

}  // namespace zelk::cmd
