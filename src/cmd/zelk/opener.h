// Opening a URL in the user's default browser: ZELK_OPEN_COMMAND when set
// (one program name or path, given the URL as its only argument, never
// split into words or run through a shell), else xdg-open. Every local user
// reads the command lines of the opener and of the browser it starts: a URL
// that carries a secret goes by way of a PairingPage (pairing_page.h).
//
// Thread-safety: safe from any thread; blocks up to kOpenWait, so it is not
// called on a loop thread.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "base/error.h"
#include "loop/clock.h"

namespace zelk::cmd {

// How long the opener is given to report a failure; one still running then
// counts as a success and is left to run.
inline constexpr std::chrono::seconds kOpenWait{10};

// Starts the opener with the URL, its standard streams on /dev/null, in a
// session of its own (so that an interrupt meant for zelk never reaches the
// browser it starts), and waits for it up to `wait`. An error names a
// program that cannot be found or started, or the exit status of one that
// failed ("exit status 1").
// The wait is timed on `clock` (null: the steady clock).
base::Error OpenBrowser(const std::string& url, std::chrono::milliseconds wait = kOpenWait,
                        const std::shared_ptr<loop::Clock>& clock = nullptr);

}  // namespace zelk::cmd
