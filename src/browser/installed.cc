/*
 * Finds Chromium-based browsers and Electron apps installed on a Linux system, with system paths
 * prefixed by the scan's root, and describes each as an Installed record that ToJSON turns into
 * JSON. ScanInstalled reads dpkg's status file once and asks FindBrowser about each catalog entry.
 * FindBrowser tries catalog paths, snap, Flatpak, PATH and desktop entries in turn, taking
 * versions from dpkg, snap.yaml or Flatpak metainfo. Browsers still without a version are run
 * together with --version by versionsOf under one time limit. Electron apps are then found by
 * folder layout, and a repeated ID keeps only its first record.
 */
#include "browser/installed.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <fstream>
#include <initializer_list>
#include <optional>
#include <set>
#include <span>
#include <utility>

#include <re2/re2.h>

#include "base/text.h"
#include "dirs/dirs.h"
#include "catalog/tables.h"
#include "proc/spawn.h"

// Handed to every spawned browser, so each `--version` run sees this process's environment.
extern char** environ;

namespace zelk::browser {
namespace {

using catalog::known;

// The catalog's known browsers; an empty span when the tables fail to load, so the scan then finds
// no catalog browser at all.
std::span<const known> KnownTable() {
  const base::Result<catalog::Tables>& t = catalog::LoadTables();
  if (!t.ok()) return {};
  return t->knownBrowsers;
}

// The cast to unsigned char keeps isspace defined for bytes above 127.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Everything after the last slash, or the whole path when there is none; a path ending in '/'
// gives an empty name.
std::string BaseName(std::string_view path) {
  std::size_t cut = path.find_last_of('/');
  return std::string(cut == std::string_view::npos ? path : path.substr(cut + 1));
}

bool Exists(const std::string& path) {
  struct stat st {};
  // stat follows links, so a dangling link counts as missing.
  return ::stat(path.c_str(), &st) == 0;
}

// A regular file (links followed) that someone may execute.
bool ExecutableFile(const std::string& path) {
  struct stat st {};
  // 0111 tests the owner, group and other execute bits together; whether this user may run it is
  // not checked.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

// At most `limit` bytes of a file; empty when it cannot be read.
std::string ReadSmall(const std::string& path, std::size_t limit) { return dirs::ReadSmall(path, limit).value_or(""); }

// The names in a folder, in byte order; none when it cannot be read.
std::vector<std::string> Names(const std::string& dir) {
  auto names = dirs::ListNames(dir);
  return names.ok() ? std::move(*names) : std::vector<std::string>{};
}

// The first dotted decimal version ("124.0.6367.91") among the words.
std::string FirstVersion(std::string_view text) {
  // A version starts the text or follows whitespace, may carry a leading 'v', and needs at least
  // two dotted parts: "Chromium 124.0.6367.91 snap" gives "124.0.6367.91", "v2.3" gives "2.3",
  // while "build2.3" and a lone "7" give nothing.
  static const re2::RE2 word(R"((?:^|\s)v?(\d+(?:\.\d+)+))");
  std::string v;
  if (re2::RE2::PartialMatch(text, word, &v)) return v;
  return {};
}

// Plain concatenation with no separators; callers supply the slashes themselves.
std::string Joined(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view p : parts) out += p;
  return out;
}

// The executable of an Electron app folder: the executable file named like
// the wanted name (any case), else the smallest path of its executables;
// helpers, shared libraries and the sandbox helper are never it.
std::string PickLinuxExe(const std::string& dir, std::string_view wanted) {
  std::string want = base::AsciiLower(wanted);
  std::vector<std::string> considered;
  for (const std::string& name : Names(dir)) {
    std::string lower = base::AsciiLower(name);
    // Tests run on the lowercase name, so "Update.exe", "libffmpeg.so" and anything else
    // containing ".so" are all skipped.
    if (helperExe(lower) || lower == "chrome-sandbox" || lower.find(".so") != std::string::npos) continue;
    std::string path = dir + "/" + name;
    if (!ExecutableFile(path)) continue;
    // An exact case-insensitive match with the folder's name ends the search at once, even if
    // other executables come later.
    if (lower == want) return path;
    considered.push_back(std::move(path));
  }
  if (considered.empty()) return {};
  // All candidates share `dir`, so the smallest path is the byte-smallest name: with "app-bin" and
  // "app" present, "app" wins.
  return *std::min_element(considered.begin(), considered.end());
}

// Needs an exact name match in the catalog's list; when the tables fail to load nothing is
// blocked.
bool DebugBlocked(std::string_view name) {
  const base::Result<catalog::Tables>& t = catalog::LoadTables();
  if (!t.ok()) return false;
  return std::find(t->debugBlocked.begin(), t->debugBlocked.end(), name) != t->debugBlocked.end();
}

// The first version a Flatpak's metainfo file names for its releases.
std::string FlatpakVersion(const std::string& active, const std::string& id) {
  std::string xml = ReadSmall(active + "/files/share/metainfo/" + id + ".metainfo.xml", 1 << 20);
  // Metainfo is read first and appdata only when that is empty or missing; each read is capped at
  // 1 MiB.
  if (xml.empty()) xml = ReadSmall(active + "/files/share/appdata/" + id + ".appdata.xml", 1 << 20);
  // Takes the version attribute of the first <release> tag in document order, wherever the
  // attribute sits inside the tag.
  static const re2::RE2 release(R"re(<release\b[^>]*\bversion="([^"]+)")re");
  std::string v;
  if (re2::RE2::PartialMatch(xml, release, &v)) return v;
  return {};
}

// The absolute folders of a colon-separated list, or of `fallback` when the
// variable is empty. Relative entries depend on where the program was
// started and are dropped.
std::vector<std::string> SplitList(std::string value, std::string_view fallback) {
  if (value.empty()) value = fallback;
  std::vector<std::string> out;
  // `i <= size` still visits the empty field after a trailing colon; each step moves past the
  // colon that ended the last field.
  for (std::size_t i = 0; i <= value.size();) {
    std::size_t end = std::min(value.find(':', i), value.size());
    std::string dir = value.substr(i, end - i);
    i = end + 1;
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    // Trailing slashes were trimmed except on "/" itself. For "/usr/bin/::bin" this keeps
    // "/usr/bin" and drops both the empty entry and the relative "bin".
    if (!dir.empty() && dir.front() == '/') out.push_back(std::move(dir));
  }
  return out;
}

// One catalog browser as found, plus whether ScanInstalled must still run it to learn its version.
struct Found {
  Installed rec;
  bool askBrowser = false;  // no package manager knows its version
};

// The first place the browser is installed at, in the order the header
// gives; nothing when none holds it.
std::optional<Found> FindBrowser(const LinuxScan& scan, const known& k, std::string_view dpkgStatus) {
  const known::Lin& l = k.linux_;
  const std::string& home = scan.plat.home;
  std::vector<std::string> dataDirs = scan.plat.userDataDirs(k);

  Found f;
  f.rec.ID = k.id;
  f.rec.Name = k.name;
  f.rec.Engine = "chromium";
  f.rec.Channel = k.channel;
  f.rec.DebugSupport = "supported";
  // The platform's first data folder for the browser; snap and Flatpak installs replace it below.
  f.rec.UserDataDir = dataDirs.empty() ? std::string() : dataDirs.front();

  // `path` is below the scan's root. Only a file where packages put theirs
  // takes the version dpkg records for the browser's packages.
  auto native = [&](std::string path) {
    // `path` begins with the scan root, so this is the path as seen inside it: with root
    // "/mnt/img", "/mnt/img/usr/bin/chromium" gives "/usr/bin/chromium", which counts as packaged,
    // while "/usr/local/bin/chromium" does not.
    std::string_view system = std::string_view(path).substr(scan.root.size());
    const bool packaged =
        system.starts_with("/opt/") || (system.starts_with("/usr/") && !system.starts_with("/usr/local/"));
    f.rec.Path = path;
    f.rec.Executable = std::move(path);
    // Packages are tried in catalog order and the first one dpkg records as installed gives the
    // version; an unpackaged path leaves Version empty.
    for (const std::string& deb : l.debs) {
      if (!packaged) break;
      f.rec.Version = dpkgVersion(dpkgStatus, deb);
      if (!f.rec.Version.empty()) break;
    }
    // Only a native install can ask the browser itself; snap and Flatpak records keep askBrowser
    // false even with no version.
    f.askBrowser = f.rec.Version.empty();
    return f;
  };

  // Catalog paths are absolute system paths, placed under the scan root before the test.
  for (const std::string& p : catalog::linuxInstallPaths(k.id)) {
    if (std::string path = scan.root + p; ExecutableFile(path)) return native(std::move(path));
  }

  if (!l.snap.empty()) {
    std::string current = Joined({scan.root, "/snap/", l.snap, "/current"});
    std::string launcher = Joined({scan.root, "/snap/bin/", l.snap});
    // A snap counts only when both its `current` revision folder and its launcher in /snap/bin
    // exist.
    if (catalog::isDir(current) && ExecutableFile(launcher)) {
      f.rec.Path = launcher;
      f.rec.Executable = launcher;
      f.rec.Via = "snap";
      f.rec.Package = l.snap;
      f.rec.Version = snapVersion(ReadSmall(current + "/meta/snap.yaml", 1 << 20));
      // A snap's home folder is its own revision folder under ~/snap.
      if (!l.snapDir.empty()) {
        // A snapDir entry wins over config. These folders sit under the home folder, which gets no
        // root prefix.
        f.rec.UserDataDir = scan.plat.join({home, "snap", l.snap, "common", l.snapDir});
      } else if (!l.config.empty()) {
        f.rec.UserDataDir = scan.plat.join({home, "snap", l.snap, "current", ".config", l.config});
      }
      return f;
    }
  }

  if (!l.flatpak.empty()) {
    // The system-wide installation is under the scan root and tried before the per-user one, which
    // sits under the home folder without the root prefix.
    std::vector<std::string> bases = {scan.root + "/var/lib/flatpak"};
    if (!home.empty()) bases.push_back(home + "/.local/share/flatpak");
    for (const std::string& base : bases) {
      std::string active = Joined({base, "/app/", l.flatpak, "/current/active"});
      std::string launcher = Joined({base, "/exports/bin/", l.flatpak});
      if (!catalog::isDir(active) || !ExecutableFile(launcher)) continue;
      f.rec.Path = launcher;
      f.rec.Executable = launcher;
      f.rec.Via = "flatpak";
      f.rec.Package = l.flatpak;
      f.rec.Version = FlatpakVersion(active, l.flatpak);
      if (!l.config.empty()) f.rec.UserDataDir = scan.plat.join({home, ".var", "app", l.flatpak, "config", l.config});
      return f;
    }
  }

  std::vector<std::string> dirs;
  // The fallback list is used when PATH is empty; entries that are not absolute are dropped by
  // SplitList.
  for (std::string& dir : SplitList(scan.plat.getenv("PATH"), "/usr/local/bin:/usr/bin:/bin")) {
    // The package launchers were looked at above.
    if (dir != "/snap/bin" && !dir.ends_with("/exports/bin")) dirs.push_back(std::move(dir));
  }
  // Binary names are the outer loop, so the catalog's first name found in any PATH folder wins
  // over a later name in an earlier folder.
  for (const std::string& bin : l.bins) {
    for (const std::string& dir : dirs) {
      if (std::string path = Joined({scan.root, dir, "/", bin}); ExecutableFile(path)) return native(std::move(path));
    }
  }

  // A desktop entry of the browser's own id that starts a program by its
  // full path: an install in a place of the user's choosing.
  std::vector<std::string> appDirs;
  // The per-user applications folder gets no root prefix, while each XDG_DATA_DIRS entry below is
  // placed under the scan root.
  std::string dataHome = scan.plat.xdg("XDG_DATA_HOME", {".local", "share"});
  if (!dataHome.empty()) appDirs.push_back(dataHome + "/applications");
  for (const std::string& dir : SplitList(scan.plat.getenv("XDG_DATA_DIRS"), "/usr/local/share:/usr/share")) {
    appDirs.push_back(scan.root + dir + "/applications");
  }
  for (const std::string& id : l.desktop) {
    for (const std::string& dir : appDirs) {
      std::string program = desktopExec(ReadSmall(Joined({dir, "/", id, ".desktop"}), 256 * 1024));
      // desktopExec yields only absolute paths or nothing. Entries that start a snap or run
      // through the flatpak command are skipped, since those installs were checked above.
      if (program.empty() || program.starts_with("/snap/") || BaseName(program) == "flatpak") continue;
      if (std::string path = scan.root + program; ExecutableFile(path)) return native(std::move(path));
    }
  }
  return std::nullopt;
}

}  // namespace

// id, name, engine, path, executable and debugSupport are always written; the other text fields
// only when non-empty, and debugBuild only when true.
json::Value ToJSON(const Installed& in) {
  json::Value o = json::Value::Object();
  o.Set("id", json::Value::String(in.ID));
  o.Set("name", json::Value::String(in.Name));
  o.Set("engine", json::Value::String(in.Engine));
  if (!in.Channel.empty()) o.Set("channel", json::Value::String(in.Channel));
  if (!in.Version.empty()) o.Set("version", json::Value::String(in.Version));
  o.Set("path", json::Value::String(in.Path));
  o.Set("executable", json::Value::String(in.Executable));
  if (!in.BundleID.empty()) o.Set("bundleId", json::Value::String(in.BundleID));
  if (!in.Via.empty()) o.Set("via", json::Value::String(in.Via));
  if (!in.Package.empty()) o.Set("package", json::Value::String(in.Package));
  if (!in.UserDataDir.empty()) o.Set("userDataDir", json::Value::String(in.UserDataDir));
  o.Set("debugSupport", json::Value::String(in.DebugSupport));
  if (in.DebugBuild) o.Set("debugBuild", json::Value::Bool(true));
  return o;
}

std::vector<Installed> ScanInstalled(const LinuxScan& scan) {
  // dpkg's status file runs to a few MiB on a full desktop.
  const std::string status = ReadSmall(scan.root + "/var/lib/dpkg/status", 64u << 20);
  std::vector<Installed> out;
  std::vector<std::size_t> ask;
  std::vector<std::string> exes;
  // Catalog order decides both the output order and which record survives the ID dedupe below.
  for (const known& k : KnownTable()) {
    std::optional<Found> f = FindBrowser(scan, k, status);
    if (!f) continue;
    if (f->askBrowser) {
      // `ask` holds indexes into `out` and runs parallel to `exes`, so the i-th reply lands on the
      // record it came from.
      ask.push_back(out.size());
      exes.push_back(f->rec.Executable);
    }
    out.push_back(std::move(f->rec));
  }
  // A limit of zero or less turns off running browsers; their Version stays empty.
  if (!exes.empty() && scan.versionLimit.count() > 0) {
    std::vector<std::string> versions = versionsOf(exes, scan.versionLimit, scan.clock);
    // versionsOf returns one entry per executable, empty where no version came back, so
    // `versions[i]` always exists.
    for (std::size_t i = 0; i < ask.size(); ++i) out[ask[i]].Version = versions[i];
  }
  // Electron apps come after the catalog browsers, so on an ID clash the catalog record is kept.
  for (Installed& app : linuxElectronApps(scan)) out.push_back(std::move(app));

  std::set<std::string> seen;
  std::vector<Installed> unique;
  for (Installed& in : out) {
    // set::insert reports whether the ID is new; only the first record with each ID is moved
    // across, in original order.
    if (seen.insert(in.ID).second) unique.push_back(std::move(in));
  }
  return unique;
}

std::vector<Installed> linuxElectronApps(const LinuxScan& scan) {
  // System roots carry the scan's root prefix, but the per-user one below the home folder does
  // not.
  std::vector<std::string> roots = {scan.root + "/opt", scan.root + "/usr/lib", scan.root + "/usr/share"};
  if (!scan.plat.home.empty()) roots.push_back(scan.plat.home + "/.local/share");
  std::vector<Installed> out;
  for (const std::string& root : roots) {
    // Only direct subfolders of each root are examined, not deeper levels.
    for (const std::string& dir : subdirs(root)) {
      if (!isElectronDir(dir)) continue;
      std::string name = BaseName(dir);
      std::string exe = PickLinuxExe(dir, name);
      if (exe.empty()) continue;
      Installed in;
      // Two folders with the same slug, such as /opt/Foo App and /usr/lib/foo-app, give one ID;
      // ScanInstalled keeps the one from the earlier root.
      in.ID = "electron:" + slug(name);
      in.Name = name;
      in.Engine = "electron";
      in.Path = dir;
      in.Executable = std::move(exe);
      in.DebugSupport = DebugBlocked(name) ? "disabled" : "supported";
      out.push_back(std::move(in));
    }
  }
  return out;
}

// All executables are started first and then watched together until one deadline; whatever is
// still running then is killed and gets an empty answer.
std::vector<std::string> versionsOf(const std::vector<std::string>& exes, std::chrono::milliseconds limit,
                                    const std::shared_ptr<loop::Clock>& clock) {
  // One child: its pid, the read end of its stdout pipe, the output so far, and whether it has
  // been reaped and exited with status 0.
  struct Run {
    pid_t pid = -1;
    int fd = -1;
    std::string out;
    bool reaped = false;
    bool exitedOK = false;
  };
  std::vector<Run> runs(exes.size());
  // At most this many bytes are kept from each child.
  constexpr std::size_t kMaxOutput = 4096;

  for (std::size_t i = 0; i < exes.size(); ++i) {
    int fds[2];
    // A failed pipe leaves this run with pid -1 and no fd, so it gets an empty version without
    // being started.
    if (::pipe2(fds, O_CLOEXEC) != 0) continue;
    proc::SpawnFiles files;
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // Stdin and stderr go to /dev/null; only stdout reaches the pipe's write end.
    files.Open(0, "/dev/null", O_RDONLY);
    files.Dup(fds[1], 1);
    files.Open(2, "/dev/null", O_WRONLY);
    // A group of its own, so that what it starts dies with it at the limit.
    posix_spawnattr_setpgroup(&attr, 0);
    sigset_t none;
    sigemptyset(&none);
    // An empty mask keeps the child from inheriting signals this process has blocked.
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK);
    std::string exe = exes[i];
    std::string flag = "--version";
    char* argv[] = {exe.data(), flag.data(), nullptr};
    pid_t pid = -1;
    int rc = proc::Spawn(&pid, exe, files, &attr, argv, environ);
    // The parent must close its copy of the write end, or the read end would never see end of
    // file.
    posix_spawnattr_destroy(&attr);
    ::close(fds[1]);
    if (rc != 0) {
      ::close(fds[0]);
      continue;
    }
    runs[i].pid = pid;
    runs[i].fd = fds[0];
  }

  // The deadline counts from after every spawn, so slow spawning does not eat into the limit.
  const auto deadline = loop::Now(clock) + limit;
  for (;;) {
    std::vector<pollfd> pfds;
    std::vector<std::size_t> owners;
    bool waiting = false;
    for (std::size_t i = 0; i < runs.size(); ++i) {
      Run& r = runs[i];
      if (r.pid > 0 && !r.reaped) {
        int st = 0;
        pid_t got = ::waitpid(r.pid, &st, WNOHANG);
        // WNOHANG leaves a running child alone; the exit status decides below whether its output
        // is trusted.
        if (got == r.pid) {
          r.reaped = true;
          r.exitedOK = WIFEXITED(st) && WEXITSTATUS(st) == 0;
        } else if (got < 0 && errno == ECHILD) {
          // Reaped by someone else (a SIGCHLD handler): its output decides.
          r.reaped = true;
          r.exitedOK = true;
        }
      }
      if (r.fd >= 0) {
        pfds.push_back({r.fd, POLLIN, 0});
        owners.push_back(i);
      }
      // A run is still pending while its pipe is open or its process is unreaped.
      if (r.fd >= 0 || (r.pid > 0 && !r.reaped)) waiting = true;
    }
    if (!waiting) break;
    int left = loop::PollTimeout(deadline, clock);
    // PollTimeout gives the time left until the deadline; none left ends the wait and kills the
    // stragglers below.
    if (left <= 0) break;
    // Short waits: a process whose output has ended is reaped on the next turn.
    int wait = std::min(left, pfds.empty() ? 10 : 50);
    int n = ::poll(pfds.data(), pfds.size(), wait);
    // EINTR just starts another turn; any other poll failure stops waiting.
    if (n < 0 && errno != EINTR) break;
    for (std::size_t j = 0; n > 0 && j < pfds.size(); ++j) {
      if (pfds[j].revents == 0) continue;
      Run& r = runs[owners[j]];
      char buf[1024];
      ssize_t got = ::read(r.fd, buf, sizeof buf);
      // Output past the cap is still read and thrown away, so a chatty child never blocks on a
      // full pipe.
      if (got > 0 && r.out.size() < kMaxOutput) {
        r.out.append(buf, std::min<std::size_t>(static_cast<std::size_t>(got), kMaxOutput - r.out.size()));
      }
      // End of file (also what a hangup reads as) or a real read error closes the pipe; EINTR and
      // EAGAIN leave it open for the next turn.
      if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN)) {
        ::close(r.fd);
        r.fd = -1;
      }
    }
  }

