// The hub's reply record: every reply body is read into it. Keys are
// matched exactly or else ignoring letter case, unknown keys are ignored
// and a null leaves a field empty; a body that is not JSON, or that holds a
// value of the wrong kind for one of these keys (a fraction where a whole
// number belongs, an sdpMLineIndex outside 0-65535), is refused whole.
//
// Thread-safety: plain values; the function is reentrant.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "signal/message.h"

namespace zelk::signal::tray {

struct SessionDescription {
  std::string type;  // not looked at on an offer
  std::string sdp;
};

struct BootstrapFailure {
  std::string code;
  std::string message;
  bool retryable = false;
  std::optional<std::int64_t> retryAfterMs;
};

struct BootstrapStatus {
  std::string bootstrapId;
  std::int64_t attempt = 0;
  std::string state;  // "failed" ends the bootstrap
  std::int64_t cursor = 0;
  std::int64_t retriesRemaining = 0;
  std::optional<std::int64_t> retryAfterMs;
  std::optional<BootstrapFailure> failure;
};

struct BootstrapEvent {
  std::int64_t sequence = 0;
  std::string type;  // "bootstrap.offer", "bootstrap.ice_candidate", "bootstrap.failed"
  std::optional<SessionDescription> offer;
  std::optional<signal::Candidate> candidate;
  std::optional<BootstrapFailure> failure;
};

struct AttachResult {
  std::string action;  // "wait", "signal" or "fail"
  std::string code;
  std::optional<std::int64_t> retryAfterMs;
  std::string error;
  std::optional<BootstrapStatus> bootstrap;
  std::string joinUrl;
};

struct HubResponse {
  std::string role;
  std::string code;
  std::string error;
  std::optional<AttachResult> result;
  std::optional<BootstrapStatus> bootstrap;
  std::vector<BootstrapEvent> events;
  std::vector<signal::ICEServer> iceServers;
  // Not read from JSON: the replacement join URL, and whether the reply
  // announced a move of the tray.
  std::string successor;
  bool superseded = false;
};

// Reads a reply body; an error when the body does not decode.
base::Result<HubResponse> DecodeReply(std::string_view body);

}  // namespace zelk::signal::tray
