// The package's own pieces of the hub protocol: the request bodies (keys in
// ascending byte order, a candidate's in its record's order), the pause
// the hub may ask for, and the errors of attach results and successors.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "signal/message.h"
#include "signal/tray/redact.h"
#include "signal/tray/reply.h"

namespace zelk::signal::tray {

std::string AttachBody(std::string_view controllerID, std::string_view runtime);
std::string PollBody(std::string_view bootstrapID, std::string_view controllerID, std::int64_t cursor);
std::string RetryBody(std::string_view bootstrapID, std::string_view controllerID, std::string_view runtime);
std::string AnswerBody(std::string_view sdp, std::string_view bootstrapID, std::string_view controllerID);
std::string CandidateBody(std::string_view bootstrapID, const signal::Candidate& c, std::string_view controllerID);

// A pause the hub asked for: 1 s when absent, else its milliseconds within
// 50 ms to 30 s.
std::chrono::nanoseconds ClampWait(std::optional<std::int64_t> retryAfterMs);

// An attach result's failure: its code (BAD_RESPONSE when empty) and its
// redacted error ("attach failed" when empty).
base::Error AttachError(const AttachResult& result, const Redactor& red);

// Why a successor cannot be followed: missing, or not a join URL.
base::Error CheckSuccessor(std::string_view successor);

}  // namespace zelk::signal::tray
