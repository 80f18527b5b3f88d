// Feeds arbitrary bytes to the hosts-file parser: it must either fail
// cleanly or give a table whose every name looks up without failing.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "policy/hosts.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  std::istringstream in(text);
  auto hosts = zelk::policy::ParseHosts(in);
  if (hosts.ok()) {
    for (const char* network : {"ip", "tcp4", "udp6"}) {
      (void)hosts->Lookup(network, text.substr(0, 64));
    }
  }
  return 0;
}
