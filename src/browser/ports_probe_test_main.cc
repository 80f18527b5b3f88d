// Prints the debugging ports of the running browsers as the user it runs as
// finds them (ProcessPorts), one a line: how a test sees what the scan of
// another user finds. Exits 1 with the error on standard error when the
// listing fails.
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "browser/guard.h"

int main() {
  auto [ctx, cancel] = zelk::base::WithTimeout(zelk::base::Context::Background(), std::chrono::seconds(10));
  auto ports = zelk::browser::ProcessPorts(ctx, {});
  if (!ports.ok()) {
    std::fprintf(stderr, "%s\n", ports.error().Text().c_str());
    return 1;
  }
  for (auto port : *ports) std::printf("%u\n", static_cast<unsigned>(port));
  std::fflush(stdout);
  // A read still stuck in the kernel holds a worker: the program ends
  // without waiting for it.
  std::_Exit(0);
}
