// The fence as comparison keys: whether a path is, or lies in, a folder the
// program never shares (covers), and whether one lies strictly inside it
// (guards), so that removing or moving the path would take it along.
//
// Keys are cleaned absolute paths, lower-cased (Unicode simple mapping) so
// that a folder on a case-insensitive volume is not reached under another
// letter case. No path is resolved when a question is asked: callers ask
// about every form they will use. The set holds both the given and the
// real form (links resolved) of every fenced path, and a fenced folder that
// does not exist yet is known through the real form of its nearest
// existing ancestor.
//
// Thread-safety: a FenceSet is immutable once built. ProcessFence() builds
// the process's set once, on first use, blocking on the file system (loop
// tasks ask on the worker pool); concurrent first callers wait for it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zelk::fence {

class FenceSet {
 public:
  FenceSet() = default;
  explicit FenceSet(std::vector<std::string> keys) : keys_(std::move(keys)) {}

  // The path's key equals a key, or begins with one followed by "/".
  [[nodiscard]] bool covers(std::string_view path) const;
  // Some key begins with the path's key (without trailing "/") and "/":
  // a fenced folder lies strictly inside the path.
  [[nodiscard]] bool guards(std::string_view path) const;

  const std::vector<std::string>& keys() const { return keys_; }

 private:
  std::vector<std::string> keys_;
};

// The set of `paths` and their real forms, each key once, in order.
[[nodiscard]] FenceSet newFence(const std::vector<std::string>& paths);

// The path with every link resolved; for a path that does not exist, the
// real form of its nearest existing ancestor joined with the rest; the path
// unchanged when not even the root resolves.
[[nodiscard]] std::string realOf(const std::string& path);

// The comparison key: "" for "", else the lexically cleaned path,
// lower-cased.
[[nodiscard]] std::string fenceKey(std::string_view path);

// The lexically cleaned path: "/" separators, no repeated separators, no
// "." elements, resolvable ".." elements removed, no trailing "/" except
// the root.
[[nodiscard]] std::string cleanPath(std::string_view path);

// The process's fence (Paths()), built once on first use.
[[nodiscard]] const FenceSet& ProcessFence();

// ProcessFence().covers(path).
[[nodiscard]] bool Fenced(std::string_view path);

}  // namespace zelk::fence
