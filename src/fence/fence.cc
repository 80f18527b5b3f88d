/*
 * Works out which folders and files the program must never share: its own XDG folders and run
 * folder, the morrik broker's folders, the dovrin tool's folders and key file, and the browsers'
 * private folders. Every lookup reads through an Env, so the helpers run the same way on the real
 * process environment (ProcessEnv) or on one a test builds. PathsOf gathers the candidates from
 * ownPaths, morrikPaths, dovrinPaths and BrowserDirs in that order, then keeps only those that
 * clean to an absolute path. ConfigDir and DataDir reuse the same base-folder rules to name the
 * program's own folders.
 */
#include "fence/fence.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

#include "browser/last.h"
#include "browser/options.h"

namespace zelk::fence {
namespace {

// An unset variable and one set to "" both come back as "", which is why Env treats empty values
// as unset.
std::string ProcessGetenv(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  return v != nullptr ? std::string(v) : std::string();
}

std::optional<std::string> ProcessHome() {
  std::string home = ProcessGetenv("HOME");
  // $HOME wins whenever it is non-empty; the password database is only asked when it is missing or
  // empty.
  if (!home.empty()) return home;
  // A service started without $HOME still has an entry in the password
  // database; its folders must be fenced all the same.
  if (const struct passwd* pw = getpwuid(geteuid()); pw != nullptr && pw->pw_dir != nullptr && pw->pw_dir[0]) {
    return std::string(pw->pw_dir);
  }
  return std::nullopt;
}

Env ProcessEnv() {
  return Env{
      .Getenv = ProcessGetenv,
      .Home = ProcessHome(),
      .BrowserDirs = [] { return browser::PrivateDirs(browser::Options{}); },
  };
}

// Trailing slashes on `dir` are dropped, but the root keeps its one slash: Join("/k/", "zelk") is
// "/k/zelk" and Join("/", "x") is "/x". An empty `dir` yields "/" + name, so callers that can have
// no base check for "" first.
std::string Join(std::string_view dir, std::string_view name) {
  std::string out(dir);
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  if (out != "/") out += '/';
  out += name;
  return out;
}

// Lexical clean of an absolute path; "" for anything else.
std::string CleanAbsolute(std::string_view path) {
  // Relative and empty paths give "", which PathsOf uses to drop them.
  if (path.empty() || path[0] != '/') return {};
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    // A ".." at the root is dropped rather than kept, so "/../x" cleans to "/x"; "" and "."
    // elements are skipped, so "/c//x/./" cleans to "/c/x".
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string out;
  for (std::string_view p : parts) {
    out += '/';
    out += p;
  }
  return out.empty() ? "/" : out;
}

// A user base folder: the variable's absolute value, else `homeRel` below
// the home folder; "" when neither is known.
std::string UserBase(const Env& env, std::string_view variable, std::string_view homeRel) {
  // Only an absolute value counts; a relative one such as "relative/data" falls back to the home
  // folder just as an unset one does. The value is returned as is, and Join trims any trailing
  // slash later.
  std::string value = env.Getenv ? env.Getenv(variable) : std::string();
  if (!value.empty() && value[0] == '/') return value;
  if (!env.Home || env.Home->empty()) return {};
  return Join(*env.Home, homeRel);
}

// An empty base stays empty instead of becoming "/zelk" through Join.
std::string ZelkIn(const std::string& base) { return base.empty() ? std::string() : Join(base, "zelk"); }

}  // namespace

base::Result<std::string> ConfigDir() {
  std::string dir = ZelkIn(UserBase(ProcessEnv(), "XDG_CONFIG_HOME", ".config"));
  // Fails only when the variable is unset or relative and no home folder is known either.
  if (dir.empty()) return base::Error::New("neither $XDG_CONFIG_HOME nor $HOME are defined");
  return dir;
}

base::Result<std::string> DataDir() {
  Env env{.Getenv = ProcessGetenv, .Home = ProcessHome()};
  std::string dir = ZelkIn(UserBase(env, "XDG_DATA_HOME", ".local/share"));
  if (!dir.empty()) return dir;
  // Data is empty only when $XDG_DATA_HOME is not absolute and there is no home, yet an absolute
  // $XDG_CONFIG_HOME can still give a configuration folder here.
  return ConfigDir();
}

// Unlike UserBase, the fallback is returned unchanged and no home folder is consulted.
std::string xdg(const Env& env, std::string_view variable, const std::string& fallback) {
  std::string value = env.Getenv ? env.Getenv(variable) : std::string();
  if (!value.empty() && value[0] == '/') return value;
  return fallback;
}

std::vector<std::string> ownPaths(const Env& env) {
  std::vector<std::string> out;
  std::string config = ZelkIn(UserBase(env, "XDG_CONFIG_HOME", ".config"));
  std::string data = ZelkIn(UserBase(env, "XDG_DATA_HOME", ".local/share"));
  // The first four entries are pushed every time, even when empty, so the list always has at least
  // four items before filtering.
  out.push_back(config);
  // With no data folder the configuration folder appears twice.
  out.push_back(data.empty() ? config : data);
  out.push_back(ZelkIn(UserBase(env, "XDG_CACHE_HOME", ".cache")));
  out.push_back(ZelkIn(UserBase(env, "XDG_STATE_HOME", ".local/state")));
  // The control sockets live in the cache folder above, or, when its path
  // is too long for socket names, in the home folder's ".zelk-run".
  if (env.Home && !env.Home->empty()) out.push_back(Join(*env.Home, ".zelk-run"));
  return out;
}

std::vector<std::string> morrikPaths(const Env& env) {
  std::vector<std::string> out;
  // Pushed even when unset; the "" it gives is dropped by PathsOf. "/etc/zelk-morrik" is always
  // added because its base is never empty.
  out.push_back(env.Getenv ? env.Getenv("ZELK_MORRIK_CONFIG") : std::string());
  for (const std::string& base : {UserBase(env, "XDG_CONFIG_HOME", ".config"),
                                  UserBase(env, "XDG_DATA_HOME", ".local/share"), std::string("/etc")}) {
    if (!base.empty()) out.push_back(Join(base, "zelk-morrik"));
  }
  return out;
}

std::vector<std::string> dovrinPaths(const Env& env) {
  std::vector<std::string> out;
  auto get = [&](std::string_view name) { return env.Getenv ? env.Getenv(name) : std::string(); };
  const bool haveHome = env.Home && !env.Home->empty();
  if (haveHome) {
    const std::string& home = *env.Home;
    // Each folder takes the tool's own absolute variable first, then the absolute XDG variable
    // joined with "dovrin", then the home default; relative values at either level are ignored.
    std::string data =
        xdg(env, "DOVRIN_DATA_DIR", Join(xdg(env, "XDG_DATA_HOME", Join(home, ".local/share")), "dovrin"));
    std::string config =
        xdg(env, "DOVRIN_CONFIG_DIR", Join(xdg(env, "XDG_CONFIG_HOME", Join(home, ".config")), "dovrin"));
    std::string state =
        xdg(env, "DOVRIN_STATE_DIR", Join(xdg(env, "XDG_STATE_HOME", Join(home, ".local/state")), "dovrin"));
    // The plugins folder sits below the data folder after any override, so DOVRIN_DATA_DIR=/d
    // gives "/d/plugins".
    std::string plugins = xdg(env, "DOVRIN_PLUGINS_DIR", Join(data, "plugins"));
    out.push_back(config);
    out.push_back(state);
    out.push_back(data);
    out.push_back(plugins);
  }
  std::string key = get("DOVRIN_AGE_KEY_FILE");
  if (!key.empty()) {
    // Only "~" alone or "~" followed by "/" or "\" is expanded, and only with a home folder;
    // "~other/age.txt" stays as it is and is later dropped as not absolute.
    if (key[0] == '~' && haveHome && (key.size() == 1 || key[1] == '/' || key[1] == '\\')) {
      std::string rest = key.substr(1);
      for (char& c : rest) {
        if (c == '\\') c = '/';
      }
      // "~/keys/age.txt" gives rest "/keys/age.txt", whose first character is skipped before
      // joining: "/home/u/keys/age.txt". A bare "~" gives the home folder itself.
      key = rest.empty() ? *env.Home : Join(*env.Home, rest.substr(1));
    }
    // The key file is added whether or not it is absolute; relative values are removed by the
    // cleaning in PathsOf.
    out.push_back(key);
  }
  return out;
}

std::vector<std::string> PathsOf(const Env& env) {
  std::vector<std::string> candidates = ownPaths(env);
  for (std::string& p : morrikPaths(env)) candidates.push_back(std::move(p));
  for (std::string& p : dovrinPaths(env)) candidates.push_back(std::move(p));
  if (env.BrowserDirs) {
    for (std::string& p : env.BrowserDirs()) candidates.push_back(std::move(p));
  }
  std::vector<std::string> out;
  // Cleaning keeps the order and any duplicates; only relative or empty candidates vanish.
  for (const std::string& c : candidates) {
    std::string clean = CleanAbsolute(c);
    if (!clean.empty()) out.push_back(std::move(clean));
  }
  return out;
}

std::vector<std::string> Paths() { return PathsOf(ProcessEnv()); }

}  // namespace zelk::fence
