/*
 * Turns catalogue folder locations into concrete paths for a chosen operating system, home folder
 * and environment lookup. Catalogue rows are read through Cat(), so when the start-up tables
 * failed every method still returns a path built from home rather than an error. join does the
 * system-specific concatenation, and winRoot and xdg choose between an environment value and a
 * fallback below home. The folder methods compose these with the catalogue's path parts.
 */
#include "catalog/platform.h"

#include <sys/stat.h>

#include <utility>

#include "catalog/tables.h"

namespace zelk::catalog {
namespace {

// The empty catalogue has no Windows roots and no path parts, so winRoot then returns
// join({home}), which is home itself.
const Catalog& Cat() {
  static const Catalog empty;
  const base::Result<Tables>& tables = LoadTables();
  return tables.ok() ? *tables->catalog : empty;
}

// Lexical clean of a slash-separated path: the last element wins over
// ".", "..", doubled and trailing slashes; a rooted path stays rooted and
// ".." never climbs above its root.
std::string Clean(std::string_view path) {
  // An empty path cleans to ".", the same as a path whose elements all cancel out.
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(i, end - i);
    i = end + 1;
    // Empty elements come from leading, doubled or trailing slashes. They are skipped along with
    // ".", so "/a//./b/" gives "/a/b".
    if (part.empty() || part == ".") continue;
    // ".." removes the previous real element. With nothing to remove, a relative path keeps it
    // ("rel/../../x" gives "../x"), while a rooted path drops it ("/../x" gives "/x").
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  // A rooted path with no elements left stays "/", and an emptied relative path becomes ".", so
  // "a/.." gives ".".
  std::string out = rooted ? "/" : "";
  for (std::size_t j = 0; j < parts.size(); ++j) {
    if (j > 0) out += '/';
    out += parts[j];
  }
  return out.empty() ? "." : out;
}

// Trailing copies of `c` are always removed, but leading ones only when `leading` is set. join
// passes false for its first part, so that part keeps any leading backslashes.
std::string TrimChar(std::string s, char c, bool leading) {
  while (!s.empty() && s.back() == c) s.pop_back();
  if (leading) {
    std::size_t n = 0;
    while (n < s.size() && s[n] == c) ++n;
    s.erase(0, n);
  }
  return s;
}

std::vector<std::string> Concat(std::vector<std::string> head, const Strings& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

}  // namespace

std::string platform::join(const std::vector<std::string>& parts) const {
  // Example: {"", "\", "x"} gives "x", because the first two parts are empty after trimming and
  // are skipped. "." and ".." pass through unchanged.
  if (os == "windows") {
    std::string out;
    bool first = true;
    for (std::string part : parts) {
      for (char& c : part) {
        if (c == '/') c = '\\';
      }
      part = TrimChar(std::move(part), '\\', !first);
      first = false;
      if (part.empty()) continue;
      if (!out.empty()) out += '\\';
      out += part;
    }
    return out;
  }
  std::string joined;
  for (const std::string& part : parts) {
    // Empty parts are skipped before joining, so a leading "" cannot turn a relative path into a
    // rooted one.
    if (part.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += part;
  }
  // With no non-empty part the result is "", not the "." that Clean would give.
  return joined.empty() ? std::string() : Clean(joined);
}

std::string platform::getenv(std::string_view name) const { return lookup ? lookup(name) : std::string(); }

std::string platform::winRoot(std::string_view root) const {
  const auto& roots = Cat().platforms.windows.roots;
  auto it = roots.find(std::string(root));
  // An unknown root name reads LOCALAPPDATA's row, including its variable. If even that row is
  // missing, `loc` is empty and the result is home.
  if (it == roots.end()) it = roots.find("LOCALAPPDATA");
  Location loc = it == roots.end() ? Location{} : it->second;
  if (!loc.env.empty()) {
    // An empty variable counts as unset, so the fixed path is used next.
    if (std::string v = getenv(loc.env); !v.empty()) return v;
  }
  if (!loc.absolute.empty()) return loc.absolute;
  return join(Concat({home}, loc.home));
}

std::string platform::xdg(std::string_view name, const std::vector<std::string>& fallback) const {
  std::string v = getenv(name);
  // Only an absolute value counts; a relative value such as "rel/cfg" falls back to home joined
  // with `fallback`.
  if (!v.empty() && v.front() == '/') return v;
  return join(Concat({home}, fallback));
}

std::string platform::configDir() const {
  const Platforms& p = Cat().platforms;
  if (os == "darwin") return join(Concat({home}, p.macos.config.home));
  if (os == "windows") return winRoot("APPDATA");
  return xdg(p.linux_.config.env, p.linux_.config.home);
}

std::string platform::profilesDir() const { return join(Concat({configDir()}, Cat().profiles.root)); }

std::string platform::legacyProfilesDir() const { return join(Concat({configDir()}, Cat().profiles.legacyRoot)); }

std::string platform::snapCommon(std::string_view snap) const {
  return join({home, "snap", std::string(snap), "common"});
}

std::string platform::snapProfilesDir(std::string_view snap) const {
  return join(Concat({snapCommon(snap)}, Cat().profiles.snapRoot));
}

std::string platform::snapLegacyProfilesDir(std::string_view snap) const {
  return join(Concat({snapCommon(snap)}, Cat().profiles.legacyRoot));
}

// Windows and macOS give at most one folder each. Linux gives up to three in order: the XDG config
// folder, its Flatpak copy (only when a config folder is named), and the snap folder.
std::vector<std::string> platform::userDataDirs(const known& browser) const {
  if (os == "windows") {
    if (browser.win.data.empty()) return {};
    return {join({winRoot(browser.win.dataRoot), browser.win.data})};
  }
  if (os == "darwin") {
    if (browser.mac.data.empty()) return {};
    return {join(Concat({home, "Library", "Application Support"}, browser.mac.data))};
  }
  std::vector<std::string> out;
  const known::Lin& l = browser.linux_;
  if (!l.config.empty()) {
    // The variable name here is fixed at XDG_CONFIG_HOME, while configDir takes its name from the
    // catalogue's Linux row.
    out.push_back(join({xdg("XDG_CONFIG_HOME", {".config"}), l.config}));
    if (!l.flatpak.empty()) out.push_back(join({home, ".var", "app", l.flatpak, "config", l.config}));
  }
  // The snap folder needs both the snap name and its data folder, so a browser with only one of
  // them adds nothing.
  if (!l.snap.empty() && !l.snapDir.empty()) out.push_back(join({home, "snap", l.snap, "common", l.snapDir}));
  return out;
}

std::vector<std::string> platform::windowsInstallPaths(const known& browser) const {
  std::vector<std::string> out;
  // Paths are listed root by root, each root giving every executable name before the next root
  // starts.
  for (const std::string& root : browser.win.roots) {
    std::string base = winRoot(root);
    for (const std::string& exe : browser.win.exe) out.push_back(join({base, exe}));
  }
  return out;
}

platform hostPlatform(std::string home, std::function<std::string(std::string_view)> lookup) {
  return platform{std::string(kHostOS), std::move(home), std::move(lookup)};
}

bool isDir(const std::string& path) {
  struct stat st {};
  // stat follows symbolic links, so a link to a folder counts as a folder. A dangling link, a
  // missing path or "" makes stat fail and gives false.
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace zelk::catalog
