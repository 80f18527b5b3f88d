// Failures reported by or about the tray hub.
//
// A HubError carries an upper-case code and a message, each without the
// secrets the follower knows; callers tell failures apart by the code alone:
//
//   if (tray::ErrorCode(err) == tray::kUnlinked) ...
//   if (auto msg = tray::FatalMessage(tray::ErrorCode(err))) ...  // retrying cannot mend it
//
// Thread-safety: errors are immutable values.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/redact.h"
#include "signal/tray/redact.h"

namespace zelk::signal::tray {

// Codes this package makes; codes from the hub pass through redacted and
// cut to 256 bytes.
inline constexpr std::string_view kNetwork = "NETWORK";
inline constexpr std::string_view kRequestTimeout = "REQUEST_TIMEOUT";
inline constexpr std::string_view kBadResponse = "BAD_RESPONSE";
inline constexpr std::string_view kSuperseded = "TRAY_SUPERSEDED";
inline constexpr std::string_view kSupersededMissingJoinURL = "TRAY_SUPERSEDED_MISSING_JOIN_URL";
inline constexpr std::string_view kSupersededChainExhausted = "TRAY_SUPERSEDED_CHAIN_EXHAUSTED";
inline constexpr std::string_view kOfferTimeout = "OFFER_TIMEOUT";
inline constexpr std::string_view kInvalidAnswer = "INVALID_ANSWER";
inline constexpr std::string_view kState = "STATE";
inline constexpr std::string_view kUnlinked = "UNLINKED";

// Its text is "tray hub: <message> (<code>)". The code and the message are
// kept to their first 256 bytes (base::CutText), `redact` hiding the
// secrets in them before the cut.
class HubError : public base::ErrorDetail {
 public:
  HubError(std::string_view code, std::string_view message, const base::Redaction& redact = {});
  const std::string& code() const { return code_; }
  const std::string& message() const { return message_; }

 private:
  std::string code_;
  std::string message_;
};

// A HubError of this package's own texts, which hold no secret.
base::Error NewHubError(std::string_view code, std::string_view message);
// A HubError of texts from the hub or the transport: every secret `red`
// knows is hidden before they are cut.
base::Error NewHubError(std::string_view code, std::string_view message, const Redactor& red);

// The code of the first HubError in err's chain; "" when there is none.
std::string ErrorCode(const base::Error& err);

// The message shown for a code that retrying cannot mend (the join URL
// is invalid, the tray expired or moved without a successor, the runtime
// is unsupported, the device is untrusted, the answer had no
// fingerprint); none for every other code.
std::optional<std::string_view> FatalMessage(std::string_view code);

// Every request and receive after Session::Close.
inline const base::Error ErrSessionClosed = base::Error::New("tray session closed");
// Follower::Rejoin with a URL of another hub.
inline const base::Error ErrNotOnHub = base::Error::New("join URL is not on the hub origin this node follows");

}  // namespace zelk::signal::tray
