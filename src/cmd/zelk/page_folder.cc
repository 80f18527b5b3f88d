/*
 * Chooses the folder where the pairing page is written. PairingPageFolder asks DefaultBrowserSnap
 * for the default browser's snap. That takes a desktop entry id from env.htmlHandler and looks for
 * it in the folders ApplicationFolders lists, in order. The first entry that can be read goes to
 * SnapOfDesktopEntry, which returns a snap name only if SnapName accepts it. With no snap, the
 * answer is the cache folder's "pair". With a snap, ~/snap/<name>/common must be a real folder
 * owned by the effective user, or an error explains why not. PageFolderEnv carries home, the
 * environment lookup and the handler query, so callers can replace what the process itself would
 * give.
 */
#include "cmd/zelk/page_folder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include <fmt/format.h>

#include "base/context.h"
#include "base/text.h"
#include "browser/installed.h"
#include "cmd/zelk/compute.h"
#include "dirs/dirs.h"
#include "loop/loop.h"
#include "proc/child.h"

namespace zelk::cmd {

namespace {

// Upper bound on the bytes read from one desktop entry file.
constexpr std::size_t kMaxEntry = 256 * 1024;
// Upper bound on the xdg-mime output kept; whatever comes after it is read and dropped.
constexpr std::size_t kMaxAnswer = 4096;
constexpr std::string_view kSnapBin = "/snap/bin/";

// A snap's instance name: lower-case letters, digits and inner hyphens, and
// "_" with an instance key of lower-case letters and digits. Nothing in it
// steps out of ~/snap.
bool SnapName(std::string_view s) {
  // The name is the part before the first '_', or the whole string when there is none, since find
  // then returns npos. For example, "abc_k1" gives the name "abc" and the key "k1".
  std::string_view name = s.substr(0, s.find('_'));
  // The name has 1 to 40 characters and starts and ends with no hyphen.
  if (name.empty() || name.size() > 40 || name.front() == '-' || name.back() == '-') return false;
  if (name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-") != std::string_view::npos) return false;
  // There was no '_', so there is no instance key to check.
  if (name.size() == s.size()) return true;
  // The key is everything after the '_'. A trailing "_" leaves it empty, and an empty key is
  // refused, as is one of more than 10 characters.
  std::string_view key = s.substr(name.size() + 1);
  return !key.empty() && key.size() <= 10 &&
         key.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789") == std::string_view::npos;
}

// A desktop entry id that names a file in an applications folder.
bool DesktopID(std::string_view id) {
  // ".desktop" is 8 characters, so size > 8 demands a name before it. With no '/' and no leading
  // '.', the id can only be a plain file name inside a folder.
  return id.size() > 8 && id.ends_with(".desktop") && id.front() != '.' && id.find('/') == std::string_view::npos;
}

std::vector<std::string> ApplicationFolders(const PageFolderEnv& env) {
  // An env without a getenv function reads every variable as unset.
  auto get = [&](std::string_view name) { return env.getenv ? env.getenv(name) : std::string(); };
  std::vector<std::string> out;
  std::string dataHome = get("XDG_DATA_HOME");
  // Following the XDG rules, a relative or unset XDG_DATA_HOME falls back to home/.local/share.
  // When home is empty too, this folder is skipped.
  if (dataHome.empty() || dataHome[0] != '/') dataHome = env.home.empty() ? "" : env.home + "/.local/share";
  if (!dataHome.empty()) out.push_back(dataHome + "/applications");
  std::string dataDirs = get("XDG_DATA_DIRS");
  if (dataDirs.empty()) dataDirs = "/usr/local/share:/usr/share";
  // The loop splits on ':' and uses "<=" so that the last segment is visited. For "/x::/y": at=0
  // gives "/x", at=3 gives "" (skipped), at=4 gives "/y", then at=7 is past the size and the loop
  // stops. Relative entries are skipped as well.
  for (std::size_t at = 0; at <= dataDirs.size();) {
    // min turns npos, meaning there are no more colons, into the string's end.
    std::size_t end = std::min(dataDirs.find(':', at), dataDirs.size());
    std::string dir = dataDirs.substr(at, end - at);
    if (!dir.empty() && dir[0] == '/') out.push_back(dir + "/applications");
    at = end + 1;
  }
  // Where snapd puts the entries of snaps, in case the session's
  // $XDG_DATA_DIRS does not name it.
  out.push_back("/var/lib/snapd/desktop/applications");
  return out;
}

// `xdg-mime query default text/html`, "" when it fails or says nothing.
std::string XdgMimeHTMLHandler() {
  auto path = LookPath("xdg-mime");
  // If xdg-mime is not on PATH, there is no answer and so no snap.
  if (!path.ok()) return {};
  std::string out;
  // The child gets at most kHandlerWait before the limit context cancels it.
  auto [limit, cancel] = base::WithTimeout(base::Context::Background(), kHandlerWait);
  proc::Exit ex = loop::BlockOn(proc::RunChild(
      base::Context::Background(), limit, *path, {"query", "default", "text/html"}, proc::Environ(), nullptr,
      [&out](std::string_view bytes) {
        if (out.size() < kMaxAnswer) out.append(bytes.substr(0, kMaxAnswer - out.size()));
      },
      proc::Options{.ownGroup = true}));
  // A child that never started, or that exited nonzero, counts as no answer.
  if (!ex.started || ex.code != 0) return {};
  // Only the first line of the output is kept, trimmed of surrounding whitespace.
  return std::string(base::TrimSpace(std::string_view(out).substr(0, out.find('\n'))));
}

}  // namespace

PageFolderEnv ProcessPageFolderEnv() {
  // If HOME is unset, home is empty. PairingPageFolder then reports that there is no home folder.
  const char* home = std::getenv("HOME");
  return PageFolderEnv{
      .home = home ? home : "",
      .getenv =
          [](std::string_view name) {
            const char* v = std::getenv(std::string(name).c_str());
            return v ? std::string(v) : std::string();
          },
      .htmlHandler = XdgMimeHTMLHandler,
  };
}

std::string SnapOfDesktopEntry(std::string_view entry) {
  // X-SnapInstanceName decides on its own. If it is present but malformed, the result is "" and
  // Exec is not consulted.
  if (std::string_view name = browser::desktopEntryValue(entry, "X-SnapInstanceName"); !name.empty()) {
    return SnapName(name) ? std::string(name) : std::string();
  }
  std::string program = browser::desktopExec(entry);
  if (!program.starts_with(kSnapBin)) return {};
  // The name stops at the first '.', so "/snap/bin/abc.tool" gives "abc".
  std::string_view command = std::string_view(program).substr(kSnapBin.size());
  std::string_view name = command.substr(0, command.find('.'));
  return SnapName(name) ? std::string(name) : std::string();
}

std::string DefaultBrowserSnap(const PageFolderEnv& env) {
  std::string id = env.htmlHandler ? env.htmlHandler() : std::string();
  // An id that fails DesktopID is never joined to a folder path, so the lookup stays inside the
  // applications folders.
  if (!DesktopID(id)) return {};
  for (const std::string& dir : ApplicationFolders(env)) {
    auto entry = dirs::ReadSmall(dir + "/" + id, kMaxEntry);
    // The first entry of the id is the one the desktop uses.
    if (entry.ok()) return SnapOfDesktopEntry(*entry);
  }
  // No folder holds a readable entry for the id, so this counts as no snap.
  return {};
}

base::Result<std::string> PairingPageFolder(const PageFolderEnv& env) {
  std::string snap = DefaultBrowserSnap(env);
  if (snap.empty()) {
    auto cache = dirs::CacheDir();
    // Without a snap, the only possible failure is the cache folder's own.
    if (!cache.ok()) return cache.error();
    return *cache + "/pair";
  }
  // A relative or empty home cannot place ~/snap.
  if (env.home.empty() || env.home[0] != '/') {
    return base::Errorf(
        "the default browser is the snap {}, which cannot read zelk's cache folder, and there is no "
        "home folder to find its own in",
        base::Quote(snap));
  }
  std::string common = env.home + "/snap/" + snap + "/common";
  struct stat st {};
  // lstat does not follow a symlink at "common", so a link counts as "not a folder of yours". The
  // folder must also belong to the effective user.
  const int found = ::lstat(common.c_str(), &st);
  if (found != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
    // errno is read straight after lstat fails. Only ENOENT is reported as missing; any other
    // failure, a wrong type or a wrong owner reads "is not a folder of yours".
    const bool missing = found != 0 && errno == ENOENT;
    return base::Errorf(
        "the default browser is the snap {}, which cannot read zelk's cache folder, and {}, which it "
        "could, {}",
        base::Quote(snap), common, missing ? "is missing" : "is not a folder of yours");
  }
  return common + "/zelk-pairing";
}

}  // namespace zelk::cmd
