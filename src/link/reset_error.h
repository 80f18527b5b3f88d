// Why a stream ended: an errno-style code, an optional message and whether the
// peer sent the RESET.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace zelk::link {

// Error detail of every stream reset. Its text is
// "stream reset (local|remote): CODE[: message]". Inspect it with
// base::As<ResetError>(err).
class ResetError : public base::ErrorDetail {
 public:
  ResetError(std::string code, std::string message, bool remote);

  const std::string& Code() const { return code_; }
  const std::string& Message() const { return message_; }
  bool Remote() const { return remote_; }
  // The reason as sent on the wire: "CODE" or "CODE: message".
  std::string Reason() const;

 private:
  std::string code_;
  std::string message_;
  bool remote_;
};

// An Error holding a ResetError.
base::Error NewResetError(std::string code, std::string message, bool remote);

// Splits a wire reason at its first ':' into a trimmed code and message; a
// reason without ':' is all code. The result is a local reset.
base::Error ParseReset(std::string_view reason, bool remote = false);

}  // namespace zelk::link
