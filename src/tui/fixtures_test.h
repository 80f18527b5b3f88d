// Browser rows and a model configuration for the UI's tests.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "browser/rank.h"
#include "tui/model.h"

namespace zelk::tui::testing {

// An entry for a browser already running with a CDP endpoint: the id gains a "cdp:" prefix, and
// the endpoint repeats the name with source "probe" and an optional user-data directory.
inline browser::Entry Running(std::string id, std::string name, std::string cdp, std::string dir = "") {
  browser::Entry e{.ID = "cdp:" + id, .Kind = "endpoint", .Name = name, .Version = "131.0.6778.86"};
  e.endpoint = browser::Endpoint{.CDP = cdp, .Name = name, .Source = "probe", .UserDataDir = dir};
  return e;
}

inline browser::Entry Headless(std::string id, std::string cdp) {
  browser::Entry e = Running(id, "Chrome", cdp);
  // Only the user agent marks it headless; otherwise it is a running Chrome.
  e.endpoint->UserAgent = "Mozilla/5.0 HeadlessChrome/131.0.0.0";
  return e;
}

inline browser::Entry Installed(std::string id, std::string name, std::string version = "131.0.6778.86",
                                std::string engine = "chromium") {
  browser::Entry e{.ID = id, .Kind = "installed", .Name = name, .Version = version};
  e.installed = browser::Installed{
      .ID = id, .Name = name, .Engine = engine, .Version = version, .Path = "/opt/" + id, .DebugSupport = "supported"};
  // The tier is worked out from the installed record, so it is set only once that record is
  // filled.
  e.Tier = browser::installedTier(*e.installed);
  return e;
}

inline browser::Entry Electron(std::string slug, std::string name, bool blocks = false) {
  // An installed entry with id "electron:<slug>", version 28.1.0 and engine electron; `blocks`
  // turns its debug support to disabled.
  browser::Entry e = Installed("electron:" + slug, name, "28.1.0", "electron");
  if (blocks) e.installed->DebugSupport = "disabled";
  return e;
}

inline browser::Entry TolvarRow(std::string dir) {
  browser::Entry e{.ID = "tolvar", .Kind = "tolvar", .Name = "Chrome · ZELK tolvar profile"};
  e.tolvar = browser::Tolvar{.Dir = dir, .Label = "tolvar", .Port = 0};
  return e;
}

inline browser::Entry Pair() {
  return browser::Entry{.ID = "default-browser", .Kind = "default-browser", .Name = "Default browser"};
}

// What the callbacks saw.
struct Calls {
  // Each Choice passed to Start, in order, and the number of Stop calls.
  std::vector<Choice> started;
  int stops = 0;
};

// A fixed clock, no colour, and profile lists from `profiles` by entry id.
inline Config TestConfig(Calls* calls, std::map<std::string, std::vector<std::string>> profiles = {}) {
  Config cfg;
  cfg.Clock = std::make_shared<loop::ManualClock>(
      Time(std::chrono::sys_days(std::chrono::year(2026) / 3 / 14) + std::chrono::hours(12)));
  // An entry id missing from `profiles` gets an empty list.
  cfg.Profiles = [profiles](const browser::Entry& e) {
    auto it = profiles.find(e.ID);
    return it == profiles.end() ? std::vector<std::string>{} : it->second;
  };
  // Only installed entries get a directory: the profile name when given, else the installed id
  // with each ':' turned into '-', so "electron:x" with no profile ends in "electron-x".
  cfg.Dir = [](const browser::Entry& e, const std::string& p) {
    if (!e.installed) return std::string();
    std::string id = e.installed->ID;
    for (char& c : id) c = c == ':' ? '-' : c;
    return "/home/u/.config/zelk/wendle-profiles/" + (p.empty() ? id : p);
  };
  // Without `calls`, Start and Stop stay unset.
  if (calls) {
    cfg.Start = [calls](const Choice& c) { calls->started.push_back(c); };
    cfg.Stop = [calls] { ++calls->stops; };
  }
  return cfg;
}

// Same mapping as Pressed in dashview_test.cc: "space" as a typed space, single characters as
// text, else the bare name; the last field is false.
inline KeyMsg Key(std::string name) {
  if (name == "space") return KeyMsg{" ", "space", false};
  if (name.size() == 1) return KeyMsg{name, name, false};
  return KeyMsg{"", name, false};
}

// Feeds the keys one by one; gives the model and the last key's command.
inline std::pair<Model, Cmd> Press(Model m, const std::vector<std::string>& keys) {
  // Only the last key's command is kept; with no keys it stays a default Cmd.
  Cmd last;
  for (const std::string& k : keys) {
    auto [next, cmd] = m.Update(Msg(Key(k)));
    m = std::move(next);
    last = std::move(cmd);
  }
  return {std::move(m), std::move(last)};
}

}  // namespace zelk::tui::testing
