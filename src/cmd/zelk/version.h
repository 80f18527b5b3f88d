// The program's version and how this copy was started, fixed at load.
//
// Thread-safety: LoadIdentity runs once at load, before any thread exists;
// the readers are safe from any thread afterwards.
#pragma once

#include <string>

namespace zelk::cmd {

// Identifies the build's version and takes ZELK_LAUNCHER out of the
// environment, so that no child process inherits it.
void LoadIdentity();

// The program's version: the build's, as LoadIdentity identified it ("dev"
// for a build that is not a release).
const std::string& Version();
// Whether LoadIdentity recognised a copy built from source by its installer.
bool SourceInstalled();
// What ZELK_LAUNCHER said ("npm" when npm started this copy).
const std::string& Launcher();

}  // namespace zelk::cmd
