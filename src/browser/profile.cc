/*
 * Names and locates the program's browser profiles, detects a live browser holding one through the
 * target of its SingletonLock link, and prepares a profile folder before a launch. prepareProfile
 * creates the folder, refuses it when profileOwner finds a live holder, deletes stale lock, port
 * and session files, then calls seedPreferences. seedPreferences reads Preferences, applies
 * markCleanExit and, when asked, applyWendlePrefs, and rewrites the file through a temporary only
 * when something changed. setPath, Walk and mergeSiteList edit the JSON tree in place and share
 * one changed flag, so an unchanged file is not rewritten. Throwaway, resolvedPath and within
 * decide whether a folder lies inside the temporary folder once links are resolved.
 */
#include "browser/profile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <re2/re2.h>

#include "base/text.h"
#include "browser/owner_files.h"
#include "browser/process.h"
#include "browser/tables.h"
#include "dirs/dirs.h"
#include "json/parse.h"
#include "json/writer.h"
#include "catalog/origin.h"

namespace zelk::browser {

const base::Error errProfileInUse = base::Error::New("profile is in use");

namespace {

namespace fs = std::filesystem;

// Preferences of a long-used profile run to a few MiB; anything far beyond
// is not a Preferences file this program should load whole.
constexpr std::size_t kMaxPreferences = 64u << 20;

// Ignores unlink's result, since a missing file is the usual case here; unlink removes a symlink
// itself, not what it points to.
void RemoveQuietly(const std::string& path) { ::unlink(path.c_str()); }

// The value at the keys, creating (or replacing with) objects on the way.
json::Value& Walk(json::Value& obj, const std::vector<std::string>& keys, std::size_t count, bool& changed) {
  // Only the first count keys are walked, so callers pass size minus one and set the last key
  // themselves; e.g. keys {a,b,c} with count 2 over {"a":5} replaces 5 with an object, adds an
  // empty b and sets changed.
  json::Value* cur = &obj;
  for (std::size_t i = 0; i < count; ++i) {
    json::Value* next = cur->Find(keys[i]);
    // A non-object in the way is overwritten and its value lost; changed records that the tree now
    // differs.
    if (next == nullptr || !next->IsObject()) {
      next = &cur->Set(keys[i], json::Value::Object());
      changed = true;
    }
    cur = next;
  }
  return *cur;
}

}  // namespace

bool ValidProfileName(std::string_view name) {
  const catalog::Tables* t = internal::Tabs();
  if (t == nullptr || !t->profileName) return false;
  // Both checks must pass: the catalogue pattern governs characters and length, and the separate
  // ".." test rejects names such as a..b. Without loaded tables no name is valid.
  return re2::RE2::FullMatch(name, *t->profileName) && name.find("..") == std::string_view::npos;
}

base::Result<std::string> ProfileDir(const Options& opts, const Installed& in, std::string_view name) {
  std::string n(name);
  // An empty name comes from the installed ID, e.g. electron:notion becomes electron-notion, and
  // then passes the same validation as a given name.
  if (n.empty()) {
    n = in.ID;
    std::replace(n.begin(), n.end(), ':', '-');
  }
  if (!ValidProfileName(n)) {
    return base::Errorf("invalid profile name {}: use letters, digits, '.', '_' and '-'", base::Quote(n));
  }
  Options o = opts.withDefaults();
  catalog::platform p = o.platform();
  // Snap and Flatpak browsers cannot reach folders outside their own.
  std::string root = o.profilesDir();
  // The raw opts, not the defaulted o, is checked, so only a folder the caller set overrides the
  // sandbox roots; e.g. ProfilesDir "/own" with a snap browser gives "/own/p".
  if (opts.ProfilesDir.empty() && in.Via == "snap") root = p.snapProfilesDir(in.Package);
  if (opts.ProfilesDir.empty() && in.Via == "flatpak") root = flatpakProfilesDir(p, in.Package);
  return p.join({root, n});
}

std::string flatpakProfilesDir(const catalog::platform& p, std::string_view app) {
  std::vector<std::string> parts = {p.home, ".var", "app", std::string(app), "config"};
  // The catalogue's profiles root segments follow the application's config folder, as they follow
  // the user's config folder for unsandboxed browsers.
  for (const std::string& part : internal::Cat().profiles.root) parts.push_back(part);
  return p.join(parts);
}

pid_t lockPID(std::string_view target) {
  // Splits at the last dash because host names may contain dashes: my-host-name-77 gives 77 and
  // host--5 gives 5.
  std::size_t dash = target.rfind('-');
  if (dash == std::string_view::npos) return 0;
  std::string_view digits = target.substr(dash + 1);
  // At most ten digits keeps n well inside long long before the INT_MAX check; an eleven-digit
  // 99999999999 is rejected outright.
  if (digits.empty() || digits.size() > 10) return 0;
  long long n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return 0;
    n = n * 10 + (c - '0');
  }
  // Zero and values above INT_MAX both map to 0, which callers read as no owner.
  return n > 0 && n <= INT_MAX ? static_cast<pid_t>(n) : 0;
}

