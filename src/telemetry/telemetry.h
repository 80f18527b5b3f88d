// The program's telemetry: release builds report, for a sampled share of
// their runs, which command ran and which kinds of failure happened, as
// beacons to the collector (ostrel). Nothing is written to disk, nothing is
// retried, and nothing here changes what a command does or returns.
//
//   auto flush = telemetry::Start(update::IsReleaseVersion(version), args);
//   ...
//   telemetry::ReportError("update", err);   // from anywhere, any time
//   flush();                                 // at most 2 s
//
// Thread-safety: ReportError may be called from any thread at any time,
// before or after Start; Start is called once, by the start-up work.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace zelk::telemetry {

// The application id the beacons carry.
inline constexpr std::string_view kAppID = "zelk-cli";

// Whether telemetry runs: a release build, and ZELK_NO_TELEMETRY unset or
// empty.
[[nodiscard]] bool Enabled(bool release);

// The command name reported for a command line (the arguments after the
// program name): "default" for none, "join" for a join URL alone, the word
// after a join URL or the first word when it is one of the commands that are
// reported by name, else "unknown".
[[nodiscard]] std::string Command(const std::vector<std::string>& args);

// When enabled: makes the process's client (collector from
// ZELK_TELEMETRY_URL, else the built-in one), sends "enter" with
// Command(args), and returns a function that waits at most 2 s for the
// beacons in flight. Otherwise does nothing and returns a function that
// does nothing. `args` is empty for the default run, so that none of its
// flags is reported. A second call changes nothing.
[[nodiscard]] std::function<void()> Start(bool release, const std::vector<std::string>& args);

// Reports a failure in `area` ("browser", "link", "signal", "install",
// "update"): an "error" beacon whose text is stripped of URLs and paths.
// Nothing happens without an area, without an error, or without a client.
void ReportError(std::string_view area, const base::Error& err);

}  // namespace zelk::telemetry
