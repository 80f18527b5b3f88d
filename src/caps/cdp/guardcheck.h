// The probe a browser endpoint must pass before the browser registry adds
// it: the guard needs a browser-level session to watch every tab, so a
// browser that has none cannot be guarded.
//
// Thread-safety: CheckGuard may run from any number of tasks at once; each
// probe has a connection of its own.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "loop/task.h"

namespace zelk::caps::cdp {

inline constexpr std::string_view kNoBrowserSession =
    "it has no browser session, so zelk can't watch its tabs or keep wendle's origin out of them";

// Nothing, or kNoBrowserSession when the endpoint answers
// "Target.attachToBrowserTarget" with "method not found" within 2 s. Every
// other outcome passes (an endpoint that cannot be reached was probed by the
// registry already); websocket-only endpoints pass without a probe.
loop::Task<base::Error> CheckGuard(base::Context ctx, std::string endpoint);

}  // namespace zelk::caps::cdp