pid_t profileOwner(const std::string& dir) {
  char buf[PATH_MAX];
  // readlink does not terminate buf, so n bounds the view; a missing link, a plain file or any
  // error gives n <= 0 and so no owner.
  ssize_t n = ::readlink((dir + "/SingletonLock").c_str(), buf, sizeof buf);
  if (n <= 0) return 0;
  pid_t pid = lockPID(std::string_view(buf, static_cast<std::size_t>(n)));
  // A lock left by a dead process counts as free, so a crashed browser's profile can be reused.
  return pid != 0 && pidAlive(pid) ? pid : 0;
}

bool lockHeld(const std::string& dir) { return profileOwner(dir) != 0; }

base::Error prepareProfile(const std::string& dir, const std::optional<std::vector<std::string>>& sites,
                           const std::shared_ptr<loop::Clock>& clock) {
  // Creation comes first; a path running through a regular file fails here with an error that does
  // not wrap errProfileInUse.
  if (base::Error err = internal::MkdirAll(dir)) return err;
  // The live-owner check precedes every removal so a running browser's locks stay in place.
  if (pid_t owner = profileOwner(dir); owner != 0) {
    return base::WrapText(errProfileInUse,
                          fmt::format("{}: {} is held by process {}", errProfileInUse.Text(), dir, owner));
  }
  // A lockfile that unlink cannot remove, such as a non-empty folder by that name, is treated as
  // in use; only its absence is accepted.
  if (::unlink((dir + "/lockfile").c_str()) != 0 && errno != ENOENT) {
    return base::WrapText(errProfileInUse, fmt::format("{}: {}", errProfileInUse.Text(), dir));
  }
  const catalog::Tables* t = internal::Tabs();
  // Without tables the usual DevTools port file name is used, so a stale port file is still
  // removed.
  const std::string activePort = t == nullptr ? "DevToolsActivePort" : t->activePortFile;
  for (const std::string& name :
       {activePort, std::string("SingletonLock"), std::string("SingletonSocket"), std::string("SingletonCookie")}) {
    RemoveQuietly(dir + "/" + name);
  }
  // The last run's tabs would come back on this launch.
  std::error_code ec;
  // The error code is ignored, so a missing Sessions folder is not a failure.
  fs::remove_all(dir + "/Default/Sessions", ec);
  RemoveQuietly(dir + "/Default/Last Session");
  RemoveQuietly(dir + "/Default/Last Tabs");
  // A Preferences file that cannot be seeded only costs the settings.
  (void)seedPreferences(dir + "/Default/Preferences", sites.value_or(std::vector<std::string>{}), sites.has_value(),
                        clock);
  return {};
}

