// Installed Chromium-family browsers and Electron applications of this
// machine, and the helpers that read install folders and versions.
//
// On Linux a browser is found, per catalogue browser and in this order, at
// the usual install folders of its packages (/opt/google/chrome/chrome,
// Debian's /usr/lib/chromium/chromium...), as a snap (/snap/<name>/current),
// as a Flatpak (its exported launcher below /var/lib/flatpak or the user's
// ~/.local/share/flatpak), as one of its catalogue commands on PATH, and
// through a desktop entry of its catalogue id that starts a program by its
// full path; the first place found gives the record. Versions come from the package
// manager where it records them (a snap's meta/snap.yaml, dpkg's status
// file) and otherwise from the browser itself (`--version`, all browsers
// at once within one time limit, each in a process group of its own that
// is killed at the limit). There is no registry: nothing is read from one.
//
// Every path of the scan is read below `LinuxScan::root` ("" for this
// machine), so tests can lay out a fake machine in a folder.
//
// Thread-safety: no state is kept; every function may run on several
// threads at once. The scan blocks on the file system and on the version
// runs: loop tasks call `ScanInstalled` through the worker pool.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.h"
#include "loop/clock.h"
#include "catalog/known.h"
#include "catalog/platform.h"

namespace zelk::browser {

// One installed browser or Electron application.
struct Installed {
  std::string ID;       // catalogue id, or "electron:" + slug of the app's name
  std::string Name;     // display name
  std::string Engine;   // "chromium" or "electron"
  std::string Channel;  // catalogue channel; empty for Electron apps
  std::string Version;  // empty when unknown
  std::string Path;     // a browser's executable; an Electron app's folder
  std::string Executable;
  std::string BundleID;  // macOS only; never set here
  std::string Via;       // "snap", "flatpak" or empty
  std::string Package;   // the snap name or Flatpak id that goes with Via
  std::string UserDataDir;
  std::string DebugSupport;  // "supported" or "disabled"
  bool DebugBuild = false;

  friend bool operator==(const Installed&, const Installed&) = default;
};

// The record's JSON form: empty optional fields are left out.
[[nodiscard]] json::Value ToJSON(const Installed& in);

// Where the Linux scan looks.
struct LinuxScan {
  catalog::platform plat;  // home folder and environment (PATH)
  std::string root;        // prefix of every system path; "" for this machine
  // Limit of all `--version` runs together; zero or less runs none.
  std::chrono::milliseconds versionLimit{3000};
  std::shared_ptr<loop::Clock> clock;  // of that limit; null: the steady clock
};

// The installed browsers and Electron apps, unique by ID (the first record
// of an id wins), browsers in catalogue order before the Electron apps.
// Blocking; never fails: a missing folder or file only finds nothing.
[[nodiscard]] std::vector<Installed> ScanInstalled(const LinuxScan& scan);

// The Electron applications installed in folders of their own below /opt
// and the user's ~/.local/share (below `scan.root`), in folder name order.
[[nodiscard]] std::vector<Installed> linuxElectronApps(const LinuxScan& scan);

// The version each executable prints for `--version` (the first word that
// is a dotted decimal version), empty for one that fails, prints none or
// is still running at the limit. The runs start together and share the
// limit, measured on `clock` (null: the steady clock); output beyond 4 KiB
// is not read.
[[nodiscard]] std::vector<std::string> versionsOf(const std::vector<std::string>& exes, std::chrono::milliseconds limit,
                                                  const std::shared_ptr<loop::Clock>& clock = nullptr);

// The version of a package in a dpkg status file's text ("Version:" of an
// installed package, without its epoch and Debian revision); empty when
// the package is not installed there.
[[nodiscard]] std::string dpkgVersion(std::string_view status, std::string_view package);

// The "version:" of a snap's meta/snap.yaml text; empty when absent.
[[nodiscard]] std::string snapVersion(std::string_view yaml);

// The highest sub-folder version below `dir` among names that start with
// `prefix` and continue with two or more dot-separated decimal parts; empty
// when there is none or the folder cannot be read.
[[nodiscard]] std::string highestVersionDir(const std::string& dir, std::string_view prefix);

// -1, 0 or 1: part by part as decimal numbers, a missing or non-numeric part
// counting as 0 (so "1.2" equals "1.2.0").
[[nodiscard]] int compareVersions(std::string_view a, std::string_view b);

// The sub-folders of a folder as full paths, in name order; none when it
// cannot be read.
[[nodiscard]] std::vector<std::string> subdirs(const std::string& dir);

// True when the folder's "resources" holds "app.asar" or a folder "app"
// and the folder holds one of Electron's runtime files.
[[nodiscard]] bool isElectronDir(const std::string& dir);

// True for the lower-case name of an updater, uninstaller, crash handler or
// other helper that is not the application itself.
[[nodiscard]] bool helperExe(std::string_view lowerName);

// Lower-case ASCII letters and digits, every run of other characters one
// "-" (none at the start, one trailing dropped): "Microsoft Teams (work)"
// gives "microsoft-teams-work".
[[nodiscard]] std::string slug(std::string_view name);

// The value of `key` in a desktop entry's [Desktop Entry] group (its first
// line "key=value", spaces around "=" and the value left out); empty when
// the group has none.
[[nodiscard]] std::string_view desktopEntryValue(std::string_view entry, std::string_view key);

// The program a desktop entry's "Exec=" line (in its [Desktop Entry] group)
// starts, skipping "env" and VAR=value words; empty unless it is named by a
// full path.
[[nodiscard]] std::string desktopExec(std::string_view entry);

// The first of an executable command text: the quoted part when it starts
// with a double quote that is closed, else up to and including the first
// ".exe" (any case), else the trimmed text.
[[nodiscard]] std::string commandExe(std::string_view command);

}  // namespace zelk::browser
