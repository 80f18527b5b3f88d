// Who manages this copy of the program, and how it knows its own version and
// launcher: a copy that npm installed, or one inside an app bundle, is never
// replaced by `zelk update`; the user is told how to update it instead.
//
// Thread-safety: pure functions, except TakeLauncher (changes the
// environment: call it at load, before any thread exists) and Executable
// (reads /proc).
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "base/result.h"

namespace zelk::update {

enum class Manager {
  kSelf,    // the program manages itself: "zelk update"
  kSource,  // built and installed from source by the source installer
  kNpm,     // installed by npm or run through npx
  kApp,     // inside an application bundle
};

// Settings of the build: how a copy built from source is installed.
inline constexpr std::string_view kSourceInstaller = "its source build";
inline constexpr std::string_view kSourceInstallCommand = "git pull && tools/dev build";

// The build record a toolchain may embed in a program built from source.
struct BuildRecord {
  std::string path;  // the main module
  std::string version;
  std::string sum;
};
// The program's own module, as a build record names it.
inline constexpr std::string_view kModulePath = "zelk";

// The version to use and whether a copy built from source was recognised:
// for the version "dev" with a record of this program's own module, the
// record's version; otherwise `version` as it is. This build's toolchain
// embeds no record, so the program passes none.
[[nodiscard]] std::pair<std::string, bool> Identify(std::string version, const BuildRecord* record = nullptr);

// ZELK_LAUNCHER, removed from the environment so that no child sees it.
[[nodiscard]] std::string TakeLauncher();

// The running program's file, links resolved (the unresolved path when
// resolving fails).
[[nodiscard]] base::Result<std::string> Executable();

// First match: the source flag; the launcher "npm"; a "node_modules"
// segment of the path; a segment ending in ".app" followed by "Contents";
// else the program manages itself.
[[nodiscard]] Manager ManagedBy(std::string_view executable, std::string_view launcher, bool sourceInstalled);

// What a managed copy's user should do instead of `zelk update`; empty for
// a copy that manages itself.
[[nodiscard]] std::string Advice(Manager m, std::string_view executable);
// The command that updates the copy, named in the notice.
[[nodiscard]] std::string UpdateCommand(Manager m);

// "zelk <latest> is available (you have <current>); run `<command>`".
[[nodiscard]] std::string Notice(Manager m, std::string_view latest, std::string_view current);

}  // namespace zelk::update
