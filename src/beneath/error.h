// Refusals with a POSIX-style code: an error whose text is "CODE: message".
// What the walk beneath a held folder refuses with; the shared folders send
// these to the page as they are (caps/fs/errno.h), and the SFTP server turns
// the code back into a system error number.
//
// Thread-safety: immutable values.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace zelk::beneath {

// The detail of a coded refusal. Its text is "CODE: message".
class Error : public base::ErrorDetail {
 public:
  Error(std::string code, std::string message);
  const std::string& Code() const { return code_; }
  const std::string& Message() const { return message_; }

 private:
  std::string code_;
  std::string message_;
};

// A refusal with the given code and message.
[[nodiscard]] base::Error Fail(std::string_view code, std::string_view message);

}  // namespace zelk::beneath
