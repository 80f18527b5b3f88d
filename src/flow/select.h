// Which ranked rows a default run uses: the row that hosts the wendle page,
// the extra browsers that go along, the synthetic "Default browser" row of
// pairing in the everyday browser, and the older edition's own Chrome
// profile as a row of its own.
//
// Thread-safety: pure functions of their arguments, except Profiles,
// Fallback and WithPair (which list folders) and WithTolvarRows and
// ResolveTolvar (which list the older edition's profile folders); any
// thread, none of them on the loop's hot path.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "browser/options.h"
#include "browser/rank.h"

namespace zelk::flow {

inline constexpr std::string_view kDefaultBrowserID = "default-browser";

// The error of a row list that nothing can host.
extern const base::Error ErrNoBrowser;

// Whether the row belongs to the older edition (its profile, or an endpoint
// running on it).
[[nodiscard]] bool IsTolvar(const browser::Entry& row);

// The row can host the wendle page.
[[nodiscard]] base::Error CanHost(const browser::Entry& row);
// The row can go along as an extra browser.
[[nodiscard]] base::Error CanExtra(const browser::Entry& row);
// The first row hosts, every further one is an extra; the everyday
// browser's row goes alone.
[[nodiscard]] base::Error Check(const std::vector<browser::Entry>& rows);
// The first row, not of the older edition, that can host.
[[nodiscard]] base::Result<browser::Entry> Default(const std::vector<browser::Entry>& rows);
// By exact id, else by id or name ignoring case (each row's id before its
// name).
[[nodiscard]] std::optional<browser::Entry> Find(const std::vector<browser::Entry>& rows, std::string_view name);

// The rows the names choose (the best one for no names), each once. The
// list comes back also when Check of it fails, with that error.
struct Resolved {
  std::vector<browser::Entry> rows;
  base::Error err;
};
[[nodiscard]] Resolved Resolve(const std::vector<browser::Entry>& rows, const std::vector<std::string>& names);

// Headless endpoints found on their own moved behind the visible browsers,
// just ahead of the Electron tier.
[[nodiscard]] std::vector<browser::Entry> Demoted(std::vector<browser::Entry> rows);

// The program's profile names that exist for an installed browser, sorted.
[[nodiscard]] std::vector<std::string> Profiles(const browser::Options& opts, const browser::Installed& in);
// True when no row can host wendle over DevTools right away and no profile
// of the program's own exists.
[[nodiscard]] bool Fallback(const std::vector<browser::Entry>& rows, const browser::Options& opts);
// The rows with the synthetic "Default browser" row.
[[nodiscard]] std::vector<browser::Entry> WithPair(std::vector<browser::Entry> rows, const browser::Options& opts);
// The rows with one row per older-edition profile found, endpoints running
// on such a profile folded into its row.
[[nodiscard]] std::vector<browser::Entry> WithTolvarRows(std::vector<browser::Entry> rows,
                                                         const browser::Options& opts);
// The rows of --profile tolvar[:<port>]: the profile's row first (opened by
// the first name when one is given), the further names as extras.
[[nodiscard]] Resolved ResolveTolvar(int port, const std::vector<browser::Entry>& rows,
                                     const std::vector<std::string>& names, const browser::Options& opts);
[[nodiscard]] base::Result<browser::Entry> tolvarEntry(const browser::Tolvar& t,
                                                       const std::vector<browser::Entry>& rows, std::string_view name);
[[nodiscard]] base::Error tolvarRefused(const browser::Entry& row);
// The error a failed set-up of the row reports beyond this process: for an
// older-edition row only texts that carry no path or address.
[[nodiscard]] base::Error reportable(const browser::Entry& row, const base::Error& err);

// The fixed errors of the older edition's profile.
extern const base::Error ErrTolvarNoChrome;

}  // namespace zelk::flow
