#include "catalog/known.h"

#include <span>

#include "base/text.h"
#include "catalog/tables.h"

namespace zelk::catalog {
namespace {

std::string Joined(const Strings& parts, char sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) { return base::AsciiLower(a) == base::AsciiLower(b); }

std::span<const known> Table() {
  const base::Result<Tables>& tables = LoadTables();
  if (!tables.ok()) return {};
  return tables->knownBrowsers;
}

// The text after the last "/" or "\".
std::string_view LastElement(std::string_view path) {
  std::size_t cut = path.find_last_of("/\\");
  return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

// Where Linux installs put a browser's real binary, written from the install
// folder on. A process runs this binary, not the wrapper script on PATH (the
// wrappers are the catalogue's command names), so a path ending in one of
// these names the browser. The snap's tree keeps the Ubuntu package layout
// below its revision folder, and "/app/extra" is a Flatpak seen from inside
// its sandbox.
struct LinuxInstall {
  std::string_view id;
  std::string_view tail;
};
constexpr LinuxInstall kLinuxInstalls[] = {
    {"chrome", "/opt/google/chrome/chrome"},
    {"chrome", "/app/extra/chrome"},
    {"chrome-beta", "/opt/google/chrome-beta/chrome"},
    {"chrome-dev", "/opt/google/chrome-unstable/chrome"},
    {"chrome-canary", "/opt/google/chrome-canary/chrome"},
    {"edge", "/opt/microsoft/msedge/msedge"},
    {"edge-beta", "/opt/microsoft/msedge-beta/msedge"},
    {"edge-dev", "/opt/microsoft/msedge-dev/msedge"},
    {"brave", "/opt/brave.com/brave/brave"},
    {"brave-beta", "/opt/brave.com/brave-beta/brave"},
    {"brave-nightly", "/opt/brave.com/brave-nightly/brave"},
    {"vivaldi", "/opt/vivaldi/vivaldi-bin"},
    {"vivaldi-snapshot", "/opt/vivaldi-snapshot/vivaldi-bin"},
    {"opera", "/usr/lib/x86_64-linux-gnu/opera/opera"},
    {"chromium", "/usr/lib/chromium/chromium"},
    {"chromium", "/usr/lib/chromium-browser/chrome"},
    {"chromium", "/usr/lib/chromium-browser/chromium-browser"},
    {"chromium", "/usr/lib64/chromium-browser/chromium-browser"},
    {"chrome-for-testing", "/chrome-linux64/chrome"},
};

// A binary name a Linux browser runs as: the last element of an install
// ending above, or a catalogue command name.
bool RealBinaryName(std::span<const known> table, std::string_view name) {
  for (const LinuxInstall& in : kLinuxInstalls) {
    if (LastElement(in.tail) == name) return true;
  }
  for (const known& k : table) {
    for (const std::string& bin : k.linux_.bins) {
      if (bin == name) return true;
    }
  }
  return false;
}

// The browser whose snap ("/snap/<name>/...") or Flatpak installation
// (".../flatpak/app/<id>/...") holds the path, when the path's binary is a
// browser's. The package names come from the catalogue.
const known* InLinuxPackage(std::span<const known> table, std::string_view path) {
  if (!RealBinaryName(table, LastElement(path))) return nullptr;
  for (const known& k : table) {
    const known::Lin& l = k.linux_;
    if (!l.snap.empty() && path.starts_with("/snap/" + l.snap + "/")) return &k;
    if (!l.flatpak.empty() && path.find("/flatpak/app/" + l.flatpak + "/") != std::string_view::npos) return &k;
  }
  return nullptr;
}

// The name without a final ".exe" in any case.
std::string_view WithoutExe(std::string_view name) {
  if (name.size() >= 4 && EqualFold(name.substr(name.size() - 4), ".exe")) {
    name.remove_suffix(4);
  }
  return name;
}

}  // namespace

std::vector<known> knownFromCatalog(const Catalog& catalog) {
  std::vector<known> out;
  out.reserve(catalog.browsers.size());
  for (const Browser& b : catalog.browsers) {
    known k{.id = b.id, .name = b.name, .channel = b.channel, .chromium = b.chromiumVersion};
    k.mac.bundleID = b.macos.bundleId;
    k.mac.app = b.macos.app;
    k.mac.exe = b.macos.executable;
    k.mac.data = b.macos.dataDir;
    if (b.windows) {
      k.win.roots = b.windows->roots;
      for (const Strings& exe : b.windows->executables) k.win.exe.push_back(Joined(exe, '\\'));
      k.win.dataRoot = b.windows->dataRoot;
      k.win.data = Joined(b.windows->dataDir, '\\');
      k.win.startMenu = b.windows->startMenuInternet;
    }
    if (b.linux_) {
      k.linux_.bins = b.linux_->bins;
      k.linux_.desktop = b.linux_->desktopIds;
      k.linux_.flatpak = b.linux_->flatpak;
      k.linux_.snap = b.linux_->snap;
      k.linux_.config = Joined(b.linux_->configDir, '/');
      k.linux_.debs = b.linux_->debs;
      k.linux_.snapDir = Joined(b.linux_->snapDataDir, '/');
    }
    out.push_back(std::move(k));
  }
  return out;
}

const known* knownByID(std::string_view id) {
  for (const known& k : Table()) {
    if (k.id == id) return &k;
  }
  return nullptr;
}

std::size_t priority(std::string_view id) {
  std::span<const known> table = Table();
  for (std::size_t i = 0; i < table.size(); ++i) {
    if (table[i].id == id) return i;
  }
  return table.size();
}

const known* classifyWindowsExe(std::string_view path) {
  std::string p = base::AsciiLower(path);
  for (char& c : p) {
    if (c == '/') c = '\\';
  }
  for (const known& k : Table()) {
    for (const std::string& exe : k.win.exe) {
      if (p.ends_with("\\" + base::AsciiLower(exe))) return &k;
    }
  }
  return nullptr;
}

const known* knownByExecutable(std::string_view path) {
  if (path.empty()) return nullptr;
  if (base::AsciiLower(path).ends_with(".exe")) return classifyWindowsExe(path);
  std::span<const known> table = Table();
  for (const known& k : table) {
    if (!k.mac.app.empty() && path.find("/" + k.mac.app + "/") != std::string_view::npos) return &k;
  }
  if (const known* k = InLinuxPackage(table, path)) return k;
  for (const LinuxInstall& in : kLinuxInstalls) {
    if (path.ends_with(in.tail)) {
      for (const known& k : table) {
        if (k.id == in.id) return &k;
      }
    }
  }
  std::string_view last = LastElement(path);
  for (const known& k : table) {
    for (const std::string& bin : k.linux_.bins) {
      if (bin == last) return &k;
    }
  }
  return nullptr;
}

std::vector<std::string> linuxInstallPaths(std::string_view id) {
  std::vector<std::string> out;
  for (const LinuxInstall& in : kLinuxInstalls) {
    if (in.id == id && (in.tail.starts_with("/opt/") || in.tail.starts_with("/usr/"))) out.emplace_back(in.tail);
  }
  return out;
}

std::string processApp(std::string_view path) {
  if (const known* k = knownByExecutable(path)) return k->name;
  if (std::size_t app = path.find(".app/"); app != std::string_view::npos) {
    std::string_view before = path.substr(0, app);
    std::size_t cut = before.find_last_of("/\\");
    return std::string(cut == std::string_view::npos ? before : before.substr(cut + 1));
  }
  std::string_view name = WithoutExe(LastElement(path));
  for (const known& k : Table()) {
    for (const std::string& exe : k.win.exe) {
      if (EqualFold(name, WithoutExe(LastElement(exe)))) return {};
    }
  }
  return std::string(name);
}

}  // namespace zelk::catalog
