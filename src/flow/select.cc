/*
 * Decides which browser rows a run uses and shapes the list of rows offered to the user. Resolve
 * takes the default host or the rows named by id or name, ResolveTolvar puts the tolvar profile's
 * row first, and both finish with Check, which holds the host and extra-browser rules. Demoted,
 * WithPair and WithTolvarRows reorder or add rows, and InsertBeforeElectron places new rows by the
 * Electron tier from the catalog tables, so every one of them expects rows already sorted by tier.
 * Errors for tolvar rows go through reportable, which narrows them to a few known texts.
 */
#include "flow/select.h"

#include <algorithm>
#include <filesystem>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "base/text.h"
#include "browser/profile.h"
#include "browser/tolvar.h"
#include "browser/tolvar_launch.h"
#include "catalog/tables.h"

namespace zelk::flow {

// Returned by Check for an empty selection and by Default when no row can host; the run's no-rows
// test expects this exact text.
const base::Error ErrNoBrowser =
    base::Error::New("no browser to control: run `zelk open` to link wendle in your everyday browser");
const base::Error ErrTolvarNoChrome =
    base::Error::New("no Chrome to open ZELK tolvar's profile with; install Chrome or name one with --browser");

namespace {

// Only ASCII A to Z are folded; every other byte is kept, so names outside ASCII compare byte for
// byte.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// When the catalog tables fail to load this gives 0, and insertion then lands before the first row
// whose tier is 0 or more.
std::int64_t ElectronTier() {
  const auto& t = catalog::LoadTables();
  return t.ok() ? t->tiers.electron : 0;
}

// Inserts `add` just ahead of the first row of at least the Electron tier,
// or at the end.
void InsertBeforeElectron(std::vector<browser::Entry>& rows, std::vector<browser::Entry> add) {
  std::int64_t electron = ElectronTier();
  // Relies on rows being sorted by tier: with tiers [1, 2, 5, 7] and an Electron tier of 5, the
  // added rows go between 2 and 5, in their own order.
  auto at = std::find_if(rows.begin(), rows.end(), [&](const browser::Entry& e) { return e.Tier >= electron; });
  rows.insert(at, std::make_move_iterator(add.begin()), std::make_move_iterator(add.end()));
}

base::Error NotFound(std::string_view name) {
  return base::Errorf("no browser {}; see zelk browsers", base::Quote(name));
}

// Appends the rows the names choose, skipping ids already taken; the first
// name that fails ends it.
base::Error AddNamed(const std::vector<browser::Entry>& rows, const std::vector<std::string>& names, std::size_t from,
                     std::vector<browser::Entry>& out, std::set<std::string>& taken) {
  // Starting at `from` lets ResolveTolvar skip names[0], which already chose tolvar's browser. A
  // name whose row id was taken is skipped quietly, so naming "chromium" twice gives one row,
  // while an unknown name or a tolvar row fails the whole selection.
  for (std::size_t i = from; i < names.size(); ++i) {
    auto row = Find(rows, names[i]);
    if (!row) return NotFound(names[i]);
    if (IsTolvar(*row)) return tolvarRefused(*row);
    if (!taken.insert(row->ID).second) continue;
    out.push_back(std::move(*row));
  }
  return {};
}

}  // namespace

// A row is tolvar's either when it carries a tolvar profile or when it is an endpoint flagged
// Tolvar.
bool IsTolvar(const browser::Entry& row) { return row.tolvar.has_value() || (row.endpoint && row.endpoint->Tolvar); }

// Endpoint, tolvar and default-browser rows can always host; an installed row can unless its
// engine is Electron; a row of any other kind with no installed data is refused.
base::Error CanHost(const browser::Entry& row) {
  if (row.Kind == "endpoint" || row.Kind == "tolvar" || row.Kind == kDefaultBrowserID) return {};
  if (!row.installed) return base::Errorf("{} is not a browser", row.ID);
  if (row.installed->Engine == "electron") {
    return base::Errorf("{} is an Electron app and can't host wendle; select it with space as an extra browser",
                        row.Name);
  }
  return {};
}

// Only an installed row whose debugging is disabled is refused, so an Electron app that CanHost
// rejects still passes as an extra.
base::Error CanExtra(const browser::Entry& row) {
  if (row.Kind == "installed" && row.installed && row.installed->DebugSupport == "disabled") {
    return base::Errorf("{} blocks remote debugging", row.Name);
  }
  return {};
}

// The order sets which error wins: an empty list first, then the host row, then a default-browser
// row anywhere in a list longer than one, then each extra from index 1 on.
base::Error Check(const std::vector<browser::Entry>& rows) {
  if (rows.empty()) return ErrNoBrowser;
  if (auto err = CanHost(rows[0])) return err;
  if (rows.size() > 1) {
    for (const auto& r : rows) {
      if (r.Kind == kDefaultBrowserID) {
        return base::Error::New("your default browser links without cdp, so it can't go with other browsers");
      }
    }
  }
  for (std::size_t i = 1; i < rows.size(); ++i) {
    if (auto err = CanExtra(rows[i])) return err;
  }
  return {};
}

// Takes the first row in list order that is not tolvar's and can host; with rows sorted by tier
// that is the lowest-tier host.
base::Result<browser::Entry> Default(const std::vector<browser::Entry>& rows) {
  for (const auto& r : rows) {
    if (!IsTolvar(r) && !CanHost(r)) return r;
  }
  return ErrNoBrowser;
}

// An exact id match anywhere beats a case-insensitive match, so a row whose id is "Chrome" wins
// over an earlier row named "chrome"; within each pass the first row in list order wins.
std::optional<browser::Entry> Find(const std::vector<browser::Entry>& rows, std::string_view name) {
  for (const auto& r : rows) {
    if (r.ID == name) return r;
  }
  std::string want = Lower(name);
  for (const auto& r : rows) {
    if (Lower(r.ID) == want || Lower(r.Name) == want) return r;
  }
  return std::nullopt;
}

// With no names the default row is returned and Check is not run. With names, the rows come in the
// order named; a lookup failure returns no rows, but a Check failure returns the rows together
// with its error.
Resolved Resolve(const std::vector<browser::Entry>& rows, const std::vector<std::string>& names) {
  if (names.empty()) {
    auto row = Default(rows);
    if (!row.ok()) return {{}, row.error()};
    return {{std::move(*row)}, {}};
  }
  Resolved out;
  std::set<std::string> taken;
  if (auto err = AddNamed(rows, names, 0, out.rows, taken)) return {{}, err};
  out.err = Check(out.rows);
  return out;
}

// Returned when a tolvar row is named as a browser; tolvar rows are reached only through
// ResolveTolvar.
base::Error tolvarRefused(const browser::Entry& row) {
  return base::Errorf("{} is ZELK tolvar's Chrome; only --profile tolvar uses it", row.ID);
}

// Headless endpoints that are not tolvar's and did not come from the flag move down to just before
// the Electron tier, keeping their relative order; all other rows keep theirs.
std::vector<browser::Entry> Demoted(std::vector<browser::Entry> rows) {
  std::vector<browser::Entry> kept, demoted;
  for (auto& r : rows) {
    bool down = r.endpoint && r.endpoint->Headless() && !IsTolvar(r) && r.endpoint->Source != browser::kSourceFlag;
    (down ? demoted : kept).push_back(std::move(r));
  }
  if (demoted.empty()) return kept;
  InsertBeforeElectron(kept, std::move(demoted));
  return kept;
}

// Lists the directories beside the browser's default profile directory whose names pass
// ValidProfileName, sorted. An error while iterating the directory gives an empty list, while an
// entry whose type can't be read is just skipped.
std::vector<std::string> Profiles(const browser::Options& opts, const browser::Installed& in) {
  auto dir = browser::ProfileDir(opts, in, "");
  if (!dir.ok() || dir->empty()) return {};
  std::error_code ec;
  std::filesystem::path parent = std::filesystem::path(*dir).parent_path();
  std::vector<std::string> names;
  for (std::filesystem::directory_iterator it(parent, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code dec;
    if (!it->is_directory(dec)) continue;
    std::string name = it->path().filename().string();
    if (browser::ValidProfileName(name)) names.push_back(std::move(name));
  }
  if (ec) return {};
  std::sort(names.begin(), names.end());
  return names;
}

// True when no row besides the default-browser and tolvar rows gives something to host with:
// neither an endpoint nor a non-Electron installed browser that has at least one profile. The
// first such row found ends the scan with false.
bool Fallback(const std::vector<browser::Entry>& rows, const browser::Options& opts) {
  for (const auto& r : rows) {
    if (r.Kind == kDefaultBrowserID || r.Kind == "tolvar") continue;
    if (r.Kind == "endpoint") return false;
    if (r.Kind == "installed" && r.installed && r.installed->Engine != "electron" &&
        !Profiles(opts, *r.installed).empty()) {
      return false;
    }
  }
  return true;
}

// The default-browser row goes first with tier 0 when it is the fallback; otherwise it takes the
// Electron tier and goes just before the first row of that tier or above.
std::vector<browser::Entry> WithPair(std::vector<browser::Entry> rows, const browser::Options& opts) {
  browser::Entry pair{
      .ID = std::string(kDefaultBrowserID), .Kind = std::string(kDefaultBrowserID), .Name = "Default browser"};
  if (Fallback(rows, opts)) {
    pair.Tier = 0;
    rows.insert(rows.begin(), std::move(pair));
    return rows;
  }
  pair.Tier = ElectronTier();
  InsertBeforeElectron(rows, {std::move(pair)});
  return rows;
}

// An endpoint whose user data directory is a tolvar profile's directory is folded into that
// profile's row: the first such endpoint is kept on the row and later ones are dropped. Every
// profile then gets a row, and the stable sort by tier keeps list order within a tier.
std::vector<browser::Entry> WithTolvarRows(std::vector<browser::Entry> rows, const browser::Options& opts) {
  auto profiles = browser::FindTolvarProfiles(opts);
  if (profiles.empty()) return rows;
  std::vector<std::optional<browser::Endpoint>> folded(profiles.size());
  std::vector<browser::Entry> kept;
  for (auto& r : rows) {
    bool taken = false;
    if (r.Kind == "endpoint" && r.endpoint && r.endpoint->Tolvar && !r.endpoint->UserDataDir.empty()) {
      for (std::size_t i = 0; i < profiles.size(); ++i) {
        if (browser::SameDir(r.endpoint->UserDataDir, profiles[i].Dir)) {
          if (!folded[i]) folded[i] = *r.endpoint;
          taken = true;
          break;
        }
      }
    }
    if (!taken) kept.push_back(std::move(r));
  }
  for (std::size_t i = 0; i < profiles.size(); ++i) {
    auto row = tolvarEntry(profiles[i], kept, "");
    if (!row.ok()) continue;  // without a name it cannot fail
    row->endpoint = folded[i];
    kept.push_back(std::move(*row));
  }
  std::stable_sort(kept.begin(), kept.end(),
                   [](const browser::Entry& a, const browser::Entry& b) { return a.Tier < b.Tier; });
  return kept;
}

// With a name, the named row must be an installed Chromium-engine browser and opens the profile;
// without one, TolvarBrowser chooses from every installed row for the profile's directory.
base::Result<browser::Entry> tolvarEntry(const browser::Tolvar& t, const std::vector<browser::Entry>& rows,
                                         std::string_view name) {
  if (!name.empty()) {
    auto row = Find(rows, name);
    if (!row) return NotFound(name);
    if (row->Kind != "installed" || !row->installed || row->installed->Engine != "chromium") {
      return base::Errorf(
          "--browser {}: with --profile tolvar, --browser names the installed Chromium browser that opens tolvar's "
          "profile",
          name);
    }
    return browser::TolvarProfileEntry(t, row->installed);
  }
  std::vector<browser::Installed> installed;
  for (const auto& r : rows) {
    if (r.Kind == "installed" && r.installed) installed.push_back(*r.installed);
  }
  return browser::TolvarProfileEntry(t, browser::TolvarBrowser(t.Dir, installed));
}

// The profile directory must exist before anything else is resolved. names[0] chooses tolvar's
// browser, so both the tolvar row id and that browser's id are marked taken and a later name
// repeating either is skipped; the remaining names are added as extras from index 1 and the whole
// list is checked.
Resolved ResolveTolvar(int port, const std::vector<browser::Entry>& rows, const std::vector<std::string>& names,
                       const browser::Options& opts) {
  browser::Tolvar t = browser::TolvarProfileFor(port, opts);
  std::error_code ec;
  if (t.Dir.empty() || !std::filesystem::is_directory(t.Dir, ec)) return {{}, browser::errTolvarMissing};
  auto first = tolvarEntry(t, rows, names.empty() ? std::string_view{} : std::string_view(names[0]));
  if (!first.ok()) return {{}, first.error()};
  Resolved out;
  std::set<std::string> taken{first->ID};
  if (!names.empty() && first->installed) taken.insert(first->installed->ID);
  out.rows.push_back(std::move(*first));
  if (auto err = AddNamed(rows, names, 1, out.rows, taken)) return {{}, err};
  out.err = Check(out.rows);
  return out;
}

// A row that is not tolvar's keeps its error as it is. A tolvar row's error becomes the first of
// the three known errors it matches, or else one generic text.
base::Error reportable(const browser::Entry& row, const base::Error& err) {
  if (!IsTolvar(row)) return err;
  for (const auto& known : {browser::errTolvarUnreachable, browser::errTolvarMissing, ErrTolvarNoChrome}) {
    if (base::Is(err, known)) return known;
  }
  return base::Error::New("ZELK tolvar's profile: the launch or attach failed");
}

}  // namespace zelk::flow
