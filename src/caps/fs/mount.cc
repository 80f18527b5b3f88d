/*
 * Turns each "--mount" text into a mount record or a refusal. ParseSpec splits off the path, the
 * name and ":ro". LoadAll then makes the path absolute, resolves it and opens a held root, and
 * checks the fence, the name's form and the name's uniqueness in that order; the first failing
 * check is logged and recorded. Each accepted mount gets fixed capabilities, plus a case flag from
 * ProbeCase, which compares the root's inode with that of the same path after swapCase flips its
 * last lettered element. HelloEntry copies the fields the page sees.
 */
#include "caps/fs/mount.h"

#include <sys/stat.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>

#include "fence/fence_set.h"
#include "caps/fs/sys.h"

namespace zelk::caps::fs {
namespace {

// Letters swap case, one code point at a time (Unicode's simple mapping;
// a title-case letter becomes lower case); everything else, bytes that are
// no UTF-8 included, stays.
std::string swapCase(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  const auto* bytes = reinterpret_cast<const uint8_t*>(s.data());
  const auto n = static_cast<int32_t>(s.size());
  int32_t i = 0;
  while (i < n) {
    int32_t start = i;
    UChar32 c;
    // U8_NEXT moves i past one code point, or past an ill-formed sequence with c negative; in that
    // case the bytes from start to i are copied unchanged.
    U8_NEXT(bytes, i, n, c);
    if (c < 0) {
      out.append(s.substr(static_cast<size_t>(start), static_cast<size_t>(i - start)));
      continue;
    }
    // A title-case letter such as U+01C5 goes to lower case (U+01C6), so it is never left as it
    // was.
    UChar32 swapped = u_isULowercase(c) ? u_toupper(c) : (u_isUUppercase(c) || u_istitle(c)) ? u_tolower(c) : c;
    char buf[U8_MAX_LENGTH];
    int32_t len = 0;
    // swapped is always a valid code point, so at most U8_MAX_LENGTH bytes are written and buf
    // always fits.
    U8_APPEND_UNSAFE(buf, len, swapped);
    out.append(buf, static_cast<size_t>(len));
  }
  return out;
}

// The folder's final path and its held root, or nothing when it is no
// existing folder.
std::shared_ptr<const Root> rootOf(const std::string& path) {
  if (path.empty()) return nullptr;
  // A failure to resolve or to open the root gives null, which LoadAll reports as "not-a-folder".
  auto real = Realpath(path);
  if (!real.ok()) return nullptr;
  auto held = Root::Open(*real);
  return held.ok() ? *held : nullptr;
}

}  // namespace

Spec ParseSpec(std::string_view spec) {
  Spec s;
  // A bare ":ro" leaves an empty path, which is later refused as not-a-folder.
  if (spec.size() >= 3 && spec.ends_with(":ro")) {
    s.ReadOnly = true;
    spec.remove_suffix(3);
  }
  // Example: "/x:named:ro" loses ":ro" and becomes "/x:named", so Name is "named" and Path is
  // "/x". With ":n" (colon first), "/x:" (colon last) or "/a:b/c" (slash in the name), the whole
  // text is the path.
  auto i = spec.rfind(':');
  if (i != std::string_view::npos && i > 0 && i + 1 < spec.size()) {
    auto name = spec.substr(i + 1);
    if (name.find_first_of("/\\") == std::string_view::npos) {
      s.Name = std::string(name);
      s.Path = std::string(spec.substr(0, i));
      return s;
    }
  }
  s.Path = std::string(spec);
  return s;
}

bool ValidName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  // The view is given length 3 so that NUL belongs to the searched set; a plain literal would end
  // at the NUL.
  return name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

bool ProbeCase(const std::string& root) {
  std::vector<std::string> parts;
  size_t start = 0;
  // "/home/Ab" splits into "", "home" and "Ab". The empty part at index 0 comes from the leading
  // slash, so the loop below stops before it.
  for (size_t i = 0; i <= root.size(); ++i) {
    if (i == root.size() || root[i] == '/') {
      parts.emplace_back(root.substr(start, i - start));
      start = i + 1;
    }
  }
  // The loop walks back from the last element, and the first element that swapCase changes
  // decides. For "/tmp/x/123", "123" is skipped and the other path is "/tmp/X/123".
  for (size_t k = parts.size(); k-- > 1;) {
    std::string swapped = swapCase(parts[k]);
    if (swapped == parts[k]) continue;
    std::string other;
    for (size_t j = 0; j < parts.size(); ++j) {
      if (j > 0) other += '/';
      other += j == k ? swapped : parts[j];
    }
    struct stat a {
    }, b{};
    // If the swapped path does not exist, the volume counts as case-sensitive; the same device and
    // inode means it ignores case.
    if (::lstat(root.c_str(), &a) != 0 || ::lstat(other.c_str(), &b) != 0) return false;
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
  }
  // Reached when no element has a letter, as with "/".
  return true;
}

Loaded LoadAll(const std::vector<std::string>& specs, const LogFunc& logf) {
  auto log = [&](const std::string& line) {
    if (logf) logf(line);
  };
  Loaded out;
  for (const auto& text : specs) {
    Spec spec = ParseSpec(text);
    std::string path = spec.Path;
    // A relative path is taken against the current directory; if that fails, rootOf gets the
    // relative text as is.
    if (!path.empty() && path.front() != '/') {
      std::error_code ec;
      auto abs = std::filesystem::absolute(path, ec);
      if (!ec) path = abs.string();
    }
    std::shared_ptr<const Root> held = rootOf(path);
    if (!held) {
      log("--mount " + text + ": not an existing folder, skipping");
      out.Refused.push_back({spec.Path, "not-a-folder"});
      continue;
    }
    const std::string& root = held->path();
    // The resolved root is checked, not the typed text, so a link into a fenced folder is refused
    // too.
    if (fence::Fenced(root)) {
      log("--mount " + text +
          ": zelk never shares this folder, which holds its own keys or a credential tool's files, skipping");
      out.Refused.push_back({spec.Path, "fenced"});
      continue;
    }
    std::string name = spec.Name;
    // "/" has an empty file name and is refused as "invalid-name".
    if (name.empty()) name = std::filesystem::path(root).filename().string();
    if (!ValidName(name)) {
      log("--mount " + text + ": invalid name, skipping");
      out.Refused.push_back({spec.Path, "invalid-name"});
      continue;
    }
    bool taken = false;
    // Bytes are compared exactly, so "docs" and "Docs" can both be mounted.
    for (const auto& m : out.Mounts) taken = taken || m.Name == name;
    if (taken) {
      log("--mount " + text + ": the name " + name + " is taken, skipping");
      out.Refused.push_back({spec.Path, "name-taken"});
      continue;
    }
    Mount m{.Name = name, .Root = root, .ReadOnly = spec.ReadOnly, .Held = held};
    m.Capabilities = {.MaxIO = kMaxIO,
                      .Symlinks = false,
                      .Chmod = false,
                      .CaseInsensitive = ProbeCase(root),
                      .Normalization = "none",
                      .Ranges = true};
    out.Mounts.push_back(std::move(m));
  }
  return out;
}

link::Mount HelloEntry(const Mount& m) {
  return link::Mount{.Name = m.Name, .Readonly = m.ReadOnly, .Capabilities = m.Capabilities};
}

}  // namespace zelk::caps::fs
