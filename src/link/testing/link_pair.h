// A node-role link and a page-role link connected to each other, for
// end-to-end tests and benchmarks that need the page's side without a
// browser, over the in-memory pair. Users of these link none of the WebRTC
// stack.
#pragma once

#include <chrono>
#include <memory>

#include "base/result.h"
#include "link/link.h"
#include "testkit/wait.h"

namespace zelk::link::testing {

struct LinkPair {
  std::shared_ptr<Link> node;
  std::shared_ptr<Link> page;
  // Keeps the transport (the WebRTC stack's threads and connections) alive;
  // released after both links.
  std::shared_ptr<void> transport;

  LinkPair() = default;
  LinkPair(LinkPair&&) = default;
  LinkPair& operator=(LinkPair&&) = default;
  // Closes both links, then the transport.
  ~LinkPair();
};

// Both links are ready (HELLOs exchanged) when this returns. A side that
// sets no HelloTimeout of its own waits as long as `timeout` for the other's
// HELLO: on a loaded machine the links' own 10 s can run out. The pair over
// the WebRTC stack is in link/testing/rtc_link_pair.h.
base::Result<LinkPair> NewMemoryLinkPair(Options node, Options page,
                                         std::chrono::milliseconds timeout = testkit::kWait);

// Waits until both links of `pair` have the peer's HELLO; for the makers of
// pairs over other transports.
base::Result<LinkPair> WaitReady(LinkPair pair, std::chrono::milliseconds timeout);

}  // namespace zelk::link::testing
