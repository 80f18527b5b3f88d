// The event lines wendle writes on prompt and watch streams: one JSON object
// per line, its kind in "t".
//
// Thread-safety: plain values and pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace zelk::agent {

struct Event {
  std::string T;          // "t": the kind; never empty in a parsed event
  std::string ID;         // "id": deltas of one message or thinking block share it
  std::string Text;       // "text": of "user" and "notice" events
  std::string Delta;      // "delta": the next piece of "text" or "thinking"
  std::string Delivered;  // "delivered": the id of a delivered prompt
  std::string Call;       // "call": tool call id of "tool" and "tool-result"
  std::string Name;       // "name": tool name
  std::string Summary;    // "summary": tool or result summary
  std::optional<bool> OK;  // "ok": result outcome; absent counts as success
  std::string State;      // "state": run state of "run" events
  std::string Reason;     // "reason": why a run or the stream ended
  std::string Message;    // "message": error or end message
  std::string Detail;     // "detail": error detail
  bool Busy = false;      // "busy": of "busy" events
  std::string Line;       // the raw line the event was read from

  friend bool operator==(const Event&, const Event&) = default;
};

// Decodes one line: nullopt for a line that is empty, is not a JSON object
// with members of the types above, or has no "t". The line is kept in Line.
std::optional<Event> ParseEvent(std::string_view line);

// The event as one JSON line without its line end, keys left out when empty
// (for tests and for programs that pass events on).
std::string EncodeEvent(const Event& ev);

}  // namespace zelk::agent
