// zelk launch: one installed browser with remote debugging in a profile of
// the program's own, kept running until interrupted and closed on the way
// out; or the older edition's own Chrome profile, attached to or launched in
// place.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace zelk::cmd {

// The words after "launch"; returns the exit code.
int RunLaunch(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace zelk::cmd
