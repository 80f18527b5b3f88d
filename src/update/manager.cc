/*
 * Works out which installer manages the running copy and turns that into text for the user.
 * ManagedBy and npmAdvice both split the executable path with segments, which turns backslashes
 * into slashes so that Windows-style paths split the same way. ManagedBy walks the segments in
 * order, and the first segment that decides wins. Advice and Notice then format messages for the
 * chosen Manager. Identify and TakeLauncher supply the version and launcher that callers pass in;
 * TakeLauncher removes the variable as it reads it, so a second call returns empty.
 */
#include "update/manager.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include <fmt/format.h>

#include "update/version.h"

namespace zelk::update {

namespace {

// The returned views point into `storage`, so the caller must keep it alive and unchanged while
// using them. A leading slash gives an empty first segment and a trailing slash an empty last one:
// "/a/b" gives "", "a", "b".
std::vector<std::string_view> segments(std::string_view path, std::string& storage) {
  storage.assign(path);
  for (char& c : storage) {
    if (c == '\\') c = '/';
  }
  std::vector<std::string_view> out;
  std::string_view rest = storage;
  for (;;) {
    size_t slash = rest.find('/');
    out.push_back(rest.substr(0, slash));
    if (slash == std::string_view::npos) return out;
    rest.remove_prefix(slash + 1);
  }
}

bool hasSegment(const std::vector<std::string_view>& segs, std::string_view name) {
  for (std::string_view s : segs) {
    if (s == name) return true;
  }
  return false;
}

// The older edition is named when a "node_modules" segment is directly followed by "zelky", or
// when the folder up to the last "node_modules" holds zelky/package.json; otherwise the current
// package is named. The npx wording is used when any segment is exactly "_npx".
std::string npmAdvice(std::string_view executable) {
  std::string storage;
  auto segs = segments(executable, storage);
  bool older = false;
  int last = -1;
  for (size_t i = 0; i < segs.size(); i++) {
    if (segs[i] != "node_modules") continue;
    last = static_cast<int>(i);
    if (i + 1 < segs.size() && segs[i + 1] == "zelky") older = true;
  }
  // The folder is rebuilt from the segments, and the empty first segment of an absolute path
  // restores its slash: "", "g", "node_modules" becomes "/g/node_modules/".
  if (!older && last >= 0) {
    std::string folder;
    for (int i = 0; i <= last; i++) folder += std::string(segs[static_cast<size_t>(i)]) + "/";
    struct stat st {};
    older = ::stat((folder + "zelky/package.json").c_str(), &st) == 0;
  }
  std::string spec = older ? "zelky@next" : "@ondrax/zelk@latest";
  if (hasSegment(segs, "_npx"))
    return fmt::format("zelk was installed with npm (npx); run `npx {}` for the latest", spec);
  return fmt::format("zelk was installed with npm; update it with `npm install -g {}`, or run the latest with `npx {}`",
                     spec, spec);
}

}  // namespace

// A record is used only when all of these hold: the version is "dev", the record is for this
// module, its sum is not empty, and its version is neither empty nor "(devel)". The tests show
// "v1.7.0" coming back as "1.7.0".
std::pair<std::string, bool> Identify(std::string version, const BuildRecord* record) {
  if (version == "dev" && record && record->path == kModulePath && !record->sum.empty() && !record->version.empty() &&
      record->version != "(devel)") {
    return {Normalize(record->version), true};
  }
  return {std::move(version), false};
}

std::string TakeLauncher() {
  const char* v = ::getenv("ZELK_LAUNCHER");
  std::string out = v ? v : "";
  ::unsetenv("ZELK_LAUNCHER");
  return out;
}

base::Result<std::string> Executable() {
  char buf[PATH_MAX + 1];
  // readlink does not add a terminator, so the string is built from the returned length; reading
  // at most PATH_MAX bytes fits the PATH_MAX+1 buffer.
  ssize_t n = ::readlink("/proc/self/exe", buf, PATH_MAX);
  if (n < 0) return base::FromErrno(errno, "readlink /proc/self/exe");
  std::string path(buf, static_cast<size_t>(n));
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved)) return std::string(resolved);
  return path;
}

// Segments are compared whole, so "node_modulesx" does not count as "node_modules", and only the
// exact launcher "npm" counts.
Manager ManagedBy(std::string_view executable, std::string_view launcher, bool sourceInstalled) {
  if (sourceInstalled) return Manager::kSource;
  if (launcher == "npm") return Manager::kNpm;
  std::string storage;
  auto segs = segments(executable, storage);
  for (size_t i = 0; i < segs.size(); i++) {
    if (segs[i] == "node_modules") return Manager::kNpm;
    if (segs[i].ends_with(".app") && i + 1 < segs.size() && segs[i + 1] == "Contents") return Manager::kApp;
  }
  return Manager::kSelf;
}

std::string Advice(Manager m, std::string_view executable) {
  switch (m) {
    case Manager::kSelf:
      return "";
    case Manager::kSource:
      return fmt::format("zelk was installed with {}; update it with `{}`", kSourceInstaller, kSourceInstallCommand);
    case Manager::kNpm:
      return npmAdvice(executable);
    case Manager::kApp:
      return "zelk runs inside an app bundle; the app updates it";
  }
  // Reached only for a value outside the four enumerators.
  return "";
}

std::string UpdateCommand(Manager m) {
  // Only kSource gets its own command; kNpm and kApp also yield `zelk update` here.
  return m == Manager::kSource ? std::string(kSourceInstallCommand) : std::string("zelk update");
}

std::string Notice(Manager m, std::string_view latest, std::string_view current) {
  // Both versions pass through Normalize, so a leading "v" on either is dropped, as the tests
  // show.
  return fmt::format("zelk {} is available (you have {}); run `{}`", Normalize(latest), Normalize(current),
                     UpdateCommand(m));
}

}  // namespace zelk::update
