// One served `cdp` stream: the page's stream, the browser's DevTools
// websocket and the guard between them.
//
// Thread-safety: Kill may be called from any thread or task; ServeRelay runs
// on the stream's own task.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "browser/options.h"
#include "caps/cdp/guard.h"
#include "link/stream.h"
#include "loop/task.h"
#include "protect/origins.h"

namespace zelk::caps::cdp {

class Relay;

// What the registry gives a relay for the browser the page named.
struct RelaySetup {
  std::string id;              // the registry id
  browser::Endpoint endpoint;  // what the registry's probe read
  protect::Origins origins;    // given to the relay's guard
  LogFunc logf;                // never empty
  // Files the relay on its registry entry; false once the entry was removed.
  std::function<bool(const std::shared_ptr<Relay>&)> track;
  std::function<void(const std::shared_ptr<Relay>&)> untrack;
};

class Relay : public std::enable_shared_from_this<Relay> {
 public:
  // Ends the relay once (the first reason wins): resets the page stream with
  // `reason` and closes the browser websocket at once.
  void Kill(std::string_view reason);
};

// Serves one `cdp` stream whose OPEN named `setup.id`. Never fails: every
// failure ends the stream with a reset.
loop::Task<void> ServeRelay(RelaySetup setup, base::Context ctx, std::shared_ptr<link::Stream> stream);

}  // namespace zelk::caps::cdp
