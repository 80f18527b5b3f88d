/*
 * Drives the picker screen of a UI model. Entries are sorted into numbered groups, and items()
 * flattens them into rows, where a group header has entry -1; the cursor is an index into those
 * rows. setEntries rebuilds group order, cursor, last-use times and profiles whenever the list
 * changes. Cursor lookups recompute items(), so they follow the current fold state. Keys move the
 * cursor, fold groups 4 and 5, toggle a multi-selection, or call goChoice, which switches to the
 * dashboard.
 */
#include <sys/stat.h>

#include <algorithm>

#include "browser/tolvar.h"
#include "flow/select.h"
#include "tui/model.h"

namespace zelk::tui {

namespace {

// Fires once, a second later, and carries the firing time as a tickMsg.
Cmd tick() {
  return Cmd::Timer(std::chrono::seconds(1), [](Time t) { return Msg(tickMsg{t}); });
}

bool onTolvar(const browser::Entry& e) { return e.tolvar.has_value() || (e.endpoint && e.endpoint->Tolvar); }

// Replaces every colon in an installed entry's ID with a dash, so "a:b" becomes "a-b"; entries
// that are not installed give an empty string.
std::string defaultProfile(const browser::Entry& e) {
  if (!e.installed) return "";
  std::string id = e.installed->ID;
  std::replace(id.begin(), id.end(), ':', '-');
  return id;
}

}  // namespace

bool folds(group g) { return g == 4 || g == 5; }

// The checks run in order, so the first match wins: a default-browser entry is 3 even on tolvar,
// and a headless endpoint whose source is not "flag" is 4 before the endpoint rule can give 0.
group groupOf(const browser::Entry& e) {
  if (e.Kind == flow::kDefaultBrowserID) return 3;
  if (onTolvar(e)) return 2;
  if (e.endpoint && e.endpoint->Headless() && e.endpoint->Source != "flag") return 4;
  if (e.Kind == "endpoint") return 0;
  if (e.installed && e.installed->Engine == "electron") return 5;
  return 1;
}

// Uses the mtime of "Local State" inside the folder, else the folder's own mtime, else nullopt.
std::optional<Time> lastUsed(const std::string& folder) {
  struct stat sb {};
  auto toTime = [](const struct stat& s) {
    auto d = std::chrono::seconds(s.st_mtim.tv_sec) + std::chrono::nanoseconds(s.st_mtim.tv_nsec);
    return Time(std::chrono::duration_cast<Time::duration>(d));
  };
  if (::stat((folder + "/Local State").c_str(), &sb) == 0) return toTime(sb);
  if (::stat(folder.c_str(), &sb) == 0) return toTime(sb);
  return std::nullopt;
}

void Model::setEntries(std::vector<browser::Entry> list) {
  list = flow::Demoted(std::move(list));
  // Moves the last-used entry to the front and keeps the others in order: [A,B,C] with last C
  // becomes [C,A,B].
  last = lastEntry(list);
  if (!last.empty()) {
    auto it = std::find_if(list.begin(), list.end(), [&](const browser::Entry& e) { return e.ID == last; });
    if (it != list.end() && it != list.begin()) std::rotate(list.begin(), it, it + 1);
  }
  entries = std::move(list);

  order.clear();
  std::vector<group> folding;
  // Non-folding groups keep their first-appearance order; folding groups 4 and 5 are sorted and
  // placed after them.
  for (const browser::Entry& e : entries) {
    group g = groupOf(e);
    auto& into = folds(g) ? folding : order;
    if (std::find(into.begin(), into.end(), g) == into.end()) into.push_back(g);
  }
  std::sort(folding.begin(), folding.end());
  // If every entry is in a folding group, those groups start open, so the list is not only
  // headers.
  if (order.empty()) {
    for (group g : folding) open[g] = true;
  }
  order.insert(order.end(), folding.begin(), folding.end());

  // This must run after order and open are final, because the cursor indexes items().
  cursor = firstEntry();
  used.clear();
  for (const browser::Entry& e : entries) {
    if (!e.tolvar) continue;
    if (auto t = lastUsed(e.tolvar->Dir)) used[e.ID] = *t;
  }
  // applyLast must follow loadProfiles, because it skips entries that already have a profile.
  loadProfiles();
  applyLast();
}

// Returns the ID of the configured last entry. If that entry is installed and its profile
// directory matches an endpoint's user data dir, the endpoint's ID is returned instead. The result
// is empty when the ID is absent.
std::string Model::lastEntry(const std::vector<browser::Entry>& list) const {
  if (cfg.Last.ID.empty()) return "";
  auto it = std::find_if(list.begin(), list.end(), [&](const browser::Entry& e) { return e.ID == cfg.Last.ID; });
  if (it == list.end()) return "";
  if (it->Kind == "installed" && cfg.Dir) {
    std::string dir = cfg.Dir(*it, cfg.Last.Profile);
    if (!dir.empty()) {
      for (const browser::Entry& e : list) {
        if (e.Kind == "endpoint" && e.endpoint && !e.endpoint->UserDataDir.empty() &&
            browser::SameDir(e.endpoint->UserDataDir, dir)) {
          return e.ID;
        }
      }
    }
  }
  return it->ID;
}

void Model::applyLast() {
  // Restores the remembered profile only when none is configured and none is set for that entry.
  // The default profile and names missing from profileList are ignored.
  if (cfg.Last.ID.empty() || cfg.Last.Profile.empty() || !cfg.Profile.empty() || profiles.contains(cfg.Last.ID)) return;
  for (const browser::Entry& e : entries) {
    if (e.ID != cfg.Last.ID || e.Kind != "installed" || !e.installed || e.installed->Engine != "chromium") continue;
    if (cfg.Last.Profile == defaultProfile(e)) continue;
    std::vector<std::string> names = profileList(e);
    if (std::find(names.begin(), names.end(), cfg.Last.Profile) != names.end()) profiles[e.ID] = cfg.Last.Profile;
  }
}

// A folding group always gives a header row and lists its entries only when open; other groups
// list entries with no header.
std::vector<item> Model::items() const {
  std::vector<item> out;
  for (group g : order) {
    if (folds(g)) {
      out.push_back({-1, g});
      auto it = open.find(g);
      if (it == open.end() || !it->second) continue;
    }
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (groupOf(entries[i]) == g) out.push_back({static_cast<int>(i), g});
    }
  }
  return out;
}

