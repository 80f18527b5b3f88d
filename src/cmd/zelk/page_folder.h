// Where zelk open puts the pairing page (pairing_page.h): a folder the
// default browser can read and no other user can. That is the cache
// folder's "pair", unless the default browser is a snap: a snap's access to
// the home leaves out its hidden folders, the cache folder among them, but
// each snap reads and writes its own folder ~/snap/<name>/common (snapd
// makes it the first time the snap runs for the user). The page then goes
// to "zelk-pairing" there, made private as the cache's is.
//
// The default browser is the desktop entry that opens HTML files, as
// `xdg-mime query default text/html` names it (the tools the opener
// xdg-open belongs to); it is a snap when its entry names its snap
// ("X-SnapInstanceName", which snapd writes) or starts /snap/bin/<name>.
// What cannot be found out counts as no snap.
//
// Thread-safety: no state. PairingPageFolder blocks (it runs xdg-mime, for
// at most kHandlerWait, and reads the file system): never on a loop thread.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace zelk::cmd {

inline constexpr std::chrono::seconds kHandlerWait{5};

// What the choice reads; the process's by default.
struct PageFolderEnv {
  std::string home;
  std::function<std::string(std::string_view name)> getenv;
  // The desktop entry id ("firefox_firefox.desktop") of the program that
  // opens HTML files; "" when unknown.
  std::function<std::string()> htmlHandler;
};
PageFolderEnv ProcessPageFolderEnv();

// The snap a desktop entry starts, "" when none: its "X-SnapInstanceName",
// else the name in an "Exec=" of /snap/bin/<name>[.<app>]. Only a well-formed
// snap name counts.
std::string SnapOfDesktopEntry(std::string_view entry);

// The snap of the default browser, "" when it is none or cannot be told:
// its desktop entry is looked for in the applications folders of
// $XDG_DATA_HOME and $XDG_DATA_DIRS, then snapd's.
std::string DefaultBrowserSnap(const PageFolderEnv& env);

// The folder for the page. With a snap as the default browser whose
// ~/snap/<name>/common is not a folder of the user's: "the default browser
// is the snap <name>, which cannot read zelk's cache folder, and <folder>,
// which it could, is missing" (or "... is not a folder of yours").
base::Result<std::string> PairingPageFolder(const PageFolderEnv& env = ProcessPageFolderEnv());

}  // namespace zelk::cmd
