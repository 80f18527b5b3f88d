// The environment of a program a test runs under a home folder of its own:
// HOME, the XDG folders and TMPDIR below it, so that the program reads and
// writes nothing of the test machine's user, and its control sockets stay
// apart from those of other tests.
#pragma once

#include <string>
#include <vector>

namespace zelk::testkit {

inline std::vector<std::string> HomeEnv(const std::string& home) {
  return {"HOME=" + home,
          "XDG_RUNTIME_DIR=" + home + "/run",
          "XDG_CONFIG_HOME=" + home + "/config",
          "XDG_STATE_HOME=" + home + "/state",
          "XDG_DATA_HOME=" + home + "/data",
          "XDG_CACHE_HOME=" + home + "/cache",
          "TMPDIR=" + home};
}

}  // namespace zelk::testkit
