// Folder errors: a POSIX-style code and a message, written "CODE: message".
// Every failure of a folder request reaches the page as that text in the
// stream's reset.
//
// Thread-safe (pure functions over tables built at start-up).
#ifndef ZELK_CAPS_FS_ERRNO_H_
#define ZELK_CAPS_FS_ERRNO_H_

#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace zelk::caps::fs {

// The detail of a folder error.
class Error : public base::ErrorDetail {
 public:
  Error(std::string code, std::string message)
      : base::ErrorDetail(code + ": " + message), code_(std::move(code)), message_(std::move(message)) {}
  const std::string& Code() const { return code_; }
  const std::string& Message() const { return message_; }

 private:
  std::string code_;
  std::string message_;
};

// A folder error of `code` with `message`.
base::Error Fail(std::string_view code, std::string_view message);
// A folder error of `code` with its standard text: the program's own text
// for the code, else the generic one, else "input/output error".
base::Error Fail(std::string_view code);

struct Code {
  std::string code;
  std::string message;
};

// The code and message a failure reaches the page with: a folder error as
// it is; a system error number by its code and generic text; anything else
// "EIO" with "input/output error".
Code Errno(const base::Error& err);
// "CODE: message" of Errno.
std::string Reason(const base::Error& err);

// Whether `code` has the shape of a code ("^E[A-Z0-9]+$").
bool IsCode(std::string_view code);

}  // namespace zelk::caps::fs

#endif  // ZELK_CAPS_FS_ERRNO_H_
