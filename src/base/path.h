// Slash-separated paths as text: no file system is asked, so ".." is only
// a name here and links are not followed.
//
// All functions are pure and thread-safe.
#pragma once

#include <deque>
#include <string>
#include <string_view>

namespace zelk::base {

// `dir` and `name` joined by one slash.
std::string JoinPath(const std::string& dir, std::string_view name);

// The names of a path, in order: empty names and "." dropped, ".." kept.
std::deque<std::string> SplitPath(std::string_view path);

}  // namespace zelk::base
