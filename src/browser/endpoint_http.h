// The HTTP transport and TCP check that discovery uses by default, run on
// the event loop. The transport is the DevTools client's endpoint client (no
// proxy, no content encoding, redirects returned as they are); the TCP check
// connects and closes at once. Both are bounded by the time limit and the
// caller's context. Names other than IP literals are resolved on the worker
// pool.
//
// Thread-safety: the returned functions may be called from any loop task at
// the same time; each call is independent.
#pragma once

#include <chrono>

#include "browser/options.h"

namespace zelk::browser {

// The endpoint transport; each request is bounded by `timeout`. A body
// longer than the asked limit fails the request.
[[nodiscard]] HTTPTransport EndpointTransport(std::chrono::nanoseconds timeout);

// A dialer that connects within `timeout` of `clock` (null: the steady
// clock) and closes at once.
[[nodiscard]] TCPDialer PlainDialer(std::chrono::nanoseconds timeout, std::shared_ptr<loop::Clock> clock = nullptr);

}  // namespace zelk::browser
