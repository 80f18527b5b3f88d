// Known browsers: the catalogue's browser rows in the form the rest of the
// program uses, and recognising a browser from the path of its executable.
//
// The lookups (`knownByID`, `priority`, `classifyWindowsExe`,
// `knownByExecutable`, `processApp`) read the start-up table built from the
// built-in catalogue (tables.h). They are pure and may be called from any
// thread; returned pointers stay valid for the life of the process.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/catalog.h"

namespace zelk::catalog {

// One catalogue browser.
struct known {
  std::string id;
  std::string name;
  std::string channel;
  bool chromium = false;  // "chromiumVersion"

  struct Mac {
    std::string bundleID;
    std::string app;
    std::string exe;  // "executable"
    Strings data;     // "dataDir"
  } mac;

  struct Win {
    Strings roots;
    Strings exe;  // each executable path's names joined with "\"
    std::string dataRoot;
    std::string data;  // "dataDir" joined with "\"
    Strings startMenu;
  } win;

  struct Lin {
    Strings bins;
    Strings desktop;  // desktop entry ids
    std::string flatpak;
    std::string snap;
    std::string config;  // "configDir" joined with "/"
    Strings debs;
    std::string snapDir;  // "snapDataDir" joined with "/"
  } linux_;
};

// One `known` per catalogue browser, in catalogue order.
std::vector<known> knownFromCatalog(const Catalog& catalog);

// The first known browser with that id, or nullptr.
const known* knownByID(std::string_view id);

// The browser's position in the catalogue (0 first), or the number of known
// browsers for an id not in the table.
std::size_t priority(std::string_view id);

// The first known browser (catalogue order) one of whose Windows executable
// paths, preceded by "\", ends the path (ignoring case, "/" read as "\");
// nullptr when none does.
const known* classifyWindowsExe(std::string_view path);

// A path ending in ".exe" is classified as a Windows path. Any other path
// matches, in this order: the first browser whose macOS app folder
// ("/<app>/") occurs in it; the browser whose snap or Flatpak installation
// holds it, when its last element is a browser binary's name; the browser
// whose usual Linux install folder and binary end it ("/opt/google/chrome/
// chrome", Debian's "/usr/lib/chromium/chromium", the snap's ".../chromium-
// browser/chrome", a Flatpak's "/app/extra/chrome"); else the first whose
// Linux command name equals its last element. nullptr for an empty path or
// no match: a bare "chrome" outside a known install folder is not judged.
const known* knownByExecutable(std::string_view path);

// The usual install paths of the browser's real binary on Linux
// ("/opt/google/chrome/chrome"), in the order they are looked for.
std::vector<std::string> linuxInstallPaths(std::string_view id);

// The application name of a process with a debugging port: a known
// browser's catalogue name, else the folder name before ".app/", else the
// last path element without ".exe" — empty when that is the file name of a
// known browser's Windows executable (a browser outside its usual place is
// not an application).
std::string processApp(std::string_view path);

}  // namespace zelk::catalog
