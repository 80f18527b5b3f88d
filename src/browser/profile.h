// The program's own browser profiles: their names and folders, whether a
// running browser holds one, and preparing one before each launch (stale
// locks and the last run's tabs removed, Preferences seeded so that the
// browser neither freezes nor discards wendle's tabs nor reports a crash).
//
// On Linux a browser holds its profile through the "SingletonLock" link
// ("<host>-<pid>"); there is no lockfile kept open. Preferences are
// rewritten through "<file>.zelk-tmp" and a rename, so a reader sees the old
// file or the new one; folders are created 0700 and files written 0600.
//
// Thread-safety: no state is shared; the functions touch only the folder
// they are given and may run at once for different folders. They block on
// the file system: loop tasks call them through the worker pool.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "browser/installed.h"
#include "browser/options.h"
#include "json/value.h"

namespace zelk::browser {

// "profile is in use"; both in-use failures of prepareProfile wrap it.
extern const base::Error errProfileInUse;

// A letter or digit, then at most 63 letters, digits, '.', '_' or '-', and
// no "..".
[[nodiscard]] bool ValidProfileName(std::string_view name);

// The profile's folder: the profiles root joined with the name (an empty
// name is the browser's ID with ":" read as "-"). Unless `opts.ProfilesDir`
// is set, a snap browser's profiles live in its snap's common folder and a
// Flatpak browser's in its application folder, the only places their
// sandboxes let them write. Fails
// with "invalid profile name \"<name>\": use letters, digits, '.', '_' and
// '-'". Nothing is created.
[[nodiscard]] base::Result<std::string> ProfileDir(const Options& opts, const Installed& in, std::string_view name);

// The wendle profiles folder inside a Flatpak application's own
// configuration folder (~/.var/app/<id>/config/zelk/wendle-profiles).
[[nodiscard]] std::string flatpakProfilesDir(const catalog::platform& p, std::string_view app);

// The process id after the last "-" of a SingletonLock target; 0 when
// there is none that is a positive process id.
[[nodiscard]] pid_t lockPID(std::string_view target);

// The live process that holds the profile through its SingletonLock; 0
// when none does.
[[nodiscard]] pid_t profileOwner(const std::string& dir);

// True when a running browser holds the profile.
[[nodiscard]] bool lockHeld(const std::string& dir);

// Makes the folder ready for a launch: created (0700), refused when a live
// browser holds it, its locks, DevTools port file and saved tabs removed,
// and its Preferences seeded (the wendle settings only when `sites` is
// given, new sites stamped with `clock`'s time of day, null: the system's).
// A Preferences file that cannot be seeded is left as it is.
[[nodiscard]] base::Error prepareProfile(const std::string& dir, const std::optional<std::vector<std::string>>& sites,
                                         const std::shared_ptr<loop::Clock>& clock = nullptr);

// Marks a clean exit in the Preferences file and, with `apply`, sets the
// wendle settings and site exceptions; writes only when something changed.
// A file that is not a JSON object fails with "<path>: not a JSON object,
// left alone" and is not touched. A missing file starts empty (and gets no
// clean-exit marks). New sites are stamped with `clock`'s time of day.
[[nodiscard]] base::Error seedPreferences(const std::string& path, const std::vector<std::string>& sites, bool apply,
                                          const std::shared_ptr<loop::Clock>& clock = nullptr);

// The catalogue's clean-exit values set; true when something changed.
bool markCleanExit(json::Value& prefs);
// The catalogue's wendle values and the sites' discard exceptions set (new
// sites get `now`); true when something changed.
bool applyWendlePrefs(json::Value& prefs, const std::vector<std::string>& sites,
                      std::chrono::system_clock::time_point now);

// A catalogue value as a tree with numbers as text; null when it does not
// decode.
[[nodiscard]] json::Value prefValue(std::string_view raw);
// Sets the value at the key path, creating objects on the way (replacing
// non-objects); `changed` is set when anything differs afterwards.
void setPath(json::Value& obj, const std::vector<std::string>& keys, const json::Value& value, bool& changed);
// The string elements of parent[key], each once, followed by the sites not
// yet there; true when the stored list differs from what was there.
bool mergeSiteList(json::Value& parent, std::string_view key, const std::vector<std::string>& sites);
// Microseconds since 1601-01-01 UTC, Chrome's time base, in decimal.
[[nodiscard]] std::string chromeTime(std::chrono::system_clock::time_point t);

// The catalogue's site pattern, then the host (and port) of each extra
// origin that normalises, each once.
[[nodiscard]] std::vector<std::string> WendleSites(const std::vector<std::string>& extraOrigins);

// True when the folder lies strictly inside the system's temporary folder
// (links resolved on both sides).
[[nodiscard]] bool Throwaway(const std::string& dir);
// The absolute path with the links of its longest existing leading part
// resolved; empty for an empty path.
[[nodiscard]] std::string resolvedPath(const std::string& path);
// True when `path` lies strictly inside `base` (compared exactly, as Linux
// file systems name folders).
[[nodiscard]] bool within(const std::string& base, const std::string& path);

}  // namespace zelk::browser
