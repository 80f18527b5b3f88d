// Turning catalogue locations into folders of one machine.
//
// A `platform` names the operating system a folder is resolved for ("linux"
// on this build; "windows" and "darwin" are understood too, and any other
// name is treated as Linux), the home folder and the environment lookup.
// The catalogue's rows come from the start-up tables (tables.h).
//
// Thread-safety: a const platform may be used from any thread as long as
// its lookup may.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/known.h"

namespace zelk::catalog {

// The operating system this build resolves folders for.
inline constexpr std::string_view kHostOS = "linux";

struct platform {
  std::string os;
  std::string home;
  // The environment lookup; none means every variable reads as empty.
  std::function<std::string(std::string_view)> lookup;

  // Windows: "/" read as "\", the first part without its trailing "\" and
  // later parts without leading and trailing "\", empty parts dropped, the
  // rest joined with "\" and nothing else cleaned. Elsewhere: joined with
  // "/" and cleaned ("." and ".." resolved, empty parts and doubled slashes
  // dropped); no non-empty part gives the empty text.
  std::string join(const std::vector<std::string>& parts) const;
  // The variable's value; empty without a lookup.
  std::string getenv(std::string_view name) const;
  // A Windows root folder ("LOCALAPPDATA"...): its variable when set, else
  // its fixed path, else folders below home. An unknown name is read as
  // "LOCALAPPDATA".
  std::string winRoot(std::string_view root) const;
  // The variable when it is an absolute path, else home joined with
  // `fallback`.
  std::string xdg(std::string_view name, const std::vector<std::string>& fallback) const;
  std::string configDir() const;
  std::string profilesDir() const;
  std::string legacyProfilesDir() const;
  std::string snapCommon(std::string_view snap) const;
  std::string snapProfilesDir(std::string_view snap) const;
  std::string snapLegacyProfilesDir(std::string_view snap) const;
  // The browser's user-data folders for this operating system, best first.
  std::vector<std::string> userDataDirs(const known& browser) const;
  // Candidate executable paths of a Windows install, roots in order.
  std::vector<std::string> windowsInstallPaths(const known& browser) const;
};

// The platform of this machine: kHostOS, the given home folder and lookup.
platform hostPlatform(std::string home, std::function<std::string(std::string_view)> lookup);

// True when the path exists (links followed) and is a folder.
bool isDir(const std::string& path);

}  // namespace zelk::catalog
