/*
 * Draws the picker screen. pickView walks items() to build one line per item. Groups that do not
 * fold get a section header before their entries, and groups that fold get a single fold row.
 * window then trims the list to the rows around the cursor, and a footer is added below it: the
 * detail of the highlighted row or selection, any message, note or unread text, and the key bar.
 * Each entry row is built from spans: a selection mark, the name padded to nameWidth, the version,
 * the chips and the text for the right column, which is aligned per group with chipWidth. Texts
 * that come from browsers are passed through Clean before they are drawn.
 */
#include <fmt/format.h>

#include <algorithm>
#include <ctime>

#include "base/text.h"
#include "flow/select.h"
#include "tui/model.h"
#include "tui/text.h"

namespace zelk::tui {

namespace {

// An entry counts as tolvar when it carries tolvar data or its endpoint is flagged Tolvar; chips
// uses this to withhold "best match".
bool onTolvar(const browser::Entry& e) { return e.tolvar.has_value() || (e.endpoint && e.endpoint->Tolvar); }

// Names, versions, addresses and folders come from browsers and the file
// system: they are cleaned of control sequences before they are drawn.
std::string displayName(const browser::Entry& e) {
  // The tolvar label wins, then the endpoint's non-empty App, then the entry's own Name.
  if (e.tolvar) return Clean(e.tolvar->Label);
  if (e.endpoint && !e.endpoint->App.empty()) return Clean(e.endpoint->App);
  return Clean(e.Name);
}

// Empty for entries without an endpoint; otherwise the cleaned CDP address as reduced by hostPort.
std::string cdpOf(const browser::Entry& e) { return e.endpoint ? hostPort(Clean(e.endpoint->CDP)) : ""; }

// The installed ID with every ':' turned into '-', so "a:b" gives "a-b"; empty when the entry has
// no installed record.
std::string defaultProfile(const browser::Entry& e) {
  std::string id = e.installed ? e.installed->ID : std::string();
  std::replace(id.begin(), id.end(), ':', '-');
  return id;
}

// Matches the layout entryRow draws: the width of each chip text plus two columns for each gap
// between chips, so widths 5 and 8 give 15.
int chipsWidth(const std::vector<span>& cs) {
  int w = 0;
  for (const span& s : cs) w += Width(s.text);
  if (cs.size() > 1) w += 2 * static_cast<int>(cs.size() - 1);
  return w;
}

// Only exactly 1 takes the singular: 1 gives "1 tolvar profile", while 0 and 3 take the plural
// form.
std::string plural(int n, std::string_view one, std::string_view many) {
  return fmt::format("{} {}", n, n == 1 ? one : many);
}

// Days between the calendar dates of two times in the local time zone.
int daysBetween(Time now, Time then) {
  // Maps a time to its local calendar day as sys_days. The difference then counts midnights
  // crossed rather than 24-hour spans, so 23:50 one day to 00:10 the next is 1 day.
  auto date = [](Time t) {
    std::time_t s = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    ::localtime_r(&s, &tm);
    return std::chrono::sys_days(std::chrono::year_month_day(std::chrono::year(tm.tm_year + 1900),
                                                             std::chrono::month(static_cast<unsigned>(tm.tm_mon + 1)),
                                                             std::chrono::day(static_cast<unsigned>(tm.tm_mday))));
  };
  // Negative when then falls on a later date than now.
  return static_cast<int>((date(now) - date(then)).count());
}

}  // namespace

// Takes the text before the first dot. If it is all digits and below 100, the whole version goes
// through shortVersion. Otherwise that leading part is returned as it is, whether it is empty, not
// numeric or 100 and up; for example "120.0.1" gives "120".
std::string majorVersion(std::string_view v) {
  std::string_view first = v.substr(0, v.find('.'));
  bool whole = !first.empty() && std::all_of(first.begin(), first.end(), [](char c) { return c >= '0' && c <= '9'; });
  int n = 0;
  // Capped at 1000 on each step so a long run of digits cannot overflow n; anything capped is
  // already past the 100 limit.
  for (char c : first) n = std::min(n * 10 + (c - '0'), 1000);
  if (!whole || n >= 100) return std::string(first);
  return shortVersion(v);
}

// Day thresholds: 0 or less (including future times) is today and 1 is yesterday. 2 to 13 are
// counted in days. 14 to 59 are counted in whole weeks, so 14 gives 2 and 59 gives 8. From 60 on
// it counts 30-day months, so 60 gives 2.
std::string usedAgo(Time now, Time then) {
  int d = daysBetween(now, then);
  if (d <= 0) return "used today";
  if (d == 1) return "used yesterday";
  if (d <= 13) return fmt::format("used {} days ago", d);
  if (d <= 59) return fmt::format("used {} weeks ago", d / 7);
  return fmt::format("used {} months ago", d / 30);
}

// Joins with commas and a final "and", without a comma before it: {} gives "", {"a"} gives "a",
// and {"a","b","c"} gives "a, b and c".
std::string andList(const std::vector<std::string>& texts) {
  if (texts.size() < 2) return texts.empty() ? "" : texts[0];
  std::string out;
  for (std::size_t i = 0; i + 1 < texts.size(); ++i) {
    if (i > 0) out += ", ";
    out += texts[i];
  }
  return out + " and " + texts.back();
}

// Empty texts are skipped so no separator is left dangling: {"", "x", "y"} gives "x · y".
std::string joinNonEmpty(const std::vector<std::string>& texts) {
  std::string out;
  for (const std::string& t : texts) {
    if (t.empty()) continue;
    if (!out.empty()) out += " · ";
    out += t;
  }
  return out;
}

// A non-empty per-entry choice in profiles wins, then the configured profile, then the default
// made from the installed ID.
std::string Model::profileName(const browser::Entry& e) const {
  if (auto it = profiles.find(e.ID); it != profiles.end() && !it->second.empty()) return it->second;
  if (!cfg.Profile.empty()) return cfg.Profile;
  return defaultProfile(e);
}

bool Model::profileExists(const browser::Entry& e) const {
  std::vector<std::string> names = profileList(e);
  return std::find(names.begin(), names.end(), profileName(e)) != names.end();
}

std::string Model::tolvarBrowser(const browser::Entry& e) const {
  // Entries without an installed record are described as Chrome.
  if (!e.installed) return "Chrome";
  // Trimmed so an empty major version leaves no trailing space after the name.
  return Clean(std::string(base::TrimSpace(e.installed->Name + " " + majorVersion(e.installed->Version))));
}

std::string Model::pickView() const {
  std::vector<item> its = items();
  std::vector<line> lines;
  // With no entries at all, the list holds only this hint, and it is tied to no item (-1).
  if (entries.empty()) {
    lines.push_back({"  no browsers found; install Chrome, or start one with --remote-debugging-port", -1});
  } else {
    // Computed once for all rows so names line up across every group.
    int nw = nameWidth();
    // Per-group cache of the widest chip set, filled the first time each group's entry rows are
    // drawn.
    std::map<group, int> cw;
    std::optional<group> prev;
    for (std::size_t i = 0; i < its.size(); ++i) {
      const item& it = its[i];
      int idx = static_cast<int>(i);
      // A negative entry marks the fold row of a folding group.
      if (it.entry < 0) {
        // A blank line goes before a fold row only when the previous item's group does not fold or
        // is an open fold; rows of closed folds stack without gaps.
        bool prevOpen = prev && folds(*prev) && open.contains(*prev) && open.at(*prev);
        if (!lines.empty() && prev && (!folds(*prev) || prevOpen)) lines.push_back({"", -1});
        lines.push_back({foldRow(idx, it.g), idx});
      } else {
        // Each change to a new non-folding group starts with a blank line and its section header;
        // folding groups use their fold row instead.
        if ((!prev || *prev != it.g) && !folds(it.g)) {
          if (!lines.empty()) lines.push_back({"", -1});
          lines.push_back({sectionHeader(it.g), -1});
        }
        if (!cw.contains(it.g)) cw[it.g] = chipWidth(its, it.g);
        // The row keeps its item index so window can find the cursor among the lines.
        lines.push_back({entryRow(idx, it.entry, nw, cw[it.g]), idx});
      }
      prev = it.g;
    }
  }

  std::vector<std::string> footer;
  if (!entries.empty()) {
    // detail gives the line describing what Enter would do and a hint drawn faint beneath it.
    auto [d, hint] = detail();
    footer.emplace_back("");
    footer.push_back(d);
    if (!hint.empty()) footer.push_back("  " + st.faint.Render(hint));
  } else {
    // With no entries, the footer starts with only a blank line before any message.
    footer.emplace_back("");
  }
  if (!message.empty()) {
    footer.emplace_back("");
    footer.push_back(st.bad.Render(Clean(message)));
  }
  if (!note.empty()) {
    footer.emplace_back("");
    footer.push_back("  " + st.faint.Render(Clean(note)));
  }
  if (!unread.empty()) {
    footer.emplace_back("");
    footer.push_back("  " + st.warn.Render(Clean(unread)));
  }
  footer.emplace_back("");
  footer.push_back(keys());

  // The list gets what the header line, the blank line after it and the footer leave: height 30
  // with 6 footer lines leaves 22.
  int room = height - static_cast<int>(footer.size()) - 2;
  std::string out = header() + "\n\n";
  for (const std::string& l : window(lines, room)) out += l + "\n";
  for (const std::string& l : footer) out += l + "\n";
  return out;
}

// All lines are returned when the height is unknown (0 or less) or when they fit. Otherwise r
// lines are shown around the line whose item index equals cursor; the first line is used when none
// matches. Two rows are kept for the "more" markers, but at least 3 lines are shown.
std::vector<std::string> Model::window(const std::vector<line>& lines, int room) const {
  std::vector<std::string> out;
  int n = static_cast<int>(lines.size());
  if (height <= 0 || n <= room) {
    for (const line& l : lines) out.push_back(l.text);
    return out;
  }
  int r = std::max(room - 2, 3);
  int at = 0;
  for (int i = 0; i < n; ++i) {
    if (lines[static_cast<std::size_t>(i)].at == cursor) {
      at = i;
      break;
    }
  }
  int first = std::max(at - r / 2, 0);
  first = std::max(std::min(first, n - r), 0);
  int end = std::min(first + r, n);
  if (first > 0) out.push_back(st.faint.Render(fmt::format("  ↑ {} more", first)));
  for (int i = first; i < end; ++i) out.push_back(lines[static_cast<std::size_t>(i)].text);
  if (end < n) out.push_back(st.faint.Render(fmt::format("  ↓ {} more", n - end)));
  return out;
}

std::string Model::header() const {
  std::string left = st.title.Render("zelk") + st.faint.Render(" · choose where wendle runs");
  // Only groups 0 to 2 are counted; entries of any other group do not appear in the summary.
  int counts[3] = {0, 0, 0};
  for (const browser::Entry& e : entries) {
    group g = groupOf(e);
    if (g >= 0 && g < 3) ++counts[g];
  }
  std::vector<std::string> parts;
  if (counts[0] > 0) parts.push_back(fmt::format("{} running", counts[0]));
  if (counts[1] > 0) parts.push_back(fmt::format("{} to launch", counts[1]));
  if (counts[2] > 0) parts.push_back(plural(counts[2], "tolvar profile", "tolvar profiles"));
  std::string right = parts.empty() ? "" : st.faint.Render(joinNonEmpty(parts));
  int gap = 4;
  // Pushes the summary to the right edge, with at least 4 spaces; with an unknown width the gap
  // stays 4.
  if (width > 0) gap = std::max(4, width - Width(left) - Width(right));
  return left + std::string(static_cast<std::size_t>(gap), ' ') + right;
}

std::string Model::sectionHeader(group g) const {
  switch (g) {
    case 0:
      return sectionLine("Running", "attach over CDP");
    case 1:
      return sectionLine("Launch", "in a ZELK profile of its own, for testing ZELK wendle");
    case 2: {
      Style w = st.warn;
      // The warning is bold only when colour is on and the background is not dark; opens uses the
      // same rule.
      if (cfg.Color && !dark) w.bold = true;
      return sectionLine("ZELK tolvar profiles", "") + "  " +
             w.Render("re-use existing ZELK profile (might lose data)");
    }
    case 3:
      return sectionLine("Pair", "wendle in your everyday browser, linked over loopback without cdp");
    // Groups without a section of their own, 4 and 5 among them, get an empty header.
    default:
      return "";
  }
}

// Counts the entries of group g and, among them, those whose installed DebugSupport is "disabled".
// Group 4 gets the headless title and key "h"; any other group is titled as Electron apps with key
// "e", and its note includes the blocked count.
Model::foldTitle_ Model::foldTitle(group g) const {
  int k = 0;
  int blocked = 0;
  for (const browser::Entry& e : entries) {
    if (groupOf(e) != g) continue;
    ++k;
    if (e.installed && e.installed->DebugSupport == "disabled") ++blocked;
  }
  if (g == 4)
    return {fmt::format("{} headless {}", k, k == 1 ? "browser" : "browsers"), "no window, usually left by tests", "h"};
  std::string note = "extras only";
  if (blocked > 0) note += fmt::format(" · {} {} debugging", blocked, blocked == 1 ? "blocks" : "block");
  return {fmt::format("{} Electron {}", k, k == 1 ? "app" : "apps"), note, "e"};
}

std::string Model::foldRow(int i, group g) const {
  foldTitle_ t = foldTitle(g);
  // The note also counts how many selected IDs belong to this group.
  int s = 0;
  for (const browser::Entry& e : entries) {
    if (groupOf(e) == g && std::find(selected.begin(), selected.end(), e.ID) != selected.end()) ++s;
  }
  if (s > 0) t.note += fmt::format(" · {} selected", s);
  bool isOpen = open.contains(g) && open.at(g);
  std::string arrow = std::string(isOpen ? "▾" : "▸") + " ";
  std::string action = isOpen ? " hide" : " show";
  // Width of every span except the gap. The gap then fills the row so the key and action end 3
  // columns before the right edge, with at least 3 spaces.
  int others = Width(arrow) + Width(t.title) + 2 + Width(t.note) + Width(t.key) + Width(action);
  int gap = 3;
  if (width > 0) gap = std::max(3, width - others - 3);
  std::vector<span> spans = {
      {st.faint, arrow},
      {st.title, t.title},
      {Style{}, "  "},
      {st.faint, t.note},
      {Style{}, std::string(static_cast<std::size_t>(gap), ' ')},
      {st.key, t.key},
      {st.faint, action},
  };
  return rowOf(i == cursor, spans);
}

// i is the item index, compared with the cursor; k indexes entries; nw and cwidth are the shared
// name width and the group's widest chip width.
std::string Model::entryRow(int i, int k, int nw, int cwidth) const {
  const browser::Entry& e = entries[static_cast<std::size_t>(k)];
  group g = groupOf(e);
  // Rows of group 4 draw every styled span faint.
  auto styled = [&](const Style& s) { return g == 4 ? st.faint : s; };
  std::vector<span> spans;
  auto sel = std::find(selected.begin(), selected.end(), e.ID);
  if (sel == selected.end()) {
    spans.push_back({st.faint, "○ "});
  } else {
    // Selected rows show their position in the selection order, so the first one picked reads
    // "●1".
    spans.push_back({styled(st.selected), fmt::format("●{}", sel - selected.begin() + 1)});
  }
  spans.push_back({Style{}, " "});
  std::string name = displayName(e);
  // Names in groups 2 and 5 are plain, the rest use the title style, and the last-launched entry
  // is drawn in the good style, bold only when colour is on.
  Style nameStyle = (g == 2 || g == 5) ? Style{} : st.title;
  if (e.ID == last) {
    nameStyle = st.good;
    if (cfg.Color) nameStyle.bold = true;
  }
  spans.push_back({styled(nameStyle), name});
  // Pads names to nw plus 2 columns, never fewer than 2; names wider than nw, which is capped at
  // 36, get only 2.
  spans.push_back({Style{}, std::string(static_cast<std::size_t>(std::max(nw - Width(name) + 2, 2)), ' ')});
  // Groups 2 and 3 show no version; the version is left-aligned in 6 columns so the chips start in
  // one column.
  std::string version = (g == 2 || g == 3) ? "" : majorVersion(Clean(e.Version));
  spans.push_back({st.faint, fmt::format("{:<6}", version)});
  spans.push_back({Style{}, " "});
  std::vector<span> cs = chips(k);
  for (std::size_t c = 0; c < cs.size(); ++c) {
    if (c > 0) spans.push_back({Style{}, "  "});
    spans.push_back({styled(cs[c].st), cs[c].text});
  }
  std::string r = right(e);
  if (!r.empty()) {
    // The right text starts 2 columns after the group's widest chip set, so a row whose chips are
    // 10 wide in a group whose widest is 15 gets 7 spaces.
    spans.push_back({Style{}, std::string(static_cast<std::size_t>(std::max(cwidth - chipsWidth(cs) + 2, 2)), ' ')});
    spans.push_back({st.faint, r});
  }
  return rowOf(i == cursor, spans);
}

// At least 14 columns; each name counts at most 36, so one 50-column name gives 36.
int Model::nameWidth() const {
  int w = 14;
  for (const browser::Entry& e : entries) w = std::max(w, std::min(Width(displayName(e)), 36));
  return w;
}

// Looks only at entry items of group g, so fold rows and other groups do not widen its column.
int Model::chipWidth(const std::vector<item>& its, group g) const {
  int w = 0;
  for (const item& it : its) {
    if (it.entry >= 0 && it.g == g) w = std::max(w, chipsWidth(chips(it.entry)));
  }
  return w;
}

std::vector<span> Model::chips(int k) const {
  const browser::Entry& e = entries[static_cast<std::size_t>(k)];
  std::vector<span> out;
  // "last launched" takes priority. "best match" goes only to entry 0 while nothing is selected,
  // the entry is not tolvar and flow::CanHost returns false for it.
  if (e.ID == last) {
    out.push_back({st.good, "last launched"});
  } else if (k == 0 && selected.empty() && !onTolvar(e) && !flow::CanHost(e)) {
    out.push_back({st.accent, "best match"});
  }
  switch (groupOf(e)) {
    case 0:
    case 4:
      if (e.endpoint) {
        if (e.endpoint->WendleOpen) out.push_back({st.good, "wendle is open"});
        if (e.endpoint->Headless()) out.push_back({st.faint, "headless"});
        if (e.endpoint->WSOnly) out.push_back({st.faint, "websocket only"});
      }
      break;
    case 1:
      // Launch rows name the profile they would use, marked "new" when profileExists finds it
      // missing.
      out.push_back({st.faint, (profileExists(e) ? "profile " : "new profile ") + base::Quote(profileName(e))});
      break;
    case 2:
      if (e.endpoint) {
        out.push_back({st.good, "running"});
        if (e.endpoint->WendleOpen) out.push_back({st.good, "wendle is open"});
      } else if (auto it = used.find(e.ID); it != used.end()) {
        out.push_back({st.faint, usedAgo(now(), it->second)});
      }
      break;
    case 5:
      if (e.installed && e.installed->DebugSupport == "disabled") out.push_back({st.bad, "blocks debugging"});
      break;
    default:
      break;
  }
  return out;
}

// Text for the right column: the CDP address for running and headless entries, a description of
// the browser for tolvar entries, and "no cdp" for pairing; other groups leave it empty.
std::string Model::right(const browser::Entry& e) const {
  switch (groupOf(e)) {
    case 0:
    case 4:
      if (!e.endpoint) return "";
      return cdpOf(e) + (e.endpoint->Tolvar ? " · ZELK tolvar's profile" : "");
    case 2:
      if (e.tolvar && e.endpoint) return tolvarBrowser(e) + " at " + cdpOf(e);
      if (e.installed) return "opens in " + tolvarBrowser(e);
      if (e.endpoint) return cdpOf(e);
      return "";
    case 3:
      return "no cdp";
    default:
      return "";
  }
}

// Builds the sentence saying what Enter does for e. Running and headless entries either link an
// open wendle tab or open a new one. Launch entries either use an existing profile or create one.
// Tolvar entries carry the "(might lose data)" warning unless wendle is already open.
std::string Model::opens(const browser::Entry& e) const {
  std::string n = st.title.Render(displayName(e));
  std::string a = cdpOf(e);
  Style ws = st.warn;
  if (cfg.Color && !dark) ws.bold = true;
  std::string w = ws.Render("(might lose data)");
  switch (groupOf(e)) {
    case 0:
    case 4:
      if (e.endpoint && e.endpoint->WendleOpen) return "Links the wendle tab in " + n + " at " + a;
      return "Opens wendle in " + n + " at " + a + " (new tab)";
    case 1: {
      std::string v = majorVersion(Clean(e.Version));
      std::string p = st.title.Render(base::Quote(profileName(e)));
      if (profileExists(e)) return "Opens wendle in " + n + " " + v + " (ZELK profile " + p + ")";
      return "Opens wendle in " + n + " " + v + " (create new " + Clean(e.Name) + " profile " + p +
             " for testing ZELK wendle)";
    }
    case 2:
      if (e.endpoint && e.endpoint->WendleOpen) {
        return "Links the wendle tab in ZELK profile " + n + ", running in " + tolvarBrowser(e) + " at " + a;
      }
      if (e.endpoint) {
        return "Opens wendle in ZELK profile " + n + ", running in " + tolvarBrowser(e) + " at " + a + " (new tab) " +
               w;
      }
      return "Re-uses existing ZELK profile " + n + " in " + tolvarBrowser(e) + " " + w;
    case 3:
      return "Opens wendle in your " + st.title.Render("default browser") +
             " and pairs it over loopback (no cdp: zelk controls no browser)";
    case 5:
      return "Adds " + n + " as an extra browser";
    default:
      return "";
  }
}

std::pair<std::string, std::string> Model::detail() const {
  const std::string go = st.cursor.Render("↵") + " ";
  // With a selection, the line describes the first chosen entry and lists the rest as extras; the
  // highlighted row is not described.
  if (!selected.empty()) {
    std::vector<browser::Entry> c = choice();
    // An empty choice leaves both footer lines blank.
    if (c.empty()) return {"", ""};
    std::string l = go + opens(c[0]);
    if (c.size() > 1) {
      std::vector<std::string> names;
      for (std::size_t i = 1; i < c.size(); ++i) names.push_back(displayName(c[i]));
      l += ", with " + andList(names) + " as " + (names.size() == 1 ? "an extra browser" : "extra browsers");
    }
    return {l, "space adds or removes the highlighted row"};
  }
  at_ a = at();
  // No usable highlighted item leaves the detail blank.
  if (!a.ok) return {"", ""};
  if (a.entry < 0) {
    bool isOpen = open.contains(a.g) && open.at(a.g);
    std::string l = go + (isOpen ? "Hides " : "Shows ") + foldTitle(a.g).title;
    // A fold row of group 5 gets the Electron hint; every other fold row gets the headless hint.
    if (a.g == 5) return {l, "Electron apps can't host wendle; select them with space as extra browsers"};
    return {l, "browsers without a window, usually left by tests; wendle would run where you can't see it"};
  }
  const browser::Entry& e = entries[static_cast<std::size_t>(a.entry)];
  switch (groupOf(e)) {
    case 0:
    case 4: {
      std::string dir = e.endpoint ? tilde(Clean(e.endpoint->UserDataDir)) : "";
      // Headless entries put the no-window note ahead of their data directory.
      if (e.endpoint && e.endpoint->Headless()) dir = joinNonEmpty({"headless: it has no window you can see", dir});
      return {go + opens(e), dir};
    }
    case 1: {
      // cfg.Dir is checked before it is called; when it is empty, only the "p" hint remains.
      std::string dir = cfg.Dir ? tilde(Clean(cfg.Dir(e, profileName(e)))) : "";
      return {go + opens(e), joinNonEmpty({dir, "p picks another profile"})};
    }
    case 2:
      return {go + opens(e), e.tolvar ? tilde(Clean(e.tolvar->Dir)) : ""};
    case 3:
      return {go + opens(e), "the pairing URL works in any browser, once, for 10 minutes"};
    case 5: {
      std::string path = e.installed ? tilde(Clean(e.installed->Path)) : "";
      // Apps that block debugging get a faint line without the ↵ mark, since they cannot be
      // picked.
      if (e.installed && e.installed->DebugSupport == "disabled") {
        return {"  " + st.faint.Render(displayName(e) + " blocks remote debugging, so it can't be picked"), path};
      }
      return {"  " + opens(e) + " with " + st.key.Render("space") + "; Electron apps can't host wendle", path};
    }
    default:
      return {"", ""};
  }
}

std::string Model::keys() const {
  std::vector<std::pair<std::string, std::string>> pairs = {
      {"↑↓", "move"}, {"↵", "go"}, {"space", "select"}, {"p", "profile"}};
  // The "e" and "h" keys are listed only when order contains groups 5 and 4.
  if (std::find(order.begin(), order.end(), 5) != order.end()) pairs.emplace_back("e", "apps");
  if (std::find(order.begin(), order.end(), 4) != order.end()) pairs.emplace_back("h", "headless");
  pairs.emplace_back("q", "quit");
  return keyBar(pairs);
}

}  // namespace zelk::tui
