// The test build of the program (zelk_testing), which tests and benchmarks
// start in place of the shipped `zelk`: the same program, plus two knobs
// read from the environment before main. The shipped program has neither.
//
//   ZELK_TEST_LOOPBACK_ONLY=1   WebRTC keeps every packet on this machine
//                               (candidates on 127.0.0.1, no multicast DNS)
//   ZELK_TEST_BROWSER_ARGS=...  switches, split on spaces, added to every
//                               browser it launches (as root: --no-sandbox)
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "browser/launch.h"
#include "link/webrtc/answer.h"

namespace {

std::vector<std::string> Words(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    auto sp = text.find(' ');
    if (sp != 0) out.emplace_back(text.substr(0, sp));
    if (sp == std::string_view::npos) break;
    text.remove_prefix(sp + 1);
  }
  return out;
}

const bool kApplied = [] {
  if (const char* v = std::getenv("ZELK_TEST_LOOPBACK_ONLY"); v && std::string_view(v) == "1") {
    zelk::link::SetLoopbackOnly(true);
  }
  if (const char* v = std::getenv("ZELK_TEST_BROWSER_ARGS")) zelk::browser::SetExtraSwitches(Words(v));
  return true;
}();

}  // namespace
