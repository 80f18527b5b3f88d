// The program's DevTools client as the DevTools operations that DevTools
// signaling uses.
//
// Thread-safety: as devtools::Client: any number of tasks and threads at once.
#pragma once

#include <memory>

#include "devtools/client.h"
#include "signal/devtools.h"

namespace zelk::signal {

// `client` seen through DevTools; the caller keeps owning (and closes) the
// connection. Browser error replies are devtools::Error values.
std::shared_ptr<DevTools> DevToolsOf(std::shared_ptr<devtools::Client> client);

}  // namespace zelk::signal
