// zelk attach: links a wendle page that is already open, here through line
// signaling on standard input and output.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace zelk::cmd {

// The attach command's usage text.
const char* AttachUsage();

// Runs the attach command on the words after "attach"; returns the exit code.
// `inFd`/`outFd` carry line signaling; `out`/`err` are standard output and
// error for help and status text.
int Attach(const std::vector<std::string>& args, int inFd, int outFd, std::ostream& out, std::ostream& err);

}  // namespace zelk::cmd