  std::vector<std::string> versions(exes.size());
  for (std::size_t i = 0; i < runs.size(); ++i) {
    Run& r = runs[i];
    // Pipes still open at the limit are closed here, even for children that have already exited.
    if (r.fd >= 0) ::close(r.fd);
    // The child leads its own process group, so the negative pid kills everything it started; the
    // blocking wait then reaps it.
    if (r.pid > 0 && !r.reaped) {
      ::kill(-r.pid, SIGKILL);
      int st = 0;
      while (::waitpid(r.pid, &st, 0) < 0 && errno == EINTR) {
      }
      continue;  // still running at the limit: no answer
    }
    // Only a zero exit status counts. A child that exited but whose pipe stayed open is parsed
    // from whatever arrived in time.
    if (r.exitedOK) versions[i] = FirstVersion(r.out);
  }
  return versions;
}

// Parses dpkg's status text as paragraphs separated by blank lines and returns the upstream
// version of the named package when it is installed, otherwise an empty string.
std::string dpkgVersion(std::string_view status, std::string_view package) {
  std::size_t i = 0;
  while (i < status.size()) {
    std::size_t end = status.find("\n\n", i);
    if (end == std::string_view::npos) end = status.size();
    std::string_view para = status.substr(i, end - i);
    // At the last paragraph `end` is the text's size, so `i` passes it and the loop ends.
    i = end + 2;
    std::string_view name, state, version;
    for (std::size_t j = 0; j < para.size();) {
      std::size_t eol = std::min(para.find('\n', j), para.size());
      std::string_view line = para.substr(j, eol - j);
      j = eol + 1;
      // Fields match only at the start of a line, so continuation lines, which begin with a space,
      // are ignored; a repeated field keeps its last value.
      if (line.starts_with("Package:")) name = Trim(line.substr(8));
      if (line.starts_with("Status:")) state = Trim(line.substr(7));
      if (line.starts_with("Version:")) version = Trim(line.substr(8));
    }
    // A state such as "install ok installed" passes, while "deinstall ok config-files" fails the "
    // installed" suffix test.
    if (name != package || !state.ends_with(" installed") || version.empty()) continue;
    if (std::size_t colon = version.find(':'); colon != std::string_view::npos) version.remove_prefix(colon + 1);
    // The epoch before the first colon and the revision after the last dash are dropped:
    // "1:124.0.6367.91-1ubuntu1" gives "124.0.6367.91".
    if (std::size_t dash = version.rfind('-'); dash != std::string_view::npos) version = version.substr(0, dash);
    return std::string(version);
  }
  return {};
}

