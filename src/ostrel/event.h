// One telemetry beacon and the JSON it is posted as.
//
// Thread-safety: plain values and pure functions.
#pragma once

#include <cstdint>
#include <string>

namespace zelk::ostrel {

// A checkpoint names an event: "top" (the first event of a sampled
// session), "enter" (a command starts), "error" (a failure was reported).
struct Event {
  std::int64_t weight = 0;  // the session's sampling weight
  std::string id;           // the session id
  std::string referer;      // "https://" + application id + "/"
  std::string checkpoint;
  std::int64_t t = 0;  // whole milliseconds since the client was configured
  std::string source;  // left out when empty
  std::string target;  // left out when empty
};

// {"weight":..,"id":..,"referer":..,"checkpoint":..,"t":..[,"source":..][,"target":..]}
[[nodiscard]] std::string EncodeEvent(const Event& event);

// "https://" + appID + "/".
[[nodiscard]] std::string BuildReferer(const std::string& appID);

}  // namespace zelk::ostrel
