// The terminal UI of the default run: one model value behind every screen
// (the wait for the browser list, the browser picker, the profile chooser,
// the dashboard with its pairing view, the capability editor, the closing
// screen and the end).
//
//   tui::Program<tui::Model> p(tui::New(cfg));
//   p.Send(tui::Msg(tui::EntriesMsg{entries}));       // from the run's tasks
//   auto end = co_await p.Run(ctx);                   // end->Err(): the run's result
//
// The model is a value: Update takes one message and gives the next model
// and at most one command; View gives the screen's text. The handlers the
// Update dispatches to change a copy in place and give its command.
//
// Thread-safety: a value; the program calls Update and View one at a time.
// Config's callbacks are called from inside Update and View: Start, Stop,
// Apply and NewPairing must return without waiting; Profiles and Dir read
// the file system.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "browser/last.h"
#include "browser/rank.h"
#include "flow/event.h"
#include "loop/clock.h"
#include "tui/caps.h"
#include "tui/settings.h"
#include "tui/dashboard.h"
#include "tui/input.h"
#include "tui/msg.h"
#include "tui/style.h"

namespace zelk::tui {

using Time = std::chrono::system_clock::time_point;

// What the picker hands to Config::Start: the host row first, then the
// extras, and the profiles chosen for them (by entry id).
struct Choice {
  std::vector<browser::Entry> Entries;
  std::map<std::string, std::string> Profiles;
};

using Mode = std::string;
inline constexpr std::string_view kDiscover = "discover";
inline constexpr std::string_view kPick = "pick";
inline constexpr std::string_view kProfile = "profile";
inline constexpr std::string_view kNewProfile = "new-profile";
inline constexpr std::string_view kDashboard = "dashboard";
inline constexpr std::string_view kCaps = "caps";
inline constexpr std::string_view kClosing = "closing";
inline constexpr std::string_view kDone = "done";

struct Config {
  // When set, the picker starts at once with these rows.
  std::optional<std::vector<browser::Entry>> Entries;
  // The existing profile names of an installed browser; unset: none.
  std::function<std::vector<std::string>(const browser::Entry&)> Profiles;
  std::string Profile;  // the --profile flag; empty when none
  browser::Last Last;
  // The folder of a profile of an installed browser; may be unset.
  std::function<std::string(const browser::Entry&, const std::string&)> Dir;
  std::function<void(const Choice&)> Start;  // may be unset
  std::function<void()> Stop;                // may be unset
  bool Color = false;
  std::string Notice;
  // The time of day of the dashboard's notes, ages and uptime; null: the
  // system's.
  std::shared_ptr<loop::Clock> Clock;
  tui::Settings Settings;
  std::string MorrikVersion;
  std::vector<std::string> Runner;
  std::function<base::Error(const std::vector<std::string>&)> CheckRunner;  // may be unset
  std::function<bool()> LiveMounts;                                         // may be unset
  std::function<void(const tui::Settings&, bool relink)> Apply;             // may be unset
  std::function<void()> NewPairing;                                         // may be unset
  // Lists folders for the editor's completion; unset: the real folders.
  std::shared_ptr<FolderLister> Folders;
};

// The ranked browser rows for the picker.
struct EntriesMsg {
  std::vector<browser::Entry> Entries;
  // What discovery could not look at (browser::UnreadNotice); empty when
  // it saw everything.
  std::string Notice;
};
// One run event, with the run event's fields.
struct EventMsg : flow::Event {
  EventMsg() = default;
  explicit EventMsg(const flow::Event& ev) : flow::Event(ev) {}
};
// Replaces the dashboard's notice.
struct NoticeMsg {
  std::string Text;
};
// The run has ended with this result.
struct DoneMsg {
  base::Error Err;
};
// The one-second clock of the dashboard, the editor and the closing screen.
struct tickMsg {
  Time at;
};

// The eleven text styles.
struct styles {
  Style title, faint, cursor, selected, good, warn, bad, accent, section, key, row;
};
styles newStyles(bool color, bool dark);

// A piece of a row in one style.
struct span {
  Style st;
  std::string text;
};

// The picker's groups: 0 running, 1 launch, 2 tolvar profiles, 3 pair,
// 4 headless, 5 Electron apps.
using group = int;
bool folds(group g);
group groupOf(const browser::Entry& e);

// One selectable line of the picker: an entry (its index) or a folding
// group's fold row (-1).
struct item {
  int entry = -1;
  group g = 0;
  friend bool operator==(const item&, const item&) = default;
};

// One line of the picker's scrolling list; `at` is the item it shows or -1.
struct line {
  std::string text;
  int at = -1;
};

struct profilePicker {
  browser::Entry entry;
  std::vector<std::string> rows;
  std::string def;
  int cursor = 0;
  TextInput input;
};

class Model {
 public:
  Cmd Init() const;
  std::pair<Model, Cmd> Update(const Msg& msg) const;
  std::string View() const;
  // The run's result from DoneMsg; none when the UI ended without a run or
  // the run succeeded.
  base::Error Err() const { return err; }

