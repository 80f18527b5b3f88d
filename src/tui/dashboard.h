// The dashboard's record: what the run reports, as the dashboard shows it.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>

namespace zelk::tui {

struct EventMsg;

struct dashboard {
  std::string state = "starting";
  std::chrono::system_clock::time_point since{};
  std::map<std::string, std::int64_t> streams;  // open streams per kind
  std::string notice;
  bool pair = false;  // the pairing view shows

  // Takes one run event seen at `now`.
  void apply(const EventMsg& ev, std::chrono::system_clock::time_point now);
};

}  // namespace zelk::tui
