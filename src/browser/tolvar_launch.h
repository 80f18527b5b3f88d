// Opening the older edition's own Chrome profile ("tolvar" profiles) in
// place: finding the Chrome that already runs on it with a DevTools
// endpoint, choosing the installed browser that suits it, and starting that
// browser on the folder unchanged. Unlike the program's own profiles, a
// tolvar profile is never prepared, cleaned or migrated.
//
// On Linux the folders are those of tolvar.h (XDG state folder); a browser
// holds a profile through its SingletonLock.
//
// Thread-safety: no state is kept; the loop tasks may run at once. The
// blocking helpers read files: not for a loop thread.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "browser/installed.h"
#include "browser/launch.h"
#include "browser/options.h"
#include "browser/tolvar.h"
#include "loop/task.h"

namespace zelk::browser {

// The profile folder does not exist or is not a folder.
extern const base::Error errTolvarMissing;
// A browser holds the profile but none of its DevTools endpoints answers.
extern const base::Error errTolvarUnreachable;

// The endpoint of the Chrome running on the profile; nullopt when no browser
// holds it.
[[nodiscard]] loop::Task<base::Result<std::optional<Endpoint>>> ProbeTolvar(base::Context ctx, std::string dir,
                                                                            Options opts);

// The profile's DevToolsActivePort candidate, then the running browsers on
// the same folder, each address once, all marked as the tolvar profile's.
// Runs the process lister and reads files.
[[nodiscard]] std::vector<candidate> tolvarCandidates(const base::Context& ctx, const Scopes& scopes,
                                                      const std::string& dir, const Options& opts);

// The leading four-part version of the text ("120.0.6099.109"); nullopt
// without one.
[[nodiscard]] std::optional<std::string> leadingVersion(std::string_view text);
// The version of the browser that last used the profile, from "Last
// Version", else "Local State"; nullopt when neither tells.
[[nodiscard]] std::optional<std::string> tolvarLastVersion(const std::string& dir);
// The installed Chrome-family browser for the profile: the one of the
// profile's last version, else Chrome; nullopt when neither is installed.
[[nodiscard]] std::optional<Installed> TolvarBrowser(const std::string& dir, const std::vector<Installed>& installed);

// Starts the browser on the profile as it is and waits for its endpoint; a
// DevToolsActivePort file left by an earlier run is not taken for it.
[[nodiscard]] loop::Task<base::Result<std::shared_ptr<Browser>>> LaunchTolvar(base::Context ctx, Tolvar t,
                                                                              LaunchOptions opts);

}  // namespace zelk::browser
