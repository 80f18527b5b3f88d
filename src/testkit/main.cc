// The entry of every test binary: runs the binary's tests, then stops the
// process-wide loop and worker pool before anything static is destroyed, so
// that no task a test left behind (a connection's last steps, a handler
// ending after its link) runs while the process takes its globals apart.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include "loop/loop.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleMock(&argc, argv);
  int code = RUN_ALL_TESTS();
  return zelk::loop::Finish(code, std::chrono::seconds(2));
}
