/*
 * Builds HubError values and reads them back. The two NewHubError overloads differ only in whether
 * secrets are hidden before the texts are cut. ErrorCode finds the code in an error chain, and
 * FatalMessage maps the codes that retrying cannot mend to messages for the user.
 */
#include "signal/tray/error.h"

#include <fmt/format.h>

#include "base/text.h"

namespace zelk::signal::tray {

// The hub's texts are cut short: a hub can send a megabyte of message or
// code, and the error shows on every line and event that reports it.
HubError::HubError(std::string_view code, std::string_view message, const base::Redaction& redact)
    : base::ErrorDetail(fmt::format("tray hub: {} ({})", base::CutText(message, redact), base::CutText(code, redact))),
      code_(base::CutText(code, redact)),
      message_(base::CutText(message, redact)) {}

// Uses the default Redaction: these texts come from this package and hold no secret.
base::Error NewHubError(std::string_view code, std::string_view message) {
  return base::Error(std::make_shared<HubError>(code, message));
}

base::Error NewHubError(std::string_view code, std::string_view message, const Redactor& red) {
  // red.ForCut() is applied before the 256-byte cut, so a secret is never left half-cut and partly
  // visible.
  return base::Error(std::make_shared<HubError>(code, message, red.ForCut()));
}

std::string ErrorCode(const base::Error& err) {
  // base::As looks through err's chain, so a HubError wrapped by other errors still yields its
  // code.
  if (const auto* e = base::As<HubError>(err)) return e->code();
  return {};
}

std::optional<std::string_view> FatalMessage(std::string_view code) {
  static constexpr std::pair<std::string_view, std::string_view> kFatal[] = {
      {"INVALID_JOIN_CAPABILITY", "the join URL is not valid; get a new one from wendle"},
      {"TRAY_EXPIRED", "wendle's tray has expired; get a new join URL from wendle"},
      {kSupersededMissingJoinURL, "wendle's tray moved without saying where; get a new join URL from wendle"},
      {"UNSUPPORTED_RUNTIME", "wendle does not support this zelk version; update zelk or wendle"},
      {"UNTRUSTED", "wendle does not trust this device; link it again from wendle"},
      {"NO_FINGERPRINT",
       "internal error: wendle found no SHA-256 fingerprint in this device's answer; please report this"},
  };
  // The table is scanned in order and matched exactly. Any code not listed, including hub codes
  // unknown here, gives nullopt.
  for (const auto& [c, m] : kFatal) {
    if (c == code) return m;
  }
  return std::nullopt;
}

}  // namespace zelk::signal::tray
