/*
 * Turns the fenced paths into comparison keys and answers whether a given path is inside the fence
 * (covers) or holds some fenced folder (guards). A key is the lexically cleaned path lower-cased
 * code point by code point. newFence stores for each fenced path both its own key and the key of
 * its real form from realOf, which walks up to the nearest ancestor realpath can resolve.
 * ProcessFence builds one such set from Paths() and Fenced asks it.
 */
#include "fence/fence_set.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <stdlib.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <utility>

#include "base/path.h"
#include "fence/fence.h"

namespace zelk::fence {
namespace {

// Unicode simple lower-case mapping, code point by code point; bytes that
// are not UTF-8 stay as they are.
std::string Lower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  int32_t i = 0;
  const auto* bytes = reinterpret_cast<const uint8_t*>(s.data());
  const auto n = static_cast<int32_t>(s.size());
  while (i < n) {
    int32_t start = i;
    UChar32 c;
    U8_NEXT(bytes, i, n, c);
    // U8_NEXT gives a negative code point for an ill-formed sequence and has already moved `i`
    // past it, so those raw bytes are copied as they are.
    if (c < 0) {
      out.append(s.substr(start, i - start));
      continue;
    }
    UChar32 lower = u_tolower(c);
    char buf[U8_MAX_LENGTH];
    int32_t len = 0;
    U8_APPEND_UNSAFE(buf, len, lower);
    out.append(buf, len);
  }
  return out;
}

// The path with every link resolved; nullopt when that fails.
std::optional<std::string> Realpath(const std::string& path) {
  // A path holding a NUL would be cut short by c_str(), so it is refused rather than resolved as a
  // shorter path.
  if (path.find('\0') != std::string::npos) return std::nullopt;
  // realpath with a null buffer returns malloc'd memory; the unique_ptr hands it back to free.
  std::unique_ptr<char, void (*)(void*)> real(::realpath(path.c_str(), nullptr), ::free);
  if (!real) return std::nullopt;
  return std::string(real.get());
}

std::string TrimSlashes(std::string key) {
  while (key.size() > 1 && key.back() == '/') key.pop_back();
  return key;
}

}  // namespace

std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool absolute = path[0] == '/';
  std::vector<std::string> parts;
  for (std::string& part : base::SplitPath(path)) {
    if (part != "..") {
      parts.push_back(std::move(part));
    } else if (!parts.empty() && parts.back() != "..") {
      parts.pop_back();
    } else if (!absolute) {
      parts.push_back(std::move(part));
    }
  }
  std::string out = absolute ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

std::string fenceKey(std::string_view path) {
  if (path.empty()) return {};
  return Lower(cleanPath(path));
}

bool FenceSet::covers(std::string_view path) const {
  std::string key = fenceKey(path);
  if (key.empty()) return false;
  for (const std::string& k : keys_) {
    if (key == k) return true;
    // The "/" test after the prefix stops "/home/user2" from counting as inside "/home/user". The
    // root key is special because every absolute key follows it without another slash: "/a" begins
    // with "/" but its next character is "a".
    if (key.size() > k.size() && key.compare(0, k.size(), k) == 0 && (k == "/" || key[k.size()] == '/')) {
      return true;
    }
  }
  return false;
}

bool FenceSet::guards(std::string_view path) const {
  std::string key = fenceKey(path);
  if (key.empty()) return false;
  // The root's prefix is "/" itself: every other key lies inside it.
  std::string prefix = key == "/" ? "/" : TrimSlashes(key) + "/";
  for (const std::string& k : keys_) {
    // The strictly-longer test excludes the path's own key: for "/home/u" the prefix is
    // "/home/u/", which a key equal to "/home/u" is too short to match.
    if (k.size() > prefix.size() && k.compare(0, prefix.size(), prefix) == 0) return true;
  }
  return false;
}

std::string realOf(const std::string& path) {
  std::string current = cleanPath(path);
  std::vector<std::string> removed;
  for (;;) {
    std::optional<std::string> real = Realpath(current);
    if (real) {
      if (removed.empty()) return *real;
      std::string out = TrimSlashes(*real);
      // When the resolved ancestor is the root, clearing it keeps the join from producing
      // "//name".
      if (out == "/") out.clear();
      for (auto it = removed.rbegin(); it != removed.rend(); ++it) out += "/" + *it;
      return out;
    }
    size_t slash = current.find_last_of('/');
    // Walks up one element per round; the root's parent is the root, and a relative path with no
    // slash is its own parent, so in both cases the loop ends and the path comes back untouched.
    std::string parent = slash == std::string::npos ? current : (slash == 0 ? "/" : current.substr(0, slash));
    if (parent == current) return path;
    // Example: "/home/u/.config/zelk" with no "zelk" yet records "zelk"; if "/home/u/.config"
    // resolves to "/data/u/.config", the result is "/data/u/.config/zelk".
    removed.push_back(current.substr(slash + 1));
    current = parent;
  }
}

FenceSet newFence(const std::vector<std::string>& paths) {
  std::vector<std::string> keys;
  auto add = [&](const std::string& p) {
    std::string key = fenceKey(p);
    // Empty keys are skipped and each key is kept only once, at the position it was first added.
    if (!key.empty() && std::find(keys.begin(), keys.end(), key) == keys.end()) keys.push_back(std::move(key));
  };
  for (const std::string& p : paths) {
    std::string real = realOf(p);
    add(p);
    add(real);
  }
  return FenceSet(std::move(keys));
}

const FenceSet& ProcessFence() {
  // The set is allocated on first use and never freed, so the reference stays valid even during
  // static destruction.
  static const FenceSet* set = new FenceSet(newFence(Paths()));
  return *set;
}

bool Fenced(std::string_view path) { return ProcessFence().covers(path); }

}  // namespace zelk::fence
