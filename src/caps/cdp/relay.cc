#include "caps/cdp/relay.h"

namespace zelk::caps::cdp {

void Relay::Kill(std::string_view reason) { (void)reason; }

loop::Task<void> ServeRelay(RelaySetup setup, base::Context ctx, std::shared_ptr<link::Stream> stream) {
  (void)setup;
  (void)ctx;
  (void)stream->Reset("ECONNREFUSED: the DevTools relay is not available");
  co_return;
}

}  // namespace zelk::caps::cdp
