// One DevTools call over a websocket connection of its own, for closing a
// browser: the handshake, one masked text frame out, one frame back. It is
// apart from the DevTools client on purpose: closing must work whatever
// state that client's connection is in.
//
// Thread-safety: pure functions, and a call that shares nothing.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "loop/clock.h"
#include "loop/task.h"
#include "url/url.h"

namespace zelk::browser {

// The largest reply frame read.
inline constexpr std::uint64_t kMaxWSFrame = 1024 * 1024;

// Sends {"id":1,"method":<method>} to the browser websocket URL (ws or wss)
// and reads one frame, all within `limit` of `clock` (null: the steady
// clock). The call succeeds when a frame arrives, whatever it holds, and
// when the connection ends first (a closing browser may drop it before
// answering). Fails with "unsupported websocket
// scheme \"x\"", "websocket handshake: 404 Not Found", "websocket frame too
// large" or the connection's error.
[[nodiscard]] loop::Task<base::Error> cdpBrowserCall(base::Context ctx, std::string wsURL, std::string method,
                                                     std::chrono::nanoseconds limit,
                                                     std::shared_ptr<loop::Clock> clock = nullptr);

// The handshake request for the URL with the given Sec-WebSocket-Key.
[[nodiscard]] std::string wsHandshakeRequest(const url::Url& u, std::string_view key);
// A final, masked frame.
[[nodiscard]] std::string encodeWSFrame(int opcode, std::string_view payload, const std::array<unsigned char, 4>& mask);
// The payload length of a frame from its header (2, 4 or 10 bytes; a mask
// key after them is ignored); "websocket frame too large" above kMaxWSFrame.
[[nodiscard]] base::Result<std::uint64_t> wsFrameLength(std::string_view header);

}  // namespace zelk::browser
