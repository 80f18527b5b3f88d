// The browser catalogue: one built-in JSON document that lists the
// Chromium-family browsers the program finds and launches, the Electron
// applications it treats apart, ranking tiers, DevTools discovery settings,
// wendle's origin and launch settings, the DevTools guard's protected-origin
// rules, profile folders and platform folders.
//
// `Catalog` mirrors the document: one field per key. Keys the document does
// not know are ignored; a missing (or null) key leaves its field empty. A
// value of the wrong type makes the whole document fail to parse.
//
// Thread-safety: `Default` and `Load` may be called from any thread; `Load`
// parses once and every caller shares the same read-only result.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "json/value.h"

namespace zelk::catalog {

using Strings = std::vector<std::string>;

// The only catalogue schema this program reads.
inline constexpr std::int64_t kSchema = 1;

// macOS install facts of one browser.
struct MacOS {
  std::string bundleId;
  std::string app;         // "Google Chrome.app"
  std::string executable;  // file below Contents/MacOS
  Strings dataDir;         // below Library/Application Support
};

// Windows install facts of one browser; every key optional.
struct Windows {
  Strings roots;                     // root names, see Platforms
  std::vector<Strings> executables;  // each a path below a root
  std::string dataRoot;
  Strings dataDir;  // the user-data folder below dataRoot
  Strings startMenuInternet;
};

// Linux install facts of one browser; every key optional.
struct Linux {
  Strings bins;        // command names
  Strings desktopIds;  // desktop entry ids
  std::string flatpak;
  std::string snap;
  Strings snapDataDir;  // below the snap's common folder
  Strings configDir;    // below the configuration folder
  Strings debs;
};

struct Browser {
  std::string id;
  std::string name;
  std::string channel;
  std::string engine;
  // The browser's own version is the Chromium version.
  bool chromiumVersion = false;
  MacOS macos;
  std::optional<Windows> windows;
  std::optional<Linux> linux_;  // "linux"; the underscore dodges the GNU macro
};

struct ElectronApp {
  std::string bundleId;
  std::string name;
};

struct Electron {
  std::vector<ElectronApp> macosApps;
  Strings debugBlocked;  // applications that refuse remote debugging
  std::string idPrefix;
};

struct Tiers {
  std::int64_t wendleOpen = 0;
  std::int64_t endpoint = 0;
  std::int64_t chrome = 0;
  std::int64_t chromium = 0;
  std::int64_t electron = 0;
  std::int64_t tolvar = 0;
};

struct Rank {
  Tiers tiers;
  std::string chromeId;
};

struct Names {
  std::string electronUserAgent;
  std::string electron;
  std::map<std::string, std::string> products;  // product token -> name
  std::string fallback;
};

struct Process {
  Strings unix_;    // "unix": process listing command, command first
  Strings windows;  // the same on Windows
  std::string portFlag;
  std::string userDataDirFlag;
  Strings valueQuotes;
  std::string valueStop;
  Strings wrappers;
  Strings wrapperSuffixes;
};

struct Discovery {
  std::string activePortFile;
  std::vector<std::int64_t> probePorts;
  std::map<std::string, std::int64_t> sourceRank;
  std::string chromeMajorPattern;
  Names names;
  Process process;
};

// One Preferences value set in a prepared profile.
struct PrefValue {
  Strings path;
  json::Value value;
  std::string form;  // documentation only; never read
};

struct PrefEntry {
  Strings path;
  std::string type;
  std::string form;
};

struct Wendle {
  std::string originScheme;
  std::string originHostPattern;
  Strings excludedLabels;
  Strings excludedLabelPrefixes;
  std::string sitePattern;
  Strings switches;
  Strings disabledFeatures;
  std::vector<PrefValue> prefs;
  std::vector<PrefEntry> discardExceptions;
  std::vector<PrefValue> cleanExit;

  // False for an empty label, an excluded label and a label with an
  // excluded prefix; true otherwise.
  bool IsWendleLabel(std::string_view label) const;
};

struct ErrorPage {
  std::string url;
  std::string target;
  std::string redact;
};

// The DevTools guard's rules; carried here, interpreted by the guard.
struct ProtectedOrigins {
  ErrorPage errorPage;
  Strings domains;
  Strings hosts;
  Strings schemes;
  Strings innerSchemes;
  Strings anySchemes;
  Strings protectedSchemes;
  Strings schemeExceptions;
  std::string aboutScheme;
  Strings targetTypes;
  Strings inheriting;
  std::string unparseable;
  std::string unparseableRefusal;
  std::string refusal;
};

// A folder named by an environment variable, a fixed path or folders below
// the home folder; see platform.h for how they combine.
struct Location {
  std::string env;
  Strings home;
  std::string absolute;
};

struct TolvarRoot {
  Location base;
  Strings path;
};

struct TolvarRoots {
  TolvarRoot macos;
  TolvarRoot linux_;
  TolvarRoot windows;
};

struct Tolvar {
  TolvarRoots roots;
  std::string defaultName;
  std::int64_t defaultPort = 0;
  std::string portSuffix;
  std::string userDataDirEnv;
};

struct Profiles {
  Strings root;
  Strings snapRoot;
  Strings legacyRoot;
  std::string tolvarProfilePattern;
  std::string namePattern;
  Tolvar tolvar;
};

struct ElectronLaunch {
  std::string portFlag;
  std::int64_t minPort = 0;
  std::vector<std::int64_t> reservedPorts;
};

struct Launch {
  Strings chromiumArgs;
  std::string headless;
  std::string disableFeaturesFlag;
  ElectronLaunch electron;
};

struct Registry {
  Strings hives;
  Strings startMenuInternet;
  std::string openCommand;
  std::string appPaths;
  Strings appPathNames;
};

struct MacOSPlatform {
  Location config;
};

struct WindowsPlatform {
  Location config;
  std::map<std::string, Location> roots;
  Registry registry;
};

struct LinuxPlatform {
  Location config;
};

struct Platforms {
  MacOSPlatform macos;
  WindowsPlatform windows;
  LinuxPlatform linux_;
};

// The parsed catalogue document.
struct Catalog {
  std::int64_t schema = 0;
  std::int64_t minChromiumMajor = 0;
  std::vector<Browser> browsers;  // priority order
  Electron electron;
  Rank rank;
  Discovery discovery;
  Wendle wendle;
  ProtectedOrigins protectedOrigins;
  Profiles profiles;
  Launch launch;
  Platforms platforms;
};

// The built-in catalogue document.
std::string_view Default();

// Decodes a catalogue document. Fails with "zelk-browsers catalog: <cause>"
// for text that is not JSON or a value of the wrong type, and with
// "zelk-browsers catalog: schema N, want 1" for another schema.
base::Result<Catalog> Parse(std::string_view document);

// The built-in catalogue, parsed on the first call; every call, from any
// thread, returns the same kept result.
const base::Result<Catalog>& Load();

}  // namespace zelk::catalog
