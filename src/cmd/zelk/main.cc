#include <chrono>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "cmd/zelk/limits.h"
#include "cmd/zelk/run.h"
#include "cmd/zelk/stop.h"
#include "cmd/zelk/version.h"
#include "loop/loop.h"
#include "protect/urls.h"
#include "catalog/tables.h"
#include "signal/message.h"

int main(int argc, char** argv) {
  // A closed pipe on the other end is an error to report, not a reason to die.
  std::signal(SIGPIPE, SIG_IGN);
  // Before any thread exists, so that only the run's signal task sees them.
  zelk::cmd::BlockStopSignals();
  // Drawn once at load: the "node" value of every hello.
  (void)zelk::signal::ProcessNodeID();
  // The version, and the launcher read once and kept from child processes.
  zelk::cmd::LoadIdentity();
  // Streams and connections hold descriptors; a run that cannot raise the
  // limit still works, only with fewer of them.
  if (auto raised = zelk::cmd::RaiseDescriptorLimit(); !raised.ok()) {
    if (const char* debug = std::getenv("ZELK_DEBUG"); debug && *debug) {
      std::cerr << "zelk debug: " << raised.error().Text() << "\n";
    }
  }

  // The built-in catalogue and the protected-origin rules are read once, here:
  // a catalogue that does not load stops the program before any command.
  if (const auto& tables = zelk::catalog::LoadTables(); !tables.ok()) {
    std::cerr << "zelk: " << tables.error().Text() << "\n";
    return 1;
  }
  if (auto err = zelk::protect::Start()) {
    std::cerr << "zelk: " << err.Text() << "\n";
    return 1;
  }

  std::vector<std::string> args(argv + 1, argv + argc);
  int code = zelk::cmd::Run(args, 0, 1, std::cout, std::cerr);
  std::cout.flush();
  // The command has ended its links and said its byes: the loop's and the
  // workers' threads are joined before anything static is destroyed.
  return zelk::loop::Finish(code, std::chrono::seconds(2));
}
