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
  std::string T;           // "t": the kind; never empty in a parsed event
  std::string ID;          // "id": deltas of one message or thinking block share it
  std::string Text;        // "text": of "user" and "notice" events
  std::string Delta;       // "delta": the next piece of "text" or "thinking"
  std::string Delivered;   // "delivered": the id of a delivered prompt
  std::string Call;        // "call": tool call id of "tool" and "tool-result"
  std::string Name;        // "name": tool name
  std::string Summary;     // "summary": tool or result summary
  std::optional<bool> OK;  // "ok": result outcome; absent counts as success
  std::string State;       // "state": run state of "run" events
  std::string Reason;      // "reason": why a run or the stream ended
  std::string Message;     // "message": error or end message
  std::string Detail;      // "detail": error detail
  bool Busy = false;       // "busy": of "busy" events
  // The line the event was read from, as TerminalSafeJSON gives it back.
  std::string Line;

  friend bool operator==(const Event&, const Event&) = default;
};

// Decodes one line: nullopt for a line that is empty, is not a JSON object
// with members of the types above, or has no "t". The line is kept in Line.
std::optional<Event> ParseEvent(std::string_view line);

// `json`, a valid JSON text, written so that printing it can never control
// a terminal, with the same meaning: inside strings the C1 controls
// (U+0080 to U+009F), DEL, U+2028 and U+2029 and the bidi embeddings,
// overrides and isolates (U+202A to U+202E, U+2066 to U+2069) become \u
// escapes and bytes that are not UTF-8 become \ufffd (as decoders read
// them); between
// tokens tabs and carriage returns become blanks. Programs that read
// `--json` output get the values wendle sent; a terminal it reaches gets no
// control from wendle.
std::string TerminalSafeJSON(std::string_view json);

// The event as one JSON line without its line end, keys left out when empty
// (for tests and for programs that pass events on).
std::string EncodeEvent(const Event& ev);

}  // namespace zelk::agent
