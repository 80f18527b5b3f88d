// The dashboard's record: the terminal UI's picture of a running default
// run, fed only by run events and notice lines. Drawing lives with the
// model's views; this is the state and how each event changes it.
//
//   dashboard d = dashboard::fresh(now, notice);
//   d.Apply(event, now);            // every run event, in every mode
//   d.Note(now, kGood, "linked");   // a line of the recent log
//
// Thread-safety: a plain value, changed only inside the UI's update step.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "flow/event.h"

namespace zelk::tui {

using Time = std::chrono::system_clock::time_point;

// Log levels: the style a recent-log text is drawn in.
inline constexpr int kPlain = 0;
inline constexpr int kGood = 1;
inline constexpr int kWarn = 2;
inline constexpr int kBad = 3;

struct DashBrowser {
  std::string id, name, version, role, cdp;
  bool launched = false;
  bool gone = false;
  bool unlisted = false;
};

struct StreamCount {
  std::int64_t open = 0, total = 0, dropped = 0;
};

struct LogLine {
  std::string at;  // local time, "15:04:05"
  std::string text;
  int level = kPlain;
};

struct dashboard {
  // The recent log keeps this many lines, the newest.
  static constexpr std::size_t kRecent = 6;

  std::vector<DashBrowser> browsers;
  std::string tab;
  std::string kernel;
  std::string compute;
  std::string state = "starting";
  Time since{};
  std::string peer;
  bool everUp = false;
  std::vector<std::string> caps;
  std::string policy;
  std::map<std::string, StreamCount> streams;
  std::vector<std::string> order;
  std::vector<LogLine> recent;
  std::string kernOff;
  std::string notice;
  bool pair = false;
  std::string pairURL;

  // A new record in state "starting" since `now`.
  static dashboard fresh(Time now, std::string notice);

  // Applies one run event that the UI received at `at`.
  void apply(const flow::Event& e, Time at);
  // Appends a recent-log line, keeping the last kRecent.
  void note(Time at, int level, std::string text);
  // Changes the state and stamps `since`, only when it differs.
  void setState(const std::string& s, Time at);

 private:
  DashBrowser& find(const std::string& id);
  StreamCount& count(const std::string& kind);
};

// "59s", "1m01s", "1h02m05s": whole seconds, cut towards zero.
[[nodiscard]] std::string Uptime(std::chrono::nanoseconds d);

// "09:05:07": the local wall-clock time.
[[nodiscard]] std::string ClockText(Time t);

}  // namespace zelk::tui