base::Error seedPreferences(const std::string& path, const std::vector<std::string>& sites, bool apply,
                            const std::shared_ptr<loop::Clock>& clock) {
  // prefs starts as an empty object, so a missing file is seeded from nothing and gets no
  // clean-exit marks.
  json::Value prefs = json::Value::Object();
  bool changed = false;
  base::Result<std::string> text = dirs::ReadSmall(path, kMaxPreferences, {.noFollow = true, .whole = true});
  if (!text.ok()) {
    // Any read failure other than a missing file is returned and nothing is written.
    if (base::ErrnoOf(text.error()) != ENOENT) return text.error();
  } else {
    json::ParseOptions po;
    // Duplicate keys are accepted so a file with repeated keys still loads instead of being left
    // alone.
    po.allowDuplicateKeys = true;
    base::Result<json::Value> v = json::ParseValue(*text, po);
    // Arrays, null, invalid JSON and trailing values all stop here before anything is written.
    if (!v.ok() || !v->IsObject()) return base::Errorf("{}: not a JSON object, left alone", path);
    prefs = std::move(*v);
    changed = markCleanExit(prefs);
  }
  // The wendle settings apply only with apply set; the clock's wall time stamps new site entries.
  if (apply && applyWendlePrefs(prefs, sites, loop::Wall(clock))) changed = true;
  if (!changed) return {};

  // sortKeys false keeps the file's key order, so a rewrite reorders nothing the browser wrote.
  std::string data = json::Encode(prefs, {.html = json::Html::kKeep, .sortKeys = false});
  fs::path parent = fs::path(path).parent_path();
  if (!parent.empty()) {
    if (base::Error err = internal::MkdirAll(parent.string())) return err;
  }
  // The temporary sits beside path in the same folder, so the rename stays on one file system.
  return internal::ReplaceFile(path, path + ".zelk-tmp", data);
}

bool markCleanExit(json::Value& prefs) {
  bool changed = false;
  // Each catalogue clean-exit value goes through setPath, which sets changed only when a value
  // differs.
  for (const catalog::PrefValue& pv : internal::Cat().wendle.cleanExit) {
    setPath(prefs, pv.path, pv.value, changed);
  }
  return changed;
}

bool applyWendlePrefs(json::Value& prefs, const std::vector<std::string>& sites,
                      std::chrono::system_clock::time_point now) {
  const catalog::Wendle& w = internal::Cat().wendle;
  bool changed = false;
  for (const catalog::PrefValue& pv : w.prefs) {
    setPath(prefs, pv.path, pv.value, changed);
  }
  // One stamp serves the whole call, so every site added now gets the same time.
  const std::string stamp = chromeTime(now);
  for (const catalog::PrefEntry& e : w.discardExceptions) {
    // An empty path has no last key to set, so such an entry is skipped.
    if (e.path.empty()) continue;
    // Walk builds every object but the last key, whose kind depends on the entry type.
    json::Value& parent = Walk(prefs, e.path, e.path.size() - 1, changed);
    const std::string& last = e.path.back();
    if (e.type == "list") {
      if (mergeSiteList(parent, last, sites)) changed = true;
    } else if (e.type == "chrome-time-map") {
      json::Value* map = parent.Find(last);
      if (map == nullptr || !map->IsObject()) {
        map = &parent.Set(last, json::Value::Object());
        changed = true;
      }
      for (const std::string& site : sites) {
        // Sites already present keep their earlier stamp; e.g. old.test keeps 13300000000000000
        // while new.test gets now.
        if (map->Find(site) != nullptr) continue;
        map->Set(site, json::Value::String(stamp));
        changed = true;
      }
    }
  }
  return changed;
}

json::Value prefValue(std::string_view raw) {
  base::Result<json::Value> v = json::ParseValue(raw);
  // Text that fails to parse becomes null, which setPath would then store like any other value.
  return v.ok() ? std::move(*v) : json::Value::Null();
}

void setPath(json::Value& obj, const std::vector<std::string>& keys, const json::Value& value, bool& changed) {
  if (keys.empty()) return;
  json::Value& parent = Walk(obj, keys, keys.size() - 1, changed);
  const json::Value* present = parent.Find(keys.back());
  // An equal value leaves changed untouched, which is what lets a second seeding skip the write.
  if (present != nullptr && *present == value) return;
  parent.Set(keys.back(), value);
  changed = true;
}

