// Three services around the profile folders: the record of the browser and
// profile the default run last launched, the one-time move of profiles from
// the older folder layout into the wendle profiles folder, and the folders
// no capability may ever share because they hold browser profiles.
//
// On Linux the pairs migrated are the configuration folder's
// zelk/profiles -> zelk/wendle-profiles and, for each browser packaged as
// a snap, the same two folders below the snap's common folder.
//
// Thread-safety: no state is kept; each function runs on its caller's
// thread and blocks on the file system (loop tasks use the worker pool).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "browser/options.h"
#include "browser/tolvar.h"

namespace zelk::browser {

// The browser and profile the default run last launched.
struct Last {
  std::string ID;
  std::string Profile;  // omitted from the file when empty

  friend bool operator==(const Last&, const Last&) = default;
};

// "last-launch.json" beside the wendle profiles folder; empty when
// ZELK_DISCOVERY leaves out the own profiles (`opts` as the caller gave
// them).
[[nodiscard]] std::string lastPath(const Options& opts);

// The record; an empty one when there is none or it does not decode.
[[nodiscard]] Last LoadLast(const Options& opts);

// Writes the record through "<file>.tmp" (0600, folder 0700). Nothing is
// written, and no error given, for an empty id or an empty lastPath.
[[nodiscard]] base::Error SaveLast(std::string_view id, std::string_view profile, const Options& opts);

// Moves the profiles of the older folders into the wendle profiles folders
// once (a marker file ends it for good); the notices tell the user about
// profiles that stayed behind. Nothing when `opts.ProfilesDir` is set.
[[nodiscard]] std::vector<std::string> MigrateProfiles(const Options& opts);
[[nodiscard]] std::vector<std::string> migrateProfiles(const std::string& from, const std::string& to,
                                                       const tolvarMatcher& tolvar);
// The notice for one entry of `from`; empty when it moved or was skipped.
[[nodiscard]] std::string migrateProfile(const std::string& name, const std::string& from, const std::string& to,
                                         const tolvarMatcher& tolvar);

// The folders that hold browser profiles: the wendle profiles folders, the
// older profiles folder, the older edition's profile folders and every
// known browser's user-data folders and the wendle profiles folders inside
// its snap or Flatpak, each once. They need not exist.
[[nodiscard]] std::vector<std::string> PrivateDirs(const Options& opts);

}  // namespace zelk::browser
