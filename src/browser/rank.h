// Ranking live DevTools endpoints and installed browsers into one list,
// best first, and finding an installed browser by name.
//
// Tiers come from the catalogue (smaller first): an endpoint with a wendle
// tab open, any other endpoint, the installed Chrome, other installed
// Chromium-family browsers, Electron apps, and the older edition's
// profiles. Within a tier endpoints keep their address order and installed
// browsers the catalogue's order.
//
// Thread-safety: pure functions over values, except `Discover` and
// `DiscoverInstalled`, which read the machine (the scan on the worker pool).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "browser/installed.h"
#include "browser/options.h"
#include "browser/tolvar.h"
#include "json/value.h"
#include "loop/task.h"

namespace zelk::browser {

// One ranked row.
struct Entry {
  std::string ID;    // "cdp:" + endpoint key, or the installed browser's ID
  std::string Kind;  // "endpoint", "installed" or "tolvar"
  std::int64_t Tier = 0;
  std::string Name;
  std::string Version;
  std::optional<Endpoint> endpoint;
  std::optional<Installed> installed;
  std::optional<Tolvar> tolvar;  // never serialised

  friend bool operator==(const Entry&, const Entry&) = default;
};

[[nodiscard]] json::Value ToJSON(const Entry& e);

// What `Discover` found.
struct Result {
  std::vector<Entry> Entries;  // ranked
  std::vector<Endpoint> Endpoints;
  std::vector<base::Error> Errors;  // of endpoint discovery
  // Running processes endpoint discovery could not read (Discovery::unread):
  // said once, with UnreadNotice.
  std::size_t Unread = 0;
  std::vector<Installed> installed;
};

// Endpoint discovery and the installed scan at once, then their ranking.
// The installed scan does not watch `ctx`: a cancelled discovery still
// waits for it.
[[nodiscard]] loop::Task<Result> Discover(base::Context ctx, Options opts);

// The browsers command's document: schema 1, the lowest Chromium major
// version driven, and the entries (an empty array, never null).
[[nodiscard]] json::Value ReportJSON(const std::vector<Entry>& entries);

// The installed browsers and Electron apps of this machine, unique by ID;
// none when ZELK_DISCOVERY leaves out the installed scan (`opts` as the
// caller passed them). The scan, `--version` runs included, goes to the
// worker pool; a full pool finds nothing.
[[nodiscard]] loop::Task<std::vector<Installed>> DiscoverInstalled(Options opts);

// The entries of the endpoints and installed browsers, best first. An
// endpoint or Chromium-versioned browser known to be older than the lowest
// driven major version is left out.
[[nodiscard]] std::vector<Entry> Rank(std::vector<Endpoint> endpoints, std::vector<Installed> installed);

// Stable sort in ranking order (endpoints: `sortEndpoints`, discover.h).
void sortInstalled(std::vector<Installed>& installed);

// `electron`, `chrome` (the catalogue's chromeId) or `chromium`.
[[nodiscard]] std::int64_t installedTier(const Installed& in);

// False only for a known Chromium-versioned browser whose version's leading
// number is above 0 and below the lowest driven major version.
[[nodiscard]] bool versionAllowed(const Installed& in);

// The first record whose ID is the query; else the first whose ID or Name
// equals it ignoring case; nullopt when none.
[[nodiscard]] std::optional<Installed> FindInstalled(const std::vector<Installed>& list, std::string_view query);

// "Chrome · ZELK tolvar profile", with " <port>" for a port other than 0
// and the default one.
[[nodiscard]] std::string TolvarName(const Tolvar& t);
// The picker row of an older-edition profile, with the installed browser
// that opens it when there is one.
[[nodiscard]] Entry TolvarProfileEntry(const Tolvar& t, const std::optional<Installed>& in);
// The row of an endpoint that runs on an older-edition profile.
[[nodiscard]] Entry TolvarEntry(const Endpoint& e);

}  // namespace zelk::browser
