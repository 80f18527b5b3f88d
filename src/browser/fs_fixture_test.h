// Real file-system fixtures for the package's tests: a temporary folder
// removed with everything in it at the end, and files written with their
// parents.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "testkit/temp_dir.h"

namespace zelk::browser::testing {

// One folder per test (see testkit/temp_dir.h).
class TempDir : public testkit::TempDir {
 public:
  TempDir() : testkit::TempDir("zelk-browser") {}
};

// Writes the file (parents created) and gives it the mode.
inline void WriteFile(const std::string& path, std::string_view content, mode_t mode = 0644) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  ::chmod(path.c_str(), mode);
}

// An executable shell script with the body.
inline void WriteScript(const std::string& path, std::string_view body) {
  WriteFile(path, "#!/bin/sh\n" + std::string(body) + "\n", 0755);
}

inline void MakeDir(const std::string& path) { std::filesystem::create_directories(path); }

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace zelk::browser::testing
