// Whole files for tests: read them, write them (folders made as needed).
//
// Thread-safety: reentrant.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>

namespace zelk::testkit {

// The file's bytes; "" when it cannot be read.
inline std::string ReadFile(const std::string& path) {
  // In pieces rather than through a stringstream, which copies a large file
  // (a program binary) several times over: seconds on a loaded machine.
  std::ifstream in(path, std::ios::binary);
  std::string out;
  std::error_code ec;
  if (auto size = std::filesystem::file_size(path, ec); !ec) out.reserve(size);
  char piece[1 << 16];
  while (in.read(piece, sizeof piece) || in.gcount() > 0) out.append(piece, static_cast<size_t>(in.gcount()));
  return out;
}

// Replaces the file with `text`, making its folder first.
inline void WriteFile(const std::string& path, std::string_view text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

}  // namespace zelk::testkit
