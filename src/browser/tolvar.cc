/*
 * Derives the older edition's profile folders from the catalogue and the environment, and tells
 * whether a path belongs to one. tolvarName, TolvarLabel and tolvarPort convert between ports,
 * folder names and labels, while tolvarRoot and the environment override give the two places a
 * profile can live. tolvarMatcher keeps the root and the override both as given and as resolved by
 * realpath, and compares paths lexically after cleaning.
 */
#include "browser/tolvar.h"

#include <dirent.h>
#include <limits.h>
#include <stdlib.h>

#include <algorithm>
#include <cctype>
#include <charconv>

#include <re2/re2.h>

#include "browser/tables.h"

namespace zelk::browser {
namespace {

using internal::Cat;

const catalog::TolvarRoot& RootEntry(std::string_view os) {
  const catalog::TolvarRoots& r = Cat().profiles.tolvar.roots;
  if (os == "darwin") return r.macos;
  if (os == "windows") return r.windows;
  return r.linux_;
}

// False when the tables failed to load or hold no pattern; the whole name must match, not a part
// of it.
bool MatchesPattern(std::string_view name) {
  const catalog::Tables* t = internal::Tabs();
  return t != nullptr && t->tolvarProfile && RE2::FullMatch(name, *t->tolvarProfile);
}

std::string Resolved(const std::string& path) {
  char buf[PATH_MAX];
  if (path.empty() || ::realpath(path.c_str(), buf) == nullptr) return {};
  return buf;
}

// The path as given, then its resolved form only when that differs: a link "/h/p" to "/d/p" gives
// both, and an empty path gives nothing.
std::vector<std::string> AddResolved(std::string path) {
  std::vector<std::string> out;
  if (path.empty()) return out;
  std::string real = Resolved(path);
  out.push_back(std::move(path));
  if (!real.empty() && real != out.front()) out.push_back(std::move(real));
  return out;
}

std::string Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

// The host platform's join of a single part does the lexical cleaning; an empty path becomes ".".
std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  return catalog::hostPlatform("", nullptr).join({std::string(path)});
}

// The parent folder as a lexical step: "/a/b" gives "/a", "/a" gives "/",
// "a" gives ".".
std::string Parent(const std::string& cleaned) {
  std::size_t slash = cleaned.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return CleanPath(cleaned.substr(0, slash));
}

}  // namespace

// A value that is neither "tolvar" nor starts with "tolvar:" succeeds with tolvar false; only a
// bad port is an error.
base::Result<TolvarProfileArg> ParseTolvarProfile(std::string_view value) {
  if (value == "tolvar") return TolvarProfileArg{0, true};
  if (!value.starts_with("tolvar:")) return TolvarProfileArg{0, false};
  std::string_view rest = value.substr(7);
  int port = 0;
  auto [p, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), port);
  // Canonical means non-empty, no leading zero and every character consumed: "tolvar:09222",
  // "tolvar:" and "tolvar:80x" fail, overflow fails through ec, and "tolvar:-5" parses but fails
  // the range check.
  const bool canonical = !rest.empty() && rest.front() != '0' && ec == std::errc() && p == rest.data() + rest.size();
  if (!canonical || port < 1 || port > 65535) {
    return base::Errorf("--profile {}: the port after tolvar: must be 1-65535", value);
  }
  return TolvarProfileArg{port, true};
}

std::string TolvarLabel(int port) {
  // Port 0 and the catalogue's default port share one label.
  if (port == 0 || port == Cat().profiles.tolvar.defaultPort) return "tolvar";
  return "tolvar:" + std::to_string(port);
}

std::string tolvarName(int port) {
  const catalog::Tolvar& t = Cat().profiles.tolvar;
  if (port == 0 || port == t.defaultPort) return t.defaultName;
  std::string suffix = t.portSuffix;
  // Only the first "{port}" is replaced: a suffix "-{port}" with port 9333 gives the default name
  // plus "-9333", and a suffix without the placeholder is appended unchanged.
  if (std::size_t i = suffix.find("{port}"); i != std::string::npos) suffix.replace(i, 6, std::to_string(port));
  return t.defaultName + suffix;
}

int tolvarPort(std::string_view name) {
  const std::string& def = Cat().profiles.tolvar.defaultName;
  // The leading characters are skipped by count, not compared with the default name; callers pass
  // names that already matched the tolvar pattern.
  if (name.size() <= def.size()) return 0;
  std::string_view rest = name.substr(def.size());
  while (!rest.empty() && rest.front() == '-') rest.remove_prefix(1);
  int port = 0;
  // After the dashes, "9333" gives 9333, while "70000" or "x" falls to 0 below.
  auto [p, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), port);
  // A number that no port can have is read as the default folder, like one
  // that does not parse: a label must stay one that --profile accepts.
  if (rest.empty() || ec != std::errc() || p != rest.data() + rest.size() || port < 0 || port > 65535) return 0;
  return port;
}

std::string tolvarRoot(const catalog::platform& p) {
  const catalog::TolvarRoot& entry = RootEntry(p.os);
  std::string base;
  if (!entry.base.env.empty()) {
    std::string v = p.getenv(entry.base.env);
    // XDG asks that a relative value be ignored.
    const bool xdg = p.os != "darwin" && p.os != "windows";
    if (!v.empty() && (!xdg || v.front() == '/')) base = std::move(v);
  }
  // Without a usable variable, the base is home joined with the entry's home parts.
  if (base.empty()) {
    std::vector<std::string> parts{p.home};
    parts.insert(parts.end(), entry.base.home.begin(), entry.base.home.end());
    base = p.join(parts);
  }
  std::vector<std::string> parts{base};
  parts.insert(parts.end(), entry.path.begin(), entry.path.end());
  return p.join(parts);
}

