// The companion stand-in for tests: a copy of testdata/morrik-standin in a
// folder of its own, whose calls are logged beside it.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "morrik/morrik.h"
#include "testkit/temp_dir.h"
#include "zelk_paths.h"

namespace zelk::morrik::testing {

// One folder per test (see testkit/temp_dir.h).
class TempDir : public testkit::TempDir {
 public:
  TempDir() : testkit::TempDir("zelk-morrik") {}
};

// Writes an executable file.
inline void WriteScript(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path) << text;
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

class Standin {
 public:
  Standin() {
    std::filesystem::copy_file(std::string(ZELK_SOURCE_DIR) + "/src/morrik/testdata/morrik-standin", path());
  }
  std::string path() const { return dir_.path() + "/morrik"; }
  Morrik morrik() const { return Morrik{path(), "0.6.2"}; }
  // One line per call: "args|dur=<DOVRIN_LEASE_DURATION>|id=<DOVRIN_LEASE_ID>".
  std::vector<std::string> Calls() const {
    std::vector<std::string> out;
    std::ifstream in(dir_.path() + "/calls");
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

 private:
  TempDir dir_;
};

}  // namespace zelk::morrik::testing
