/*
 * Keeps the small record of the last launch, moves profiles from the older folders once, and lists
 * the folders that hold profiles. lastPath places last-launch.json beside the profiles folder;
 * LoadLast and SaveLast read and write it. MigrateProfiles builds pairs of older and current
 * folders and hands each distinct target to migrateProfiles. That function lists the older folder,
 * calls migrateProfile for each entry, and then writes the marker that ends the pair for good.
 * PrivateDirs gathers every profile folder once.
 */
#include "browser/last.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <set>
#include <utility>

#include <fmt/format.h>
#include <re2/re2.h>

#include "browser/owner_files.h"
#include "browser/profile.h"
#include "browser/tables.h"
#include "dirs/dirs.h"
#include "json/parse.h"
#include "json/writer.h"
#include "catalog/known.h"

namespace zelk::browser {
namespace {

// Written into the target folder after a pair's pass. While it exists, or when it cannot be
// checked for any reason other than ENOENT, that pair is not migrated again.
constexpr std::string_view kMarker = ".migrated-from-profiles";

// The record is two short texts; anything bigger is not one.
constexpr std::size_t kMaxLastFile = 64 * 1024;

}  // namespace

// Discovery is judged on opts as given, before withDefaults fills them in. The file sits one level
// above the profiles folder, so .../zelk/wendle-profiles gives .../zelk/last-launch.json.
std::string lastPath(const Options& opts) {
  if (!discoveryFor(opts).ownProfiles) return {};
  Options o = opts.withDefaults();
  std::filesystem::path profiles(o.profilesDir());
  return (profiles.parent_path() / "last-launch.json").string();
}

Last LoadLast(const Options& opts) {
  const std::string path = lastPath(opts);
  if (path.empty()) return {};
  // At most kMaxLastFile bytes are read, and a link at the path is not followed; any failure to
  // read, a missing file included, gives an empty record.
  base::Result<std::string> text = dirs::ReadSmall(path, kMaxLastFile, {.noFollow = true, .whole = true});
  if (!text.ok()) return {};
  base::Result<json::Value> v = json::ParseValue(*text);
  if (!v.ok() || !v->IsObject()) return {};
  Last last;
  // A missing or null field stays empty, but a field of another type drops the whole record:
  // {"id":"x","profile":3} loads as an empty Last.
  for (auto [key, field] : {std::pair{"id", &last.ID}, std::pair{"profile", &last.Profile}}) {
    const json::Value* f = v->Find(key);
    if (f == nullptr || f->IsNull()) continue;
    if (!f->IsString()) return {};
    *field = f->GetString();
  }
  return last;
}

base::Error SaveLast(std::string_view id, std::string_view profile, const Options& opts) {
  const std::string path = lastPath(opts);
  if (path.empty() || id.empty()) return {};
  json::ObjectWriter w;
  w.Field("id", id);
  // An empty profile is left out of the file, and LoadLast reads its absence back as "".
  w.FieldOmitEmpty("profile", profile);
  std::filesystem::path parent = std::filesystem::path(path).parent_path();
  // A failure to create the folder returns before anything is written.
  if (base::Error err = internal::MkdirAll(parent.string())) return err;
  return internal::ReplaceFile(path, path + ".tmp", w.Text());
}

std::vector<std::string> MigrateProfiles(const Options& opts) {
  // A ProfilesDir set by the caller turns migration off entirely.
  if (!opts.ProfilesDir.empty()) return {};
  Options o = opts.withDefaults();
  catalog::platform p = o.platform();
  std::vector<std::pair<std::string, std::string>> pairs = {{p.legacyProfilesDir(), p.profilesDir()}};
  // Without tables only the main pair is migrated; each catalogue browser with a snap name adds
  // its snap's pair.
  for (const catalog::known& k : internal::Tabs() ? internal::Tabs()->knownBrowsers : std::vector<catalog::known>{}) {
    if (k.linux_.snap.empty()) continue;
    pairs.emplace_back(p.snapLegacyProfilesDir(k.linux_.snap), p.snapProfilesDir(k.linux_.snap));
  }
  tolvarMatcher tolvar = newTolvarMatcher(p.os, o.Home, o.Getenv, true);
  std::vector<std::string> notices;
  std::set<std::string> targets;
  for (const auto& [from, to] : pairs) {
    // Pairs that share a target are handled once, and the earlier pair wins.
    if (!targets.insert(to).second) continue;
    for (std::string& n : migrateProfiles(from, to, tolvar)) notices.push_back(std::move(n));
  }
  return notices;
}

std::vector<std::string> migrateProfiles(const std::string& from, const std::string& to, const tolvarMatcher& tolvar) {
  // A source folder that tolvar.within accepts is left alone.
  if (tolvar.within(from)) return {};
  const std::string marker = to + "/" + std::string(kMarker);
  struct stat st {};
  if (::lstat(marker.c_str(), &st) == 0 || errno != ENOENT) return {};
  auto names = dirs::ListNames(from);
  // A later start tries again once the older folder can be read.
  if (!names.ok()) return {};
  // The marker is not written on this path, so a later start tries the whole pair again.
  if (base::Error err = internal::MkdirAll(to)) {
    return {fmt::format("can't create {} ({}); ZELK profiles stay in {}", to, err, from)};
  }
  std::vector<std::string> notices;
  for (const std::string& name : *names) {
    if (std::string n = migrateProfile(name, from, to, tolvar); !n.empty()) notices.push_back(std::move(n));
  }
  // The marker is made once every entry has been tried, even when some stayed behind with notices,
  // so those notices appear only this once. If the marker cannot be created, the pass runs again
  // next time.
  int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);
  return notices;
}

