/*
 * Recognizes command lines written for the older edition (tolvar) and points their users at it.
 * TolvarFlagIn and RegisterTolvar spot its flags. TolvarPointer writes the message with a
 * ready-made command from TolvarCommand, which masks join URLs and passes every other word through
 * ShellQuote. TolvarMount tells an older <os-path>:<vfs-path> mount value from the current
 * <path>[:<name>][:ro] form and builds the replacement, and CheckMounts reports the first older
 * one. Nothing here keeps state, and only TolvarMount reads the file system.
 */
#include "cmd/zelk/tolvar.h"

#include <sys/stat.h>

#include <ostream>

#include <fmt/format.h>
#include <re2/re2.h>

namespace zelk::cmd {

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

// The name of a current mount spec: the text after the last ":" (not the
// first byte, not the last) when it holds no "/" or "\".
bool SpecHasName(std::string_view spec) {
  // The suffix is stripped only to find the name, so "/srv/data:docs:ro" is checked as
  // "/srv/data:docs" and "docs" is a name, while "C:/data" is not because "/data" holds a slash.
  if (spec.size() >= 3 && spec.ends_with(":ro")) spec.remove_suffix(3);
  size_t colon = spec.rfind(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == spec.size()) return false;
  return spec.substr(colon + 1).find_first_of("/\\") == std::string_view::npos;
}

// stat follows symbolic links, so a link to a folder counts as a folder.
bool IsFolder(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

const std::vector<std::string>& TolvarFlags() {
  static const std::vector<std::string> flags = {
      "-v",         "--serve-only", "--hosted",       "--kill",     "--install-cli", "--computer-demo",
      "--cdp-port", "--log-level",  "--log-dir",      "--prompt",   "--env-file",    "--install-dir",
      "--lead",     "--join",       "--electron-app", "--electron", "--cloud"};
  return flags;
}

std::string TolvarFlagIn(const std::vector<std::string>& args) {
  for (const auto& a : args) {
    if (a == "--") break;
    for (const auto& f : TolvarFlags()) {
      if (a == f) return f;
      // The byte right after the flag must be "=", so "--electronic" does not match "--electron",
      // and "-v=1" matches nothing because "-v" has a single dash.
      if (f.starts_with("--") && a.size() > f.size() && a.starts_with(f) && a[f.size()] == '=') return f;
    }
  }
  return "";
}

std::string ShellQuote(std::string_view arg) {
  // "~" is allowed only after the first byte, so "~x" is quoted but "a~b" is not; the empty string
  // never matches and becomes a pair of quotes.
  static const re2::RE2 safe(R"(^[A-Za-z0-9_%+=:./\\-][A-Za-z0-9_%+=:./\\~-]*$)");
  if (re2::RE2::FullMatch(arg, safe) && !arg.starts_with("--%")) return std::string(arg);
  std::string out = "'";
  for (char c : arg) {
    if (c == '\'') out += "''";
    else out += c;
  }
  return out + "'";
}

std::string TolvarCommand(const std::vector<std::string>& args) {
  std::string out = "npx zelky@tolvar";
  for (const auto& a : args) {
    std::string word;
    size_t eq = a.find('=', 1);
    if (a.starts_with("--") && eq != std::string::npos && a.substr(0, eq).find("/join/") == std::string::npos &&
        a.find("/join/", eq) != std::string::npos) {
      word = a.substr(0, eq + 1) + "<join-url>";
    } else if (a.find("/join/") != std::string::npos) {
      word = "<join-url>";
    } else {
      word = ShellQuote(a);
    }
    out += " " + word;
  }
  return std::string(Trim(out));
}

int TolvarPointer(std::ostream& err, std::string_view flag, const std::vector<std::string>& args) {
  err << fmt::format("zelk: {} is a ZELK tolvar option. This is the new ZELK (wendle). For ZELK tolvar, run: {}\n",
                     flag, TolvarCommand(args));
  return 2;
}

void RegisterTolvar(flag::FlagSet& fs, std::shared_ptr<std::string> seen) {
  for (const auto& f : TolvarFlags()) {
    std::string_view name = f;
    while (name.starts_with('-')) name.remove_prefix(1);
    // As a boolean flag it never takes the next word, and any "=value" given is ignored; only the
    // first older flag met is kept.
    fs.BoolFunc(name, "", [f, seen](std::string_view) -> base::Error {
      if (seen->empty()) *seen = f;
      return {};
    });
  }
}

std::pair<std::string, bool> TolvarMount(std::string_view value) {
  std::string_view body = value;
  bool ro = false;
  if (body.ends_with(":ro")) {
    body.remove_suffix(3);
    ro = true;
  }
  // A named spec is current form. It comes back unchanged with false, as on every early return
  // below.
  if (SpecHasName(value)) return {std::string(value), false};
  size_t colon = body.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return {std::string(value), false};
  std::string_view vfs = Trim(body.substr(colon + 1));
  if (!vfs.starts_with('/')) return {std::string(value), false};
  // A single letter before the only colon is a drive, as in "C:/data".
  if (colon == 1 && ((body[0] >= 'A' && body[0] <= 'Z') || (body[0] >= 'a' && body[0] <= 'z'))) {
    return {std::string(value), false};
  }
  // An existing folder whose own name holds ":/" is taken as it is.
  if (IsFolder(std::string(body))) return {std::string(value), false};

  std::string_view rest = vfs;
  while (rest.size() > 1 && rest.ends_with('/')) rest.remove_suffix(1);
  std::string_view last = rest;
  if (size_t slash = rest.rfind('/'); slash != std::string_view::npos && rest.size() > 1) {
    last = rest.substr(slash + 1);
  }
  std::string suggestion(body.substr(0, colon));
  if (last != "/" && last != "." && last != "..") suggestion += ":" + std::string(last);
  if (ro) suggestion += ":ro";
  return {suggestion, true};
}

int CheckMounts(const std::vector<std::string>& mounts, std::string_view prefix, std::ostream& err) {
  for (const auto& m : mounts) {
    auto [suggestion, older] = TolvarMount(m);
    if (!older) continue;
    err << fmt::format(
        "{}: --mount {} is ZELK tolvar's form, <os-path>:<vfs-path>. This is the new ZELK (wendle): use --mount "
        "<path>[:<name>][:ro], such as --mount {}, then mount the folder in wendle.\n",
        prefix, m, ShellQuote(suggestion));
    return 2;
  }
  // -1 means there is nothing to report, kept apart from the status 2 above.
  return -1;
}

}  // namespace zelk::cmd
