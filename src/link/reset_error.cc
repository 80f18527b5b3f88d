/*
 * Builds stream-reset errors: ResetError keeps a code, an optional message and which side reset,
 * with its full text fixed at construction. ParseReset rebuilds such an error from a wire reason,
 * so "EOPNOTSUPP: ssh" gives code "EOPNOTSUPP" and message "ssh".
 */
#include "link/reset_error.h"

#include <memory>

namespace zelk::link {

namespace {
std::string_view trim(std::string_view s) {
  const char* blanks = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(blanks);
  // Empty or all-blank input gives an empty view, so a blank reason yields an empty code.
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(blanks);
  // Inclusive end: for " ab ", b is 1 and e is 2, giving substr(1, 2), which is "ab".
  return s.substr(b, e - b + 1);
}

std::string resetText(const std::string& code, const std::string& message, bool remote) {
  std::string t = remote ? "stream reset (remote): " : "stream reset (local): ";
  t += code;
  // With no message the text ends at the code, the same way Reason() omits ": ".
  if (!message.empty()) t += ": " + message;
  return t;
}
}  // namespace

ResetError::ResetError(std::string code, std::string message, bool remote)
    : base::ErrorDetail(resetText(code, message, remote)),
      code_(std::move(code)),
      message_(std::move(message)),
      remote_(remote) {}

std::string ResetError::Reason() const { return message_.empty() ? code_ : code_ + ": " + message_; }

base::Error NewResetError(std::string code, std::string message, bool remote) {
  return base::Error(std::make_shared<const ResetError>(std::move(code), std::move(message), remote));
}

base::Error ParseReset(std::string_view reason, bool remote) {
  size_t colon = reason.find(':');
  if (colon == std::string_view::npos) return NewResetError(std::string(trim(reason)), "", remote);
  // Only the first colon splits, so "EIO: a: b" gives code "EIO" and message "a: b".
  return NewResetError(std::string(trim(reason.substr(0, colon))), std::string(trim(reason.substr(colon + 1))), remote);
}

}  // namespace zelk::link
