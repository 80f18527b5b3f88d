// Reads the expected-output files under src/base/testdata (written by
// tools/golden): tab-separated fields, byte strings in hexadecimal ("-" for
// an empty one).
#pragma once

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include "zelk_paths.h"

namespace zelk::base::testing {

// Reads the named file from the source tree's testdata directory into rows of tab-separated
// fields, skipping blank lines. A missing or empty file records a test failure, but the rows read
// so far are still returned.
inline std::vector<std::vector<std::string>> ReadGolden(const std::string& name) {
  std::ifstream in(std::string(ZELK_SOURCE_DIR) + "/src/base/testdata/" + name);
  EXPECT_TRUE(in) << "missing " << name;
  std::vector<std::vector<std::string>> rows;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    std::vector<std::string> fields;
    std::string field;
    std::istringstream ls(line);
    while (std::getline(ls, field, '\t')) fields.push_back(field);
    rows.push_back(fields);
  }
  EXPECT_FALSE(rows.empty()) << name;
  return rows;
}

// Turns each pair of hex digits into one byte, and "-" gives an empty string. A trailing odd digit
// is ignored, so "6a6" gives one byte.
inline std::string Unhex(const std::string& hex) {
  std::string out;
  if (hex == "-") return out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  }
  return out;
}

}  // namespace zelk::base::testing
