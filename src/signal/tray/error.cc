#include "signal/tray/error.h"

#include <fmt/format.h>

#include "base/text.h"

namespace zelk::signal::tray {

// The hub's texts are cut short: a hub can send a megabyte of message or
// code, and the error shows on every line and event that reports it.
HubError::HubError(std::string code, std::string message)
    : base::ErrorDetail(fmt::format("tray hub: {} ({})", base::CutText(message), base::CutText(code))),
      code_(base::CutText(code)),
      message_(base::CutText(message)) {}

base::Error NewHubError(std::string_view code, std::string message) {
  return base::Error(std::make_shared<HubError>(std::string(code), std::move(message)));
}

std::string ErrorCode(const base::Error& err) {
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
  for (const auto& [c, m] : kFatal) {
    if (c == code) return m;
  }
  return std::nullopt;
}

}  // namespace zelk::signal::tray
