// zelk tray: the zelk processes of this user that hold a link, from their
// control sockets.
#pragma once

#include <chrono>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "ctl/client.h"
#include "loop/clock.h"

namespace zelk::cmd {

// Every control socket of this user's control folders, queried.
[[nodiscard]] base::Result<std::vector<ctl::Entry>> DefaultList();
// Removes the socket at the path when it is stale.
[[nodiscard]] base::Result<bool> DefaultWipe(const std::string& path);
// The trays of the device-certificate and remembered-join-URL files whose
// hubs no follow row of `rows` names: "not running" rows with the hub, and
// from the certificate file the leader and the device fingerprint. A file
// that cannot be read adds nothing.
[[nodiscard]] std::vector<ctl::Status> DefaultKnownTrays(const std::vector<ctl::Status>& rows);

// What the tray command reads of the machine; tests give their own. The
// defaults wait for the control-socket client's tasks, so the command runs
// them from its own thread, never from a loop thread.
struct TrayDeps {
  std::function<base::Result<std::vector<ctl::Entry>>()> list = DefaultList;
  std::function<base::Result<bool>(const std::string&)> wipe = DefaultWipe;
  // The trays this machine follows but does not run (with -a), given the
  // rows found.
  std::function<std::vector<ctl::Status>(const std::vector<ctl::Status>&)> knownTrays = DefaultKnownTrays;
  // The time of day the states' ages are counted to; null: the system's.
  std::shared_ptr<loop::Clock> clock;
};

int RunTrayWith(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, const TrayDeps& deps);

// Terminal escapes and control characters removed, white space collapsed
// and trimmed, join URLs replaced by "<join-url>".
[[nodiscard]] std::string Scrub(std::string_view text);
void ScrubRow(ctl::Status& row);
[[nodiscard]] std::string WendleName(const ctl::Status& row);
[[nodiscard]] std::string HostOf(std::string_view url);
[[nodiscard]] std::string StateText(std::chrono::system_clock::time_point now, const ctl::Status& row);
[[nodiscard]] std::string Compact(std::chrono::nanoseconds d);

}  // namespace zelk::cmd
