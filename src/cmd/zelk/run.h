// The program's front door: picks the command from the first argument.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "cmd/zelk/usage.h"

namespace zelk::cmd {

// Runs the command named by args[0] (the arguments after the program name)
// and returns the exit code: 0 success, 1 a failed run, 2 a usage error;
// the agent verbs add 3 (remote control refused), 124 (wait timed out) and
// 130 (interrupted). Standard input reaches only the commands that read it.
int Run(const std::vector<std::string>& args, int inFd, int outFd, std::ostream& out, std::ostream& err);

// The reporting commands, each on the words after its own.
int RunCapabilities(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);
int RunBrowsers(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);
int RunTray(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace zelk::cmd