// Only a top-level "version:" line counts, since indented lines fail starts_with; the first one
// wins and a matching pair of quotes around it is removed, so `version: '124.0'` gives "124.0".
std::string snapVersion(std::string_view yaml) {
  for (std::size_t j = 0; j < yaml.size();) {
    std::size_t eol = std::min(yaml.find('\n', j), yaml.size());
    std::string_view line = yaml.substr(j, eol - j);
    j = eol + 1;
    if (!line.starts_with("version:")) continue;
    std::string_view v = Trim(line.substr(8));
    if (v.size() >= 2 && (v.front() == '\'' || v.front() == '"') && v.back() == v.front()) {
      v = v.substr(1, v.size() - 2);
    }
    return std::string(v);
  }
  return {};
}

// Returns the part after `prefix` of the highest-versioned subfolder whose remainder fully matches
// the catalog's version pattern; a tie keeps the name listed first. Empty when the tables fail to
// load or nothing matches.
std::string highestVersionDir(const std::string& dir, std::string_view prefix) {
  const base::Result<catalog::Tables>& t = catalog::LoadTables();
  if (!t.ok()) return {};
  std::string best;
  for (const std::string& name : Names(dir)) {
    if (!name.starts_with(prefix)) continue;
    std::string rest = name.substr(prefix.size());
    if (!re2::RE2::FullMatch(rest, *t->versionDir) || !catalog::isDir(dir + "/" + name)) continue;
    if (best.empty() || compareVersions(rest, best) > 0) best = std::move(rest);
  }
  return best;
}

