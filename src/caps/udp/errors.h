// How a udp socket's failures read to the page.
//
// Thread-safe (pure functions).
#ifndef ZELK_CAPS_UDP_ERRORS_H_
#define ZELK_CAPS_UDP_ERRORS_H_

#include <string>

#include "base/error.h"

namespace zelk::caps::udp {

// The code of a failed send: "EMSGSIZE" for a datagram too long for the
// path, else the tcp capability's code for the error.
std::string SendErrno(const base::Error& err);

// The system's message for the error number the error wraps ("message too
// long"), or the error's own text when it wraps none.
std::string SyscallText(const base::Error& err);

// Whether a receive error only reports the failure of an earlier send
// (EMSGSIZE, ECONNREFUSED, a reset, an unreachable network or host), which
// leaves the socket usable.
bool Transient(const base::Error& err);

}  // namespace zelk::caps::udp

#endif  // ZELK_CAPS_UDP_ERRORS_H_
