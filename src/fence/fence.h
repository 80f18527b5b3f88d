// The folders the program never shares with a page, whatever the user asks:
// its own configuration, data and cache folders and the run folder of its
// control sockets, the folders of the credential broker `morrik`, the
// folders and key file of the secrets tool `dovrin`, and the browsers'
// profile and user-data folders.
//
// On Linux the user's application folders are the XDG configuration, data
// and cache folders, and the machine-wide one is /etc.
//
// Thread-safety: every function is safe from any thread; they read the
// environment, which callers must not change concurrently. Paths() blocks
// on the file system (browser discovery reads catalogues and /proc): loop
// tasks call it on the worker pool.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace zelk::fence {

// The user's configuration folder joined with "zelk"; fails when neither
// $XDG_CONFIG_HOME nor $HOME name one.
[[nodiscard]] base::Result<std::string> ConfigDir();

// The user's data folder joined with "zelk"; ConfigDir() when there is
// none.
[[nodiscard]] base::Result<std::string> DataDir();

// Every folder or file that is never shared, cleaned and absolute, in a
// fixed order (duplicates kept): the program's own folders, the broker's,
// the secrets tool's, then the browsers' private folders. A folder that
// cannot be named is left out.
[[nodiscard]] std::vector<std::string> Paths();

// What the collection reads, so that tests can give their own.
struct Env {
  // The environment; empty values count as unset.
  std::function<std::string(std::string_view)> Getenv;
  // The home folder, when known.
  std::optional<std::string> Home;
  // The browsers' private folders (browser::PrivateDirs in the program).
  std::function<std::vector<std::string>()> BrowserDirs;
};

// Paths() for `env`.
[[nodiscard]] std::vector<std::string> PathsOf(const Env& env);

// The pieces of PathsOf, exposed for their tests.
// The program's configuration, data, cache and control-socket folders.
[[nodiscard]] std::vector<std::string> ownPaths(const Env& env);
// $ZELK_MORRIK_CONFIG, then "zelk-morrik" below the user's configuration
// and data folders and below /etc.
[[nodiscard]] std::vector<std::string> morrikPaths(const Env& env);
// The secrets tool's configuration, state, data and plugins folders (only
// with a home folder), then its key file.
[[nodiscard]] std::vector<std::string> dovrinPaths(const Env& env);
// The variable's value when set and absolute, else `fallback`.
[[nodiscard]] std::string xdg(const Env& env, std::string_view variable, const std::string& fallback);

}  // namespace zelk::fence
