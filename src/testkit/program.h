// Runs a program to its end for a test: its standard output and error
// captured, its environment this process's with some variables set or
// removed, killed when it outlives its deadline.
//
// Thread-safety: reentrant.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace zelk::testkit {

struct ProgramResult {
  int exit = -1;  // the exit code; -1 when killed by a signal or the deadline
  bool timedOut = false;
  std::string out;
  std::string err;
};

// `env` sets (a value) or removes (nullopt) variables of this process's
// environment for the child. Standard input is empty.
ProgramResult RunProgram(const std::string& path, const std::vector<std::string>& args,
                         const std::map<std::string, std::optional<std::string>>& env = {},
                         std::chrono::milliseconds deadline = std::chrono::seconds(60));

}  // namespace zelk::testkit
