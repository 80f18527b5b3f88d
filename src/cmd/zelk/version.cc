#include "cmd/zelk/version.h"

namespace zelk::cmd {

const std::string& Version() {
  static const std::string v = ZELK_VERSION;
  return v;
}

}  // namespace zelk::cmd
