// The program's front door: picks the command from the first argument.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace zelk::cmd {

// Runs the command named by args[0] (the arguments after the program name)
// and returns the exit code. Standard input reaches only the commands that
// read it.
int Run(const std::vector<std::string>& args, int inFd, int outFd, std::ostream& out,
        std::ostream& err);

// The main usage text.
const char* MainUsage();

}  // namespace zelk::cmd
