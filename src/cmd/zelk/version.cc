#include "cmd/zelk/version.h"

#include "update/manager.h"

namespace zelk::cmd {

namespace {

struct Identity {
  std::string version = ZELK_VERSION;
  bool sourceInstalled = false;
  std::string launcher;
};

Identity& identity() {
  static Identity id;
  return id;
}

}  // namespace

void LoadIdentity() {
  Identity& id = identity();
  // This toolchain embeds no build record of its own: the build's version
  // stands as it is.
  auto [version, source] = update::Identify(ZELK_VERSION);
  id.version = version;
  id.sourceInstalled = source;
  id.launcher = update::TakeLauncher();
}

const std::string& Version() { return identity().version; }
bool SourceInstalled() { return identity().sourceInstalled; }
const std::string& Launcher() { return identity().launcher; }

}  // namespace zelk::cmd
