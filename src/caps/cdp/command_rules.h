// What a command does, rather than where it is sent: the per-method rules,
// the destination rule for commands that load a URL, the page scope of
// page-level domains, and the scan of a command's parameters for anything
// that names a protected origin, storage key, target, session, request or
// asset. Rows of the command table (command_table.h) call these; each gives
// the reason of a refusal, or "" when the command may go on.
//
// Thread-safety: the functions over Rooms run under the guard's lock
// (guard_lock.h); the others read only the command.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "caps/cdp/guard_lock.h"
#include "caps/cdp/guard_types.h"
#include "caps/cdp/rooms.h"

namespace zelk::caps::cdp {

// Commands that could reach past the guard whatever their session: the
// DevTools front end, raw target messages, tracing, unpacked extensions,
// snapshots, javascript: navigations, protected targets' info, browser-wide
// interception, loads through the browser, and reads of tainted resources,
// streams and replays.
[[nodiscard]] std::string MethodRule(Rooms& rooms, const Command& c) ZELK_REQUIRES(kGuardLock);
// A command that loads a URL may not load a protected or unparseable one,
// nor continue a request to a URL known to redirect into one.
[[nodiscard]] std::string DestinationRule(Rooms& rooms, const Command& c) ZELK_REQUIRES(kGuardLock);
// The refusal for loading any of `urls`, or "".
[[nodiscard]] std::string DestinationReason(const GuardCore& core, const std::vector<std::string>& urls)
    ZELK_REQUIRES(kGuardLock);
// The parameters, but for the keys in `leftOut` and the payloads the page
// writes itself, may name nothing protected.
[[nodiscard]] std::string ScanParams(Rooms& rooms, const Command& c, const std::set<std::string>& leftOut)
    ZELK_REQUIRES(kGuardLock);
// Page-scoped domains need a page's session.
[[nodiscard]] std::string ScopeRule(Rooms& rooms, const Command& c) ZELK_REQUIRES(kGuardLock);

// The parameters that hold the URL a command loads (none for most methods).
[[nodiscard]] std::vector<std::string_view> DestinationParams(std::string_view method);
// The refusal of a command that makes the browser read or write a file on
// this computer that the page names; "" for any other command.
[[nodiscard]] std::string LocalFileReason(const Command& c);
// The refusal of a command holding an id the guard judges that is not
// written as a plain integer; "" when there is none.
[[nodiscard]] std::string NumberSpellingReason(const Command& c);

}  // namespace zelk::caps::cdp
