// The test builds of the program (zelk_testing, which tests and benchmarks
// start in place of the shipped `zelk`, and the release builds the update
// tests run): the same program, plus knobs read from the environment before
// main. The shipped program has none of them.
//
//   ZELK_TEST_LOOPBACK_ONLY=1       WebRTC keeps every packet on this machine
//                                   (candidates on 127.0.0.1, no multicast DNS)
//   ZELK_TEST_BROWSER_ARGS=...      switches, split on spaces, added to every
//                                   browser it launches (as root: --no-sandbox)
//   ZELK_UPDATE_API_BASE=<url>      the release host's REST API, in place of
//                                   GitHub's (a stand-in host of the test's)
//   ZELK_SIGSTORE_TRUSTED_ROOT=...  the trusted root file attestations are
//                                   checked against, in place of the built-in
//                                   one (the test's own signing world)
//   ZELK_TEST_DRAIN_LIMIT=<d>       how long the outputs may take to write
//                                   what they hold after a stop signal (a
//                                   duration such as 2m), in place of 3s
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "attest/trusted_root.h"
#include "base/text.h"
#include "cmd/zelk/stop.h"
#include "browser/launch.h"
#include "link/webrtc/answer.h"
#include "update/checker.h"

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
  if (const char* v = std::getenv("ZELK_UPDATE_API_BASE"); v && *v) zelk::update::SetReleaseHost(v);
  if (const char* v = std::getenv("ZELK_SIGSTORE_TRUSTED_ROOT"); v && *v) zelk::attest::SetTrustedRootFile(v);
  if (const char* v = std::getenv("ZELK_TEST_DRAIN_LIMIT"); v && *v) {
    if (auto d = zelk::base::ParseDuration(v); d.ok()) zelk::cmd::SetDrainLimit(*d);
  }
  return true;
}();

}  // namespace
