// The older edition's profile folders ("tolvar" profiles): their names,
// labels and folders, the search for them, the matcher that says whether a
// path is (or lies within) one, and the folder comparison SameDir.
//
// On Linux the root is $XDG_STATE_HOME/zelk/profiles (an absolute value
// only, as XDG asks), else ~/.local/state/zelk/profiles; folder names compare
// exactly, letter case included, as the file system does. Nothing here
// starts a process; only folders are listed and links resolved.
//
// Thread-safety: pure functions and read-only values; any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "browser/options.h"
#include "catalog/platform.h"

namespace zelk::browser {

struct Tolvar {
  std::string Dir;
  std::string Label;  // "tolvar" for the default port, else "tolvar:<port>"
  int Port = 0;       // 0 for the default folder

  friend bool operator==(const Tolvar&, const Tolvar&) = default;
};

struct TolvarProfileArg {
  int port = 0;
  bool tolvar = false;
};

// Reads a --profile value: "tolvar" (port 0), "tolvar:<1-65535>" in its
// canonical decimal form, or something else (not tolvar). A bad port fails
// with "--profile <value>: the port after tolvar: must be 1-65535".
[[nodiscard]] base::Result<TolvarProfileArg> ParseTolvarProfile(std::string_view value);

[[nodiscard]] std::string TolvarLabel(int port);
// The folder name for a port: "quenby-chrome" or "quenby-chrome-<port>".
[[nodiscard]] std::string tolvarName(int port);
// The port in a folder name that matches the tolvar pattern; 0 for the
// default folder and for a number that cannot be a port.
[[nodiscard]] int tolvarPort(std::string_view name);

[[nodiscard]] std::string tolvarRoot(const catalog::platform& p);
[[nodiscard]] std::string tolvarEnvDir(const catalog::platform& p);
[[nodiscard]] std::string tolvarDir(const catalog::platform& p, int port);
// The root's entries that match the tolvar pattern and are folders (links
// followed), in name order.
[[nodiscard]] std::vector<std::string> tolvarRootDirs(const catalog::platform& p);
// tolvarRootDirs, then the ZELK_USER_DATA_DIR folder when it is one.
[[nodiscard]] std::vector<std::string> tolvarDirs(const catalog::platform& p);

[[nodiscard]] std::string TolvarProfileDirFor(std::string_view os, int port, const Options& opts);
[[nodiscard]] Tolvar TolvarProfileFor(int port, const Options& opts);
// The tolvar profiles on this machine, sorted by port (name order among
// equal ports); none when discovery leaves out the own profiles.
[[nodiscard]] std::vector<Tolvar> FindTolvarProfiles(const Options& opts);

class tolvarMatcher {
 public:
  tolvarMatcher() = default;
  // True when the path (or its resolved form) is the override folder, or a
  // folder right below the root whose name matches the tolvar pattern.
  [[nodiscard]] bool is(std::string_view path) const;
  // As `is`, for the forms withReal gave of a path (read already).
  [[nodiscard]] bool isAny(const std::vector<std::string>& forms) const;
  // True when the path or one of its parents `is` a tolvar profile.
  [[nodiscard]] bool within(std::string_view path) const;

 private:
  friend tolvarMatcher newTolvarMatcher(std::string_view, std::string, std::function<std::string(std::string_view)>,
                                        bool);
  bool enabled_ = false;
  std::vector<std::string> roots_;
  std::vector<std::string> overrides_;
};

// A matcher for the system's root and the ZELK_USER_DATA_DIR override; one
// that is not enabled matches nothing.
[[nodiscard]] tolvarMatcher newTolvarMatcher(std::string_view os, std::string home,
                                             std::function<std::string(std::string_view)> lookup, bool enabled);

// Cleaned lexically ("." and "..", doubled separators), trailing "/"
// removed from anything longer than one character.
[[nodiscard]] std::string normPath(std::string_view path);
[[nodiscard]] bool samePath(std::string_view a, std::string_view b);
// The path and, when every link in it resolves to another path, that path.
[[nodiscard]] std::vector<std::string> withReal(std::string_view path);
// True when any form withReal gives of one is samePath with any of the other.
[[nodiscard]] bool SameDir(std::string_view a, std::string_view b);

}  // namespace zelk::browser