// Returns -1, 0 or 1. Parts are compared one by one, and a missing or non-numeric part counts as
// 0, so "1.2" equals "1.2.0" and "1.x" equals "1.0".
int compareVersions(std::string_view a, std::string_view b) {
  auto parts = [](std::string_view v) {
    std::vector<std::string_view> out;
    // `i <= size` keeps a final empty part: "1." splits into "1" and "", and "" into one empty
    // part.
    for (std::size_t i = 0; i <= v.size();) {
      std::size_t end = std::min(v.find('.', i), v.size());
      out.push_back(v.substr(i, end - i));
      i = end + 1;
    }
    return out;
  };
  // A part too long for a number compares by its digits, so no overflow
  // can make 10^30 read as less than 2.
  auto number = [](std::string_view p) -> std::string_view {
    // Leading zeros are stripped but a lone "0" is kept. Comparing length first and then bytes
    // orders "10" above "9", so "1.10" beats "1.9".
    if (p.empty() || !std::all_of(p.begin(), p.end(), [](char c) { return c >= '0' && c <= '9'; })) return "0";
    while (p.size() > 1 && p.front() == '0') p.remove_prefix(1);
    return p;
  };
  std::vector<std::string_view> pa = parts(a), pb = parts(b);
  for (std::size_t i = 0; i < std::max(pa.size(), pb.size()); ++i) {
    std::string_view x = number(i < pa.size() ? pa[i] : "");
    std::string_view y = number(i < pb.size() ? pb[i] : "");
    if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
    if (int c = x.compare(y); c != 0) return c < 0 ? -1 : 1;
  }
  return 0;
}

