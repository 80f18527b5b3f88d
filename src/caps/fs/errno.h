// Folder errors: a POSIX-style code and a message, written "CODE: message",
// which is how every folder failure reaches the page (as a stream's reset
// reason).
//
// The program's own refusals carry their own texts ("EBUSY: the folder
// root cannot be moved or removed"); a system error number keeps its name
// and gets the generic text of its code ("EBUSY: resource busy or locked"),
// or the system's own message in lower case for codes without one. The
// system's "permission denied" reads "EPERM: operation not permitted", so
// that EACCES stays the program's own refusal of a path.
//
// Thread-safety: pure functions over immutable tables.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "beneath/error.h"

namespace zelk::caps::fs {

// A folder error's detail, "CODE: message", is the coded refusal of
// beneath/error.h, which the walk beneath a folder fails with too.
using Error = beneath::Error;

// A folder error with the given code and message.
using beneath::Fail;
// A folder error with the code's standard message: its own text ("EBADF":
// "bad file handle"), else its generic text, else "input/output error".
[[nodiscard]] base::Error Fail(std::string_view code);

// The error's code and message, the first that applies: a folder error
// anywhere in the chain; ErrFileClosed (EBADF "bad file handle"); a full
// worker pool (EAGAIN, a passing shortage); a system error number in the
// chain (its name and generic text); anything else "EIO" "input/output
// error".
struct Code {
  std::string code;
  std::string message;
};
[[nodiscard]] Code Errno(const base::Error& err);

// "CODE: message" of Errno(err).
[[nodiscard]] std::string Reason(const base::Error& err);

// Whether `code` has the shape of a code ("^E[A-Z0-9]+$").
[[nodiscard]] bool IsCode(std::string_view code);

// The code of a system error number ("ENOENT"; EACCES reads "EPERM" and
// the shared number of EOPNOTSUPP "ENOTSUP"), or "" when it has none.
[[nodiscard]] std::string_view ErrnoName(int number);

// The generic text of a code ("no such file or directory"), or "".
[[nodiscard]] std::string_view GenericText(std::string_view code);

// Using a file after it was closed.
extern const base::Error ErrFileClosed;  // "file already closed"

}  // namespace zelk::caps::fs
