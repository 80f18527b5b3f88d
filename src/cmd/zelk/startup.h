// The work the program does before a command runs (profile migration,
// telemetry, the update notice, the program's bin folder on the search
// path), the update-notice buffer of the default run, and the retry jitter.
#pragma once

#include <chrono>
#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

namespace zelk::cmd {

// "--version", "-V", "version", "--help", "-h", "help": a first argument in
// this set is a command word even though most begin with "-".
[[nodiscard]] bool IsHelpOrVersionWord(std::string_view word);

// Runs the start-up work for `args` (the arguments after the program name)
// and returns its finisher, which the caller runs once the command has
// ended: it waits at most 2 s for the update notice's check, then at most
// 2 s for telemetry still in flight. Nothing is done for help and version words, nor when any argument
// asks for help. Notices go to `err` (the update notice of the default run
// to its buffer). Not thread-safe: the main thread calls
// it once.
[[nodiscard]] std::function<void()> Startup(const std::vector<std::string>& args, std::ostream& err);

// Appends the program's own bin folder (in its data folder) to this
// process's search path when it exists and is not on it yet, so that
// companions installed there are found by child processes too.
void CompanionsOnPath();

// The buffered update notice for the default run. Thread-safe.
void AddNotice(std::string_view text);
[[nodiscard]] std::string TakeNotice();
void FlushNotice(std::ostream& out);

// A duration drawn uniformly from [3d/4, 3d/4 + d/2] (whole nanoseconds);
// 0 for 0. Thread-safe.
[[nodiscard]] std::chrono::nanoseconds Jitter(std::chrono::nanoseconds d);

}  // namespace zelk::cmd
