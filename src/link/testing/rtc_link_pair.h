// A node-role link and a page-role link over the real WebRTC stack on
// loopback within one process, each with certificates of its own: kept apart
// from the in-memory pair so that tests of a link alone link none of the
// stack.
#pragma once

#include <chrono>

#include "base/result.h"
#include "link/link.h"
#include "link/testing/link_pair.h"

namespace zelk::link::testing {

// Both links are ready (HELLOs exchanged) when this returns.
base::Result<LinkPair> NewRTCLinkPair(Options node, Options page,
                                      std::chrono::milliseconds timeout = std::chrono::seconds(20));

}  // namespace zelk::link::testing