std::string tolvarEnvDir(const catalog::platform& p) {
  if (!p.lookup) return {};
  return Trim(p.getenv(Cat().profiles.tolvar.userDataDirEnv));
}

std::string tolvarDir(const catalog::platform& p, int port) {
  // A non-empty override wins for every port, so all ports then map to one folder.
  if (std::string ov = tolvarEnvDir(p); !ov.empty()) return ov;
  return p.join({tolvarRoot(p), tolvarName(port)});
}

std::vector<std::string> tolvarRootDirs(const catalog::platform& p) {
  const std::string root = tolvarRoot(p);
  std::vector<std::string> names;
  if (DIR* d = ::opendir(root.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string_view n = e->d_name;
      if (n != "." && n != ".." && MatchesPattern(n)) names.emplace_back(n);
    }
    ::closedir(d);
  }
  // Name order is fixed before isDir drops entries that are not folders.
  std::sort(names.begin(), names.end());
  std::vector<std::string> out;
  for (const std::string& n : names) {
    std::string dir = p.join({root, n});
    if (catalog::isDir(dir)) out.push_back(std::move(dir));
  }
  return out;
}

std::vector<std::string> tolvarDirs(const catalog::platform& p) {
  std::vector<std::string> out = tolvarRootDirs(p);
  if (std::string ov = tolvarEnvDir(p); !ov.empty() && catalog::isDir(ov)) out.push_back(std::move(ov));
  return out;
}

std::string TolvarProfileDirFor(std::string_view os, int port, const Options& opts) {
  Options o = opts.withDefaults();
  return tolvarDir(catalog::platform{std::string(os), o.Home, o.Getenv}, port);
}

Tolvar TolvarProfileFor(int port, const Options& opts) {
  return Tolvar{TolvarProfileDirFor(catalog::kHostOS, port, opts), TolvarLabel(port), port};
}

std::vector<Tolvar> FindTolvarProfiles(const Options& opts) {
  if (!discoveryFor(opts).ownProfiles) return {};
  Options o = opts.withDefaults();
  const catalog::platform p = o.platform();
  // With an override set, the root is not scanned: the result is that folder alone with port 0, or
  // nothing when it is not a folder.
  if (std::string ov = tolvarEnvDir(p); !ov.empty()) {
    if (!catalog::isDir(ov)) return {};
    return {Tolvar{ov, TolvarLabel(0), 0}};
  }
  std::vector<Tolvar> out;
  for (const std::string& dir : tolvarRootDirs(p)) {
    // A name whose number cannot be a port gets 0 and the default label; the stable_sort below
    // keeps name order among equal ports.
    int port = tolvarPort(dir.substr(dir.rfind('/') + 1));
    out.push_back(Tolvar{dir, TolvarLabel(port), port});
  }
  std::stable_sort(out.begin(), out.end(), [](const Tolvar& a, const Tolvar& b) { return a.Port < b.Port; });
  return out;
}

tolvarMatcher newTolvarMatcher(std::string_view os, std::string home,
                               std::function<std::string(std::string_view)> lookup, bool enabled) {
  tolvarMatcher m;
  m.enabled_ = enabled;
  if (!enabled) return m;
  const catalog::platform p{std::string(os), std::move(home), std::move(lookup)};
  // Root and override are each kept as given and as resolved, so either spelling of a path can
  // match.
  m.roots_ = AddResolved(tolvarRoot(p));
  m.overrides_ = AddResolved(tolvarEnvDir(p));
  return m;
}

bool tolvarMatcher::is(std::string_view path) const {
  if (!enabled_ || path.empty()) return false;
  return isAny(withReal(path));
}

bool tolvarMatcher::isAny(const std::vector<std::string>& forms) const {
  if (!enabled_) return false;
  for (const std::string& form : forms) {
    for (const std::string& ov : overrides_) {
      if (samePath(form, ov)) return true;
    }
    // With root "/r", the form "/r/p/" normalizes to "/r/p", whose parent "/r" matches when "p"
    // fits the pattern; a form without "/" can match only an override.
    std::string n = normPath(form);
    std::size_t slash = n.rfind('/');
    if (slash == std::string::npos) continue;
    std::string parent = slash == 0 ? "/" : n.substr(0, slash);
    if (!MatchesPattern(std::string_view(n).substr(slash + 1))) continue;
    for (const std::string& root : roots_) {
      if (samePath(parent, root)) return true;
    }
  }
  return false;
}

bool tolvarMatcher::within(std::string_view path) const {
  if (!enabled_ || path.empty()) return false;
  // Each level calls is, so links are resolved at every step; the loop stops at "/" or ".", which
  // are their own parents. For "/r/p/Default", the second step checks "/r/p", which matches when
  // "p" fits the pattern.
  std::string cur = CleanPath(path);
  for (;;) {
    if (is(cur)) return true;
    std::string parent = Parent(cur);
    if (parent == cur) return false;
    cur = std::move(parent);
  }
}

std::string normPath(std::string_view path) {
  std::string n = CleanPath(path);
  while (n.size() >= 2 && n.back() == '/') n.pop_back();
  return n;
}

bool samePath(std::string_view a, std::string_view b) { return normPath(a) == normPath(b); }

std::vector<std::string> withReal(std::string_view path) {
  // An empty path still yields one empty form, so loops over the forms run once.
  if (path.empty()) return {std::string()};
  return AddResolved(std::string(path));
}

bool SameDir(std::string_view a, std::string_view b) {
  // Every pair of forms is compared, so a link and its target count as the same folder.
  for (const std::string& x : withReal(a)) {
    for (const std::string& y : withReal(b)) {
      if (samePath(x, y)) return true;
    }
  }
  return false;
}

}  // namespace zelk::browser
