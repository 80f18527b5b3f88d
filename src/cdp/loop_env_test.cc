// Stops the default loop once a test binary's tests are done, so that no
// connection's last steps still run on a loop thread while the process
// destroys its globals.
#include <chrono>

#include "gtest/gtest.h"
#include "loop/loop.h"

namespace {

class StopLoop : public ::testing::Environment {
 public:
  void TearDown() override { zelk::loop::Shutdown(std::chrono::seconds(2)); }
};

[[maybe_unused]] const auto* const kStopLoop = ::testing::AddGlobalTestEnvironment(new StopLoop);

}  // namespace
