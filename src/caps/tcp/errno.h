// The reset code a failed connect or network error ends a stream with.
//
// Thread-safe (a pure function).
#ifndef ZELK_CAPS_TCP_ERRNO_H_
#define ZELK_CAPS_TCP_ERRNO_H_

#include <string_view>

#include "base/error.h"

namespace zelk::caps::tcp {

// One of "EACCES", "ENOTFOUND", "ETIMEDOUT", "ECONNREFUSED", "ENETUNREACH",
// "EHOSTUNREACH", "ECONNRESET", judged through the whole wrap chain: a
// policy denial first, then name-resolution failures, passed deadlines,
// system error numbers, permission errors; anything else is
// "ECONNREFUSED".
std::string_view Errno(const base::Error& err);

}  // namespace zelk::caps::tcp

#endif  // ZELK_CAPS_TCP_ERRNO_H_
