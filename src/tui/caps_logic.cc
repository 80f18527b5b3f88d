/*
 * Supplies the editor's checks and texts that do not depend on its state: the change list between
 * two settings, the parsing and checking of a folder text, completion prefixes, port parsing and
 * the lookup of a runner program. Besides getcwd, it reads the file system through stat and
 * access, which Found uses, and through LookFolder, ReadSubFolders and the fence.
 */
#include "tui/caps_logic.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "base/text.h"
#include "fence/fence_set.h"
#include "caps/fs/mount.h"
#include "tui/folders.h"
#include "tui/model.h"
#include "tui/text.h"

namespace zelk::tui {

namespace {

bool IsExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// A name with a slash is checked as a path. Otherwise only absolute PATH entries are tried, so an
// empty entry is skipped, and no PATH at all means the program is not found.
bool Found(std::string_view name) {
  if (name.empty()) return false;
  if (name.find('/') != std::string_view::npos) return IsExecutableFile(std::string(name));
  const char* path = std::getenv("PATH");
  if (!path) return false;
  std::string_view rest = path;
  while (true) {
    auto colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    // A relative entry would pick a program up from the working folder.
    if (dir.starts_with('/') && IsExecutableFile(fmt::format("{}/{}", dir, name))) return true;
    if (colon == std::string_view::npos) return false;
    rest.remove_prefix(colon + 1);
  }
}

// The last element of a cleaned absolute path ("/" for the root).
std::string Base(const std::string& path) {
  // For example, "/home/a/src" gives "src".
  if (path == "/") return path;
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A relative path is joined to the working folder and then cleaned.
base::Result<std::string> Absolute(const std::string& path) {
  if (path.starts_with('/')) return fence::cleanPath(path);
  char buf[PATH_MAX];
  if (!::getcwd(buf, sizeof buf)) return base::Error::New(fmt::format("getwd: {}", std::strerror(errno)));
  return fence::cleanPath(fmt::format("{}/{}", buf, path));
}

}  // namespace

// Broker, shell and kernel changes always need a relink. Folders are compared by name, and only
// among those switched on. Folder changes avoid a relink only when mounts are live and at least
// one folder was already on, so adding the first folder always relinks.
std::vector<Change> Changes(const Settings& old, const Settings& now, bool live) {
  std::vector<Change> out;
  if (old.Morrik != now.Morrik) out.push_back({now.Morrik ? "+ morrik" : "- morrik", true});
  if (old.Shell != now.Shell) {
    if (now.Shell.empty()) {
      out.push_back({"- shell", true});
    } else if (old.Shell.empty()) {
      out.push_back({"+ shell " + Clean(quoteArgv(now.Shell)), true});
    } else {
      out.push_back({"shell " + Clean(quoteArgv(old.Shell)) + " → " + Clean(quoteArgv(now.Shell)), true});
    }
  }
  if (old.Kernel != now.Kernel) {
    if (now.Kernel == 0) {
      out.push_back({"- kernel", true});
    } else if (old.Kernel == 0) {
      out.push_back({fmt::format("+ kernel :{}", now.Kernel), true});
    } else {
      out.push_back({fmt::format("kernel :{} → :{}", old.Kernel, now.Kernel), true});
    }
  }
  std::vector<const Folder*> was, is;
  for (const auto& f : old.Folders) {
    if (!f.Off) was.push_back(&f);
  }
  for (const auto& f : now.Folders) {
    if (!f.Off) is.push_back(&f);
  }
  // The texts name folders by what the file system called them: cleaned,
  // as every text from outside that is drawn.
  bool relink = !(live && !was.empty());
  for (const Folder* f : is) {
    auto it = std::find_if(was.begin(), was.end(), [&](const Folder* o) { return o->Name == f->Name; });
    std::string name = Clean(f->Name);
    if (it == was.end()) {
      out.push_back({"+ folder " + name, relink});
    } else if ((*it)->Path != f->Path) {
      out.push_back({"folder " + name + " → " + Clean(tilde(f->Path)), relink});
    } else if ((*it)->ReadOnly != f->ReadOnly) {
      out.push_back({"folder " + name + (f->ReadOnly ? " read-only" : " read-write"), relink});
    }
  }
  // A folder removed or switched off shows as removed.
  for (const Folder* o : was) {
    bool kept = std::any_of(is.begin(), is.end(), [&](const Folder* f) { return f->Name == o->Name; });
    if (!kept) out.push_back({"- folder " + Clean(o->Name), relink});
  }
  return out;
}

// The name is added only when it differs from the path's last element. Path /home/u/src with name
// code, read-only, gives the tilde form plus ":code:ro".
std::string FolderSpec(const Folder& f) {
  std::string out = tilde(f.Path);
  if (f.Name != Base(fence::cleanPath(f.Path))) out += ":" + f.Name;
  if (f.ReadOnly) out += ":ro";
  return out;
}

base::Result<FolderText> ReadFolderText(std::string_view text) {
  if (text.empty()) return base::Error::New("type a folder's path; tab completes it");
  caps::fs::Spec spec = caps::fs::ParseSpec(text);
  auto abs = Absolute(expandHome(spec.Path));
  if (!abs.ok()) return abs.error();
  if (spec.Path.empty()) return base::Error::New(fmt::format("{} is not an existing folder", spec.Path));
  return FolderText{.path = spec.Path, .name = spec.Name, .readOnly = spec.ReadOnly, .abs = *abs};
}

// A link that resolves into a fenced folder is refused through `look.real`. The name comes from
// the text, or else from the absolute path's last element. The name must be valid and unused by
// any other draft folder.
base::Result<Folder> CheckFolder(const FolderText& t, const FolderLook& look, int index,
                                 const std::vector<Folder>& draft) {
  if (!look.dir) return base::Error::New(fmt::format("{} is not an existing folder", t.path));
  // The fence knows the real forms of the folders it guards; asking only
  // about the path as typed would let a link into one of them through.
  if (fence::Fenced(t.abs) || fence::Fenced(look.real)) {
    return base::Error::New(
        fmt::format("zelk never shares {}: it holds zelk's keys or a credential tool's files", t.path));
  }
  std::string name = t.name.empty() ? Base(t.abs) : t.name;
  if (!caps::fs::ValidName(name)) return base::Error::New(fmt::format("{} is not a folder name", base::Quote(name)));
  for (std::size_t i = 0; i < draft.size(); ++i) {
    if (static_cast<int>(i) == index) continue;
    if (draft[i].Name == name) {
      return base::Error::New(fmt::format("the name {} is taken; add :<name> to pick another", name));
    }
  }
  return Folder{.Path = t.abs, .Name = name, .ReadOnly = t.readOnly, .Off = false};
}

// Looks at the folder right away, so a folder that hangs blocks this call.
base::Result<Folder> ParseFolder(std::string_view text, int index, const std::vector<Folder>& draft) {
  base::Result<FolderText> t = ReadFolderText(text);
  if (!t.ok()) return t.error();
  return CheckFolder(*t, LookFolder(t->abs), index, draft);
}

// A colon means a name or ":ro" is being typed, so no completion is offered. For "~/Pro", part is
// "~/", dir is that with the home folder expanded, and prefix is "pro", since the prefix is
// lower-cased.
std::optional<FolderCompletion> CompletionOf(std::string_view text) {
  if (text.find(':') != std::string_view::npos) return std::nullopt;
  auto slash = text.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  FolderCompletion c;
  c.part = std::string(text.substr(0, slash + 1));
  c.dir = expandHome(c.part);
  c.prefix = Lower(text.substr(slash + 1));
  return c;
}

// At most kMaxSuggestions are kept, each being the typed folder part plus the name and a slash.
std::vector<std::string> Completions(const FolderCompletion& c, const std::vector<std::string>& names) {
  std::vector<std::string> out;
  for (const auto& name : names) {
    if (out.size() >= kMaxSuggestions) break;
    if (!Offered(name, c.prefix)) continue;
    out.push_back(c.part + name + "/");
  }
  return out;
}

// A listing for "" serves "do" but not ".co", because the empty prefix's names leave hidden
// folders out.
bool Serves(const FolderCompletion& c, std::string_view prefix) {
  if (!c.prefix.starts_with(prefix)) return false;
  // The names for an empty prefix leave the hidden ones out.
  return !prefix.empty() || !c.prefix.starts_with('.');
}

std::vector<std::string> DirSuggestions(std::string_view text) {
  std::optional<FolderCompletion> c = CompletionOf(text);
  if (!c) return {};
  auto names = ReadSubFolders(c->dir, c->prefix);
  if (!names.ok()) return {};
  return Completions(*c, *names);
}

// An optional "+" is allowed, and the rest must be all digits from 1 to 65535. "+80" gives 80,
// while "80x" and "0" are refused.
base::Result<int> ParsePort(std::string_view text) {
  std::string_view v = base::TrimSpace(text);
  std::string_view digits = v;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  int port = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || port < 1 || port > 65535) {
    return base::Error::New(fmt::format("{} is not a port: use 1-65535", base::Quote(v)));
  }
  return port;
}

// Only the first word is looked up; the arguments are not checked.
base::Error LookRunner(const std::vector<std::string>& words) {
  if (words.empty() || !Found(words[0])) {
    return base::Error::New(fmt::format("{}: program not found", words.empty() ? "" : words[0]));
  }
  return base::Error();
}

// sh is used without checking it.
std::vector<std::string> DefaultRunner() {
  if (Found("bash")) return {"bash", "-c"};
  return {"sh", "-c"};
}

}  // namespace zelk::tui