std::string migrateProfile(const std::string& name, const std::string& from, const std::string& to,
                           const tolvarMatcher& tolvar) {
  const std::string old = from + "/" + name;
  struct stat st {};
  // A link is not a folder: a profile is moved, never what a link points at.
  if (::lstat(old.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return {};
  // Dot entries, invalid profile names, names matching the tables' tolvarProfile pattern and paths
  // within tolvar are all skipped without a notice.
  if (name.starts_with('.')) return {};
  const catalog::Tables* t = internal::Tabs();
  if (t != nullptr && t->tolvarProfile && re2::RE2::FullMatch(name, *t->tolvarProfile)) return {};
  if (!ValidProfileName(name) || tolvar.within(old)) return {};

  // A profile still owned by a running process stays where it is, with a notice naming that
  // process.
  if (pid_t owner = profileOwner(old); owner != 0) {
    return fmt::format("profile {} is in use by process {}, so it stays in {}; quit that browser, then move it to {}",
                       name, owner, from, to);
  }
  const std::string target = to + "/" + name;
  // lstat sees any entry at the target, a dangling link included.
  if (::lstat(target.c_str(), &st) == 0) {
    return fmt::format("profile {} stays in {}, since {} already exists", name, from, target);
  }
  // Never replaces what appeared at the target in the meantime (a plain
  // rename would replace an empty folder).
  if (::renameat2(AT_FDCWD, old.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0) {
    const int code = errno;
    // ENOENT with the source gone means the entry vanished meanwhile, so no notice is given.
    // EEXIST means something appeared at the target after the check above.
    if (code == ENOENT && ::lstat(old.c_str(), &st) != 0) return {};
    if (code == EEXIST) return fmt::format("profile {} stays in {}, since {} already exists", name, from, target);
    return fmt::format("profile {} stays in {}: {}", name, from,
                       base::FromErrno(code, fmt::format("rename {} {}", old, target)));
  }
  return {};
}

std::vector<std::string> PrivateDirs(const Options& opts) {
  Options o = opts.withDefaults();
  catalog::platform p = o.platform();
  // When ProfilesDir is set, o.profilesDir() is the caller's folder and p.profilesDir() the
  // default one, so both are listed.
  std::vector<std::string> all = {o.profilesDir(), p.profilesDir(), p.legacyProfilesDir(), tolvarRoot(p),
                                  tolvarEnvDir(p)};
  if (const catalog::Tables* t = internal::Tabs()) {
    for (const catalog::known& k : t->knownBrowsers) {
      for (std::string& d : p.userDataDirs(k)) all.push_back(std::move(d));
      if (!k.linux_.snap.empty()) {
        all.push_back(p.snapProfilesDir(k.linux_.snap));
        all.push_back(p.snapLegacyProfilesDir(k.linux_.snap));
      }
      if (!k.linux_.flatpak.empty()) all.push_back(flatpakProfilesDir(p, k.linux_.flatpak));
    }
  }
  std::vector<std::string> out;
  std::set<std::string> seen;
  // Empty entries are dropped, and a repeated folder keeps the position of its first occurrence.
  for (std::string& d : all) {
    if (!d.empty() && seen.insert(d).second) out.push_back(std::move(d));
  }
  return out;
}

}  // namespace zelk::browser