// Full paths of the folder's subfolders, in the byte order Names gives.
std::vector<std::string> subdirs(const std::string& dir) {
  std::vector<std::string> out;
  for (const std::string& name : Names(dir)) {
    std::string path = dir + "/" + name;
    if (catalog::isDir(path)) out.push_back(std::move(path));
  }
  return out;
}

bool isElectronDir(const std::string& dir) {
  // An app bundle (resources/app.asar or a resources/app folder) is needed, plus at least one of
  // the Chromium runtime files below.
  if (!Exists(dir + "/resources/app.asar") && !catalog::isDir(dir + "/resources/app")) return false;
  for (const char* f : {"v8_context_snapshot.bin", "chrome_100_percent.pak", "resources.pak", "icudtl.dat"}) {
    if (Exists(dir + "/" + f)) return true;
  }
  return false;
}

// A substring test on the lowercase name, so "updater" and "myapp-setup" are excluded as well.
bool helperExe(std::string_view lowerName) {
  for (std::string_view w :
       {"uninstall", "update", "elevate", "crashpad", "squirrel", "helper", "notification", "setup"}) {
    if (lowerName.find(w) != std::string_view::npos) return true;
  }
  return false;
}

// Lowercases the name and joins each run of ASCII letters and digits with single dashes; anything
// else, including non-ASCII bytes, counts as a gap. "My App 2!" gives "my-app-2", while a name
// with no letters or digits gives "".
std::string slug(std::string_view name) {
  std::string out;
  bool gap = false;
  for (char c : base::AsciiLower(name)) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      if (gap && !out.empty()) out += '-';
      gap = false;
      out += c;
    } else {
      gap = true;
    }
  }
  // Whatever dash this adds is removed by the next line, so the slug never ends in a dash.
  if (gap && !out.empty()) out += '-';
  if (!out.empty() && out.back() == '-') out.pop_back();
  return out;
}

