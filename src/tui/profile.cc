/*
 * Runs the profile picker for installed Chromium entries. openProfiles builds the rows: the
 * default name first, then the other known profiles, then a final "new profile…" row, and switches
 * to kProfile mode. profileKey moves through the rows and either records a choice or switches to
 * kNewProfile to type a name. newProfileKey feeds keys to the text input and validates the name on
 * Enter. setProfile writes the choice into profiles, which profileName in the picker reads back;
 * profileView draws the rows with the current choice marked.
 */
#include "browser/profile.h"

#include <algorithm>

#include "base/text.h"
#include "tui/model.h"
#include "tui/text.h"

namespace zelk::tui {

namespace {

// Always the last row. Callers check both the text and the position, so a listed profile with the
// same text does not open the input.
constexpr std::string_view kNewRow = "new profile…";

// Unlike profileName, this ignores any per-entry choice: the configured profile comes first, then
// the installed ID with ':' turned into '-'.
std::string defaultName(const Config& cfg, const browser::Entry& e) {
  if (!cfg.Profile.empty()) return cfg.Profile;
  std::string id = e.installed ? e.installed->ID : std::string();
  std::replace(id.begin(), id.end(), ':', '-');
  return id;
}

}  // namespace

void Model::loadProfiles() {
  // Rebuilt from scratch; only installed Chromium entries are cached, and profileList calls
  // cfg.Profiles directly for any entry missing here.
  known.clear();
  for (const browser::Entry& e : entries) {
    if (e.Kind == "installed" && e.installed && e.installed->Engine == "chromium") known[e.ID] = cfg.Profiles(e);
  }
}

std::vector<std::string> Model::profileList(const browser::Entry& e) const {
  auto it = known.find(e.ID);
  if (it != known.end()) return it->second;
  return cfg.Profiles(e);
}

void Model::openProfiles() {
  const browser::Entry* e = current();
  if (!e) return;
  // Tolvar entries and anything zelk does not launch as an installed Chromium get a message and no
  // picker.
  if (e->Kind == "tolvar") {
    message = "ZELK tolvar's profile is used as it is; it has no ZELK profiles to choose";
    return;
  }
  if (e->Kind != "installed" || !e->installed || e->installed->Engine != "chromium") {
    message = "profiles are for browsers zelk launches; " + e->Name + " is not one";
    return;
  }
  // A fresh picker each time, so rows and cursor never carry over from another entry.
  prof = profilePicker{};
  prof.entry = *e;
  prof.def = defaultName(cfg, *e);
  prof.rows.push_back(prof.def);
  for (const std::string& name : profileList(*e)) {
    // The default already heads the list and is not repeated.
    if (name != prof.def) prof.rows.push_back(name);
  }
  prof.rows.emplace_back(kNewRow);
  prof.cursor = 0;
  // The cursor starts on the stored choice when it is listed, searching every row but the last,
  // and otherwise on the default at row 0.
  if (auto it = profiles.find(e->ID); it != profiles.end()) {
    auto row = std::find(prof.rows.begin(), prof.rows.end() - 1, it->second);
    if (row != prof.rows.end() - 1) prof.cursor = static_cast<int>(row - prof.rows.begin());
  }
  prof.input = newInput();
  prof.input.placeholderStyle = st.faint;
  prof.input.Fit(kProfileInputWidth, width, kInputIndent);
  mode = Mode(kProfile);
}

void Model::setProfile(const std::string& name) {
  // Choosing the default without a configured profile erases the per-entry choice, so profileName
  // falls back to the default. Any other name is stored, and so is the default when cfg.Profile is
  // set.
  if (name == prof.def && cfg.Profile.empty()) {
    profiles.erase(prof.entry.ID);
    return;
  }
  profiles[prof.entry.ID] = name;
}

Cmd Model::profileKey(const KeyMsg& k) {
  // Any key clears the previous message.
  message.clear();
  const std::string name = keyName(k);
  int n = static_cast<int>(prof.rows.size());
  if (name == "j" || name == "down") {
    if (prof.cursor < n - 1) ++prof.cursor;
  } else if (name == "k" || name == "up") {
    if (prof.cursor > 0) --prof.cursor;
  } else if (name == "enter") {
    // A cursor outside the rows chooses nothing.
    if (prof.cursor < 0 || prof.cursor >= n) return Cmd{};
    const std::string& row = prof.rows[static_cast<std::size_t>(prof.cursor)];
    if (row == kNewRow && prof.cursor == n - 1) {
      mode = Mode(kNewProfile);
      // The typed name is handled by newProfileKey from here on, and the picker stays open behind
      // it.
      return prof.input.Focus();
    }
    setProfile(row);
    mode = Mode(kPick);
  } else if (name == "q" || name == "esc") {
    mode = Mode(kPick);
  }
  return Cmd{};
}

Cmd Model::newProfileKey(const KeyMsg& k) {
  const std::string name = keyName(k);
  // Esc leaves the input and returns to the list with its rows and cursor kept.
  if (name == "esc") {
    mode = Mode(kProfile);
    message.clear();
    prof.input.Blur();
    return Cmd{};
  }
  if (name == "enter") {
    // The value is trimmed before validation, so surrounding spaces never reach the stored name.
    std::string value(base::TrimSpace(prof.input.Value()));
    if (browser::ValidProfileName(value)) {
      setProfile(value);
      message.clear();
      prof.input.Blur();
      mode = Mode(kPick);
    } else {
      // An invalid name keeps the input open with a message explaining the allowed characters.
      message = base::Quote(value) + " is not a profile name: use letters, digits, '.', '_' and '-'";
    }
    return Cmd{};
  }
  // Every other key goes to the text input, which returns its new state and any command.
  auto [in, cmd] = prof.input.Update(Msg(k));
  prof.input = std::move(in);
  return cmd;
}

std::string Model::profileView() const {
  std::string out = st.title.Render("zelk") + " · profile for " + Clean(prof.entry.Name) + "    " +
                    st.faint.Render("↑↓ move · enter choose · esc back") + "\n";
  auto chosen = profiles.find(prof.entry.ID);
  // The mark follows the stored choice, or the default when there is none; the new-profile row is
  // never marked.
  const std::string& mark = chosen != profiles.end() ? chosen->second : prof.def;
  for (std::size_t i = 0; i < prof.rows.size(); ++i) {
    const std::string& row = prof.rows[i];
    bool isNew = i + 1 == prof.rows.size();
    out += static_cast<int>(i) == prof.cursor ? st.cursor.Render("›") + " " : "  ";
    out += (!isNew && row == mark) ? st.selected.Render("●") : "○";
    out += " " + Clean(row);
    if (!isNew && row == prof.def) out += st.faint.Render(" (default)");
    out += "\n";
  }
  if (mode == kNewProfile) out += "\n  " + prof.input.View() + "\n";
  if (!message.empty()) out += "\n" + st.bad.Render(Clean(message)) + "\n";
  return out;
}

}  // namespace zelk::tui
