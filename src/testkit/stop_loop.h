// Included by a test binary's sources: stops the default loop once the
// binary's tests are done, so that no connection's last steps still run on
// a loop thread while the process destroys its globals. However many of the
// binary's files include it, it is registered once.
#pragma once

#include <gtest/gtest.h>

#include <chrono>

#include "loop/loop.h"

namespace zelk::testkit {

class StopLoop : public ::testing::Environment {
 public:
  void TearDown() override { loop::Shutdown(std::chrono::seconds(2)); }
};

[[maybe_unused]] inline ::testing::Environment* const kStopLoop =
    ::testing::AddGlobalTestEnvironment(new StopLoop);

}  // namespace zelk::testkit
