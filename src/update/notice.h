// The update notice: at the start of a command it prints one line when the
// last check found a newer release, and at most once a day it asks the
// release host again in the background, the command's end waiting at most a
// little for that answer. What a check found is shown at the next start.
//
//   auto n = update::NewNotifier(version, manager, [&err](const std::string& l) { err << l; });
//   auto finish = n ? n->Start() : [] {};
//   ... the command ...
//   finish();
//
// Never fails: state file problems are ignored, and a failed check changes
// nothing but the time of the last check. Every time is read on the
// notifier's clock: the day of a check on its Wall(), the waits on its Now().
//
// Thread-safety: Start runs on the start-up path (a thread outside the
// loop); its background task runs on the loop and writes the state file
// from the worker pool.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/result.h"
#include "loop/clock.h"
#include "update/checker.h"
#include "update/manager.h"

namespace zelk::update {

// The state file: when a check last started or succeeded, and the latest
// release version it saw.
struct CheckState {
  // Zero: never. Start counts a time after its `now`, or one too early for
  // its age to be counted, as due.
  loop::WallTime checkedAt;
  std::string latestVersion;
};

// The user's cache folder + "zelk/update-check-wendle.json".
base::Result<std::string> DefaultStatePath();

// The state at `path`; zero and empty when it is missing, unreadable or does
// not decode.
CheckState ReadState(const std::string& path);
// Writes the state through a temporary file and a rename; the folder is made
// (0755) when missing. Failures are ignored.
void WriteState(const std::string& path, const CheckState& state);

struct Notifier {
  Checker checker;
  std::string statePath;
  std::function<void(const std::string&)> out;  // none: no notice is printed
  std::string version;
  Manager manager = Manager::kSelf;
  std::shared_ptr<loop::Clock> clock;  // null: the real clocks
  std::chrono::nanoseconds checkInterval = std::chrono::hours(24);
  std::chrono::nanoseconds refreshWait = std::chrono::seconds(2);
  std::chrono::nanoseconds refreshTimeout = std::chrono::seconds(10);

  // Prints the notice when due, starts the background check when due, and
  // returns the finisher: it waits until that check has ended or
  // refreshWait has passed.
  std::function<void()> Start() const;
};

// A notifier for a release version of a copy that manages itself (or was
// built from source), unless ZELK_NO_UPDATE_CHECK is set and not empty or
// the cache folder is unknown; none otherwise.
std::optional<Notifier> NewNotifier(const std::string& version, Manager manager,
                                    std::function<void(const std::string&)> out);

}  // namespace zelk::update