  Config cfg;
  styles st;
  Mode mode;
  std::vector<browser::Entry> entries;
  int cursor = 0;
  bool moved = false;
  std::vector<std::string> selected;
  std::map<std::string, std::string> profiles;
  std::map<std::string, std::vector<std::string>> known;
  profilePicker prof;
  std::string message;
  dashboard dash;
  tui::Settings settings;
  capsEditor caps;
  base::Error err;
  int height = 0;
  int width = 0;
  bool dark = true;
  std::vector<group> order;
  std::map<group, bool> open;
  bool went = false;
  std::string last;
  std::map<std::string, Time> used;
  std::string note;
  std::string unread;  // discovery's notice of what it could not read

  // Key dispatch and quitting (change this model; give the command).
  Cmd key(const KeyMsg& k);
  Cmd quit();
  // A row of a list.
  std::string rowOf(bool selected, const std::vector<span>& spans) const;

  // Picker.
  void setEntries(std::vector<browser::Entry> list);
  std::string lastEntry(const std::vector<browser::Entry>& list) const;
  void applyLast();
  std::vector<item> items() const;
  struct at_ {
    int entry = -1;
    group g = 0;
    bool ok = false;
  };
  at_ at() const;
  const browser::Entry* current() const;
  int firstEntry() const;
  void fold(group g);
  void toggle();
  std::vector<browser::Entry> choice() const;
  Cmd goChoice();
  Cmd pickKey(const KeyMsg& k);

  // Picker view.
  std::string pickView() const;
  std::string header() const;
  std::string sectionHeader(group g) const;
  struct foldTitle_ {
    std::string title, note, key;
  };
  foldTitle_ foldTitle(group g) const;
  std::string foldRow(int i, group g) const;
  std::string entryRow(int i, int k, int nameWidth, int chipWidth) const;
  std::vector<std::string> window(const std::vector<line>& lines, int room) const;
  int nameWidth() const;
  int chipWidth(const std::vector<item>& its, group g) const;
  std::vector<span> chips(int k) const;
  std::string profileName(const browser::Entry& e) const;
  bool profileExists(const browser::Entry& e) const;
  std::string right(const browser::Entry& e) const;
  std::string opens(const browser::Entry& e) const;
  std::string tolvarBrowser(const browser::Entry& e) const;
  std::pair<std::string, std::string> detail() const;
  std::string keys() const;

  // Profile chooser.
  void loadProfiles();
  std::vector<std::string> profileList(const browser::Entry& e) const;
  void openProfiles();
  Cmd profileKey(const KeyMsg& k);
  Cmd newProfileKey(const KeyMsg& k);
  void setProfile(const std::string& name);
  std::string profileView() const;

  // Shared view helpers.
  std::string spread(std::string_view left, std::string_view right) const;
  std::string sectionLine(std::string_view title, std::string_view detail) const;
  std::string field(std::string_view label, std::string_view value) const;
  std::string keyBar(const std::vector<std::pair<std::string, std::string>>& pairs) const;
  std::string logText(int level, std::string_view text) const;

  // Dashboard, pairing view and capability editor.
  std::string dashView() const;
  Cmd pairKey(const KeyMsg& k);
  Cmd openCaps();
  Cmd startInput(capsInput which, int index, const std::string& text);
  Cmd capsKey(const KeyMsg& k);
  Cmd capsListed(const FolderListMsg& msg);
  void capsLooked(const FolderLookMsg& msg);
  std::string capsView() const;

  Time now() const { return loop::Wall(cfg.Clock); }
};

Model New(Config cfg);

// The key's name as every key table matches it.
std::string keyName(const KeyMsg& k);

std::string shortVersion(std::string_view v);
std::string hostPort(std::string_view url);
// The profile name input, `newInput().width` cells wide when the window
// has room.
TextInput newInput();
inline constexpr int kProfileInputWidth = 32;
// Inputs stand two cells in from the window's edge.
inline constexpr int kInputIndent = 2;
std::string majorVersion(std::string_view v);
std::string usedAgo(Time now, Time then);
std::string andList(const std::vector<std::string>& texts);
std::string joinNonEmpty(const std::vector<std::string>& texts);
// The last use of a tolvar profile folder.
std::optional<Time> lastUsed(const std::string& folder);

// Shared text operations.
std::string expandHome(std::string_view text);
std::string tilde(std::string_view path);
std::string quoteArgv(const std::vector<std::string>& words);
base::Result<std::vector<std::string>> splitArgv(std::string_view text);

// The capability names the editor controls.
bool editorControls(std::string_view cap);

}  // namespace zelk::tui