Model::at_ Model::at() const {
  std::vector<item> its = items();
  // An out-of-range cursor gives a default at_ whose ok is false.
  if (cursor < 0 || cursor >= static_cast<int>(its.size())) return {};
  return {its[static_cast<std::size_t>(cursor)].entry, its[static_cast<std::size_t>(cursor)].g, true};
}

const browser::Entry* Model::current() const {
  at_ a = at();
  if (!a.ok || a.entry < 0) return nullptr;
  return &entries[static_cast<std::size_t>(a.entry)];
}

int Model::firstEntry() const {
  std::vector<item> its = items();
  for (std::size_t i = 0; i < its.size(); ++i) {
    if (its[i].entry >= 0) return static_cast<int>(i);
  }
  // Returns row 0 when no entry rows exist, for example when every group is folded.
  return 0;
}

void Model::fold(group g) {
  if (std::find(order.begin(), order.end(), g) == order.end()) return;
  at_ a = at();
  bool wasOpen = open.contains(g) && open[g];
  open[g] = !wasOpen;
  // When the group holding the cursor is closed, the cursor lands on its header; otherwise it
  // stays on the same row. A row that is not found sends it to 0.
  item want = (a.ok && g == a.g && wasOpen) ? item{-1, a.g} : item{a.entry, a.g};
  std::vector<item> its = items();
  auto it = a.ok ? std::find(its.begin(), its.end(), want) : its.end();
  cursor = it == its.end() ? 0 : static_cast<int>(it - its.begin());
}

void Model::toggle() {
  const browser::Entry* e = current();
  if (!e) return;
  auto it = std::find(selected.begin(), selected.end(), e->ID);
  if (it != selected.end()) {
    selected.erase(it);
    return;
  }
  // An entry that CanExtra rejects is not added, and the reason goes into note.
  if (auto err = flow::CanExtra(*e)) {
    note = err.Text() + ", so it can't be picked";
    return;
  }
  selected.push_back(e->ID);
}

// Selected IDs give entries in selection order; with no selection, the result is the entry under
// the cursor, or nothing on a header.
std::vector<browser::Entry> Model::choice() const {
  std::vector<browser::Entry> out;
  if (!selected.empty()) {
    for (const std::string& id : selected) {
      for (const browser::Entry& e : entries) {
        if (e.ID == id) out.push_back(e);
      }
    }
    return out;
  }
  if (const browser::Entry* e = current()) out.push_back(*e);
  return out;
}

Cmd Model::goChoice() {
  std::vector<browser::Entry> c = choice();
  // A lone tolvar entry is refused when the cursor was never moved and nothing is selected, so an
  // immediate enter never picks it.
  if (selected.empty() && !moved && c.size() == 1 && onTolvar(c[0])) {
    message = "ZELK tolvar's profile is never picked for you; move to it, or select it with space";
    return Cmd{};
  }
  if (auto err = flow::Check(c)) {
    message = err.Text();
    return Cmd{};
  }
  Choice ch;
  ch.Entries = c;
  for (const browser::Entry& e : c) {
    auto it = profiles.find(e.ID);
    if (it != profiles.end() && !it->second.empty()) ch.Profiles[e.ID] = it->second;
  }
  went = true;
  mode = Mode(kDashboard);
  // Only the notice survives the dashboard reset.
  std::string notice = dash.notice;
  dash = dashboard{};
  dash.since = now();
  dash.notice = notice;
  dash.pair = c[0].Kind == flow::kDefaultBrowserID;
  if (cfg.Start) cfg.Start(ch);
  return tick();
}

Cmd Model::pickKey(const KeyMsg& k) {
  message.clear();
  note.clear();
  // Clearing message and note first means each shows only until the next key.
  const std::string name = keyName(k);
  int n = static_cast<int>(items().size());
  if (name == "k" || name == "up") {
    if (cursor > 0) {
      --cursor;
      moved = true;
    }
  } else if (name == "j" || name == "down") {
    if (cursor < n - 1) {
      ++cursor;
      moved = true;
    }
  } else if (name == "space") {
    at_ a = at();
    // Space folds a header and toggles selection on an entry.
    if (a.ok && a.entry < 0) {
      fold(a.g);
    } else {
      toggle();
    }
  } else if (name == "enter") {
    at_ a = at();
    // Enter folds a header only while nothing is selected; with a selection, it starts the choice
    // from any row.
    if (a.ok && a.entry < 0 && selected.empty()) {
      fold(a.g);
    } else {
      return goChoice();
    }
  } else if (name == "p") {
    openProfiles();
  } else if (name == "e") {
    fold(5);
  } else if (name == "h") {
    fold(4);
  } else if (name == "q" || name == "esc") {
    return quit();
  }
  return Cmd{};
}

}  // namespace zelk::tui
