/*
 * Builds the JSON bodies of the hub requests with ObjectWriter. Keys are added in ascending byte
 * order, which the header gives as the bodies' form, so a new key belongs in its sorted place.
 * Only the nested candidate object follows the record's own order.
 */
#include "signal/tray/wire.h"

#include "json/writer.h"

namespace zelk::signal::tray {

// The attach body carries no "action"; every other body has one.
std::string AttachBody(std::string_view controllerID, std::string_view runtime) {
  return json::ObjectWriter().Field("controllerId", controllerID).Field("runtime", runtime).Text();
}

std::string PollBody(std::string_view bootstrapID, std::string_view controllerID, std::int64_t cursor) {
  return json::ObjectWriter()
      .Field("action", "poll")
      .Field("bootstrapId", bootstrapID)
      .Field("controllerId", controllerID)
      .Field("cursor", cursor)
      .Text();
}

std::string RetryBody(std::string_view bootstrapID, std::string_view controllerID, std::string_view runtime) {
  return json::ObjectWriter()
      .Field("action", "retry")
      .Field("bootstrapId", bootstrapID)
      .Field("controllerId", controllerID)
      .Field("runtime", runtime)
      .Text();
}

// The SDP is nested as {"sdp": …, "type": "answer"} under "answer".
std::string AnswerBody(std::string_view sdp, std::string_view bootstrapID, std::string_view controllerID) {
  json::ObjectWriter answer;
  answer.Field("sdp", sdp).Field("type", "answer");
  return json::ObjectWriter()
      .Field("action", "answer")
      .Field("answer", answer)
      .Field("bootstrapId", bootstrapID)
      .Field("controllerId", controllerID)
      .Text();
}

// Optional candidate members are written only when set, and the line index is widened to int64 for
// the writer.
std::string CandidateBody(std::string_view bootstrapID, const signal::Candidate& c, std::string_view controllerID) {
  json::ObjectWriter candidate;
  candidate.Field("candidate", c.candidate);
  if (c.sdpMid) candidate.Field("sdpMid", *c.sdpMid);
  if (c.sdpMLineIndex) candidate.Field("sdpMLineIndex", static_cast<std::int64_t>(*c.sdpMLineIndex));
  if (c.usernameFragment) candidate.Field("usernameFragment", *c.usernameFragment);
  return json::ObjectWriter()
      .Field("action", "ice-candidate")
      .Field("bootstrapId", bootstrapID)
      .Field("candidate", candidate)
      .Field("controllerId", controllerID)
      .Text();
}

}  // namespace zelk::signal::tray