bool mergeSiteList(json::Value& parent, std::string_view key, const std::vector<std::string>& sites) {
  bool changed = false;
  std::vector<std::string> list;
  std::set<std::string> seen;
  // Non-strings, duplicates or a non-array at key set changed because the rebuilt list drops them;
  // e.g. ["old.test",5,"old.test"] becomes ["old.test"] with changed true before any site is
  // added.
  const json::Value* present = parent.Find(key);
  if (present != nullptr && present->IsArray()) {
    for (const json::Value& item : present->Items()) {
      if (item.IsString() && seen.insert(item.GetString()).second) {
        list.push_back(item.GetString());
      } else {
        changed = true;
      }
    }
  } else {
    changed = true;
  }
  for (const std::string& site : sites) {
    if (seen.insert(site).second) {
      list.push_back(site);
      changed = true;
    }
  }
  json::Value out = json::Value::Array();
  for (std::string& s : list) out.Push(json::Value::String(std::move(s)));
  // The list is always stored, so key holds an array afterwards in every case.
  parent.Set(key, std::move(out));
  return changed;
}

std::string chromeTime(std::chrono::system_clock::time_point t) {
  using std::chrono::microseconds;
  // Seconds from 1601-01-01 to the Unix epoch, in microseconds; the Unix epoch itself therefore
  // gives 11644473600000000.
  constexpr std::int64_t kEpochDeltaMicros = 11'644'473'600LL * 1'000'000;
  const std::int64_t unixMicros = std::chrono::duration_cast<microseconds>(t.time_since_epoch()).count();
  return std::to_string(unixMicros + kEpochDeltaMicros);
}

std::vector<std::string> WendleSites(const std::vector<std::string>& extraOrigins) {
  std::vector<std::string> all;
  const catalog::Tables* t = internal::Tabs();
  // The catalogue pattern goes first, so index 0 is it whenever tables are loaded.
  if (t != nullptr) all.push_back(t->sitePattern);
  for (const std::string& origin : extraOrigins) {
    std::string norm = catalog::NormalizeOrigin(origin);
    std::size_t sep = norm.find("://");
    if (sep != std::string::npos) all.push_back(norm.substr(sep + 3));
  }
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (std::string& s : all) {
    // Empty strings are dropped and a later duplicate loses to the first, keeping input order.
    if (!s.empty() && seen.insert(s).second) out.push_back(std::move(s));
  }
  return out;
}

bool Throwaway(const std::string& dir) {
  std::error_code ec;
  // The standard library takes this from TMPDIR when set; failure means no folder is throwaway.
  fs::path tmp = fs::temp_directory_path(ec);
  if (ec) return false;
  // Both sides are resolved so a link to the temporary folder, or a temporary folder that is
  // itself a link, still compares equal.
  std::string base = resolvedPath(tmp.string());
  std::string path = resolvedPath(dir);
  if (base.empty() || path.empty()) return false;
  return within(base, path);
}

std::string resolvedPath(const std::string& path) {
  if (path.empty()) return {};
  std::error_code ec;
  fs::path abs = fs::absolute(path, ec);
  if (ec) return {};
  // Trailing slashes are stripped next so /tmp/ and /tmp name the same folder.
  std::string norm = abs.lexically_normal().string();
  while (norm.size() > 1 && norm.back() == '/') norm.pop_back();
  fs::path head = norm;
  fs::path rest;
  // Climbs until realpath succeeds on an existing ancestor, carrying the missing tail in rest;
  // e.g. root/ln/a/missing/deeper resolves root/ln/a through the link and appends missing/deeper.
  for (;;) {
    char buf[PATH_MAX];
    if (::realpath(head.c_str(), buf) != nullptr) {
      fs::path out(buf);
      if (!rest.empty()) out /= rest;
      return out.lexically_normal().string();
    }
    fs::path parent = head.parent_path();
    // At the root, or at a path with no file name, nothing further can be resolved and the
    // normalised path is returned as is.
    if (parent == head || head.filename().empty()) return norm;
    rest = rest.empty() ? head.filename() : head.filename() / rest;
    head = parent;
  }
}

bool within(const std::string& base, const std::string& path) {
  // lexically_relative is purely textual, hence the resolved inputs; /tmp against /tmpa/b yields
  // ../tmpa/b and is rejected.
  fs::path rel = fs::path(path).lexically_relative(base);
  if (rel.empty() || rel.is_absolute()) return false;
  const std::string r = rel.string();
  // "." means the same folder and a leading ".." means outside, so only strict descendants pass.
  return r != "." && r != ".." && !r.starts_with("../");
}

}  // namespace zelk::browser