// Looks only inside the [Desktop Entry] group and stops at the next group header after it. The
// first line whose key is followed by '=' wins, and the returned view points into `entry`.
std::string_view desktopEntryValue(std::string_view entry, std::string_view key) {
  bool inGroup = false;
  for (std::size_t j = 0; j < entry.size();) {
    std::size_t eol = std::min(entry.find('\n', j), entry.size());
    std::string_view line = Trim(entry.substr(j, eol - j));
    j = eol + 1;
    if (line.starts_with('[')) {
      if (inGroup) break;
      inGroup = line == "[Desktop Entry]";
      continue;
    }
    // A key prefix alone is not enough: for "Exec", "ExecFoo=..." and "Exec[de]=..." leave text
    // not starting with '=', so they are skipped.
    if (!inGroup || !line.starts_with(key)) continue;
    std::string_view rest = Trim(line.substr(key.size()));
    if (rest.starts_with('=')) return Trim(rest.substr(1));
  }
  return {};
}

std::string desktopExec(std::string_view entry) {
  std::string_view exec = desktopEntryValue(entry, "Exec");
  // The first word that is not an environment setting or "env" itself.
  for (;;) {
    exec = Trim(exec);
    if (exec.empty()) return {};
    std::string word;
    // Inside quotes, a backslash takes the next character literally; the word ends at the next
    // unescaped quote.
    if (exec.front() == '"') {
      std::size_t k = 1;
      for (; k < exec.size() && exec[k] != '"'; ++k) {
        if (exec[k] == '\\' && k + 1 < exec.size()) ++k;
        word += exec[k];
      }
      if (k >= exec.size()) return {};  // an unclosed quote
      exec.remove_prefix(k + 1);
    } else {
      // An unquoted word runs up to the next whitespace.
      std::size_t k = 0;
      while (k < exec.size() && !std::isspace(static_cast<unsigned char>(exec[k]))) ++k;
      word = std::string(exec.substr(0, k));
      exec.remove_prefix(k);
    }
    // "Exec=env GDK_BACKEND=x11 /opt/foo/foo %U" skips "env" and the setting, then returns
    // "/opt/foo/foo". A word containing both '=' and '/' counts as the program.
    if (word == "env" || word == "/usr/bin/env" ||
        (word.find('=') != std::string::npos && word.find('/') == std::string::npos)) {
      continue;
    }
    // A program named without a full path, such as "foo %U", gives an empty result.
    return word.starts_with('/') ? word : std::string();
  }
}

// A leading quoted string gives its contents; an unclosed quote falls through to the other rules.
// Otherwise the text up to and including the first ".exe" in any case is taken, so
// `C:\Apps\app.EXE --flag` gives `C:\Apps\app.EXE`, and failing both, the whole trimmed command.
std::string commandExe(std::string_view command) {
  std::string_view t = Trim(command);
  if (t.starts_with('"')) {
    if (std::size_t close = t.find('"', 1); close != std::string_view::npos) return std::string(t.substr(1, close - 1));
  }
  if (std::size_t exe = base::AsciiLower(t).find(".exe"); exe != std::string::npos) {
    return std::string(t.substr(0, exe + 4));
  }
  return std::string(t);
}

}  // namespace zelk::browser
