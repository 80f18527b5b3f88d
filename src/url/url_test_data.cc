#include "url/url_test_data.h"

#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <sstream>
#include "zelk_paths.h"

namespace zelk::url {

namespace {

bool IsEscape(std::string_view s, size_t i, char lo, char hi) {
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return false;
  char c = static_cast<char>(std::toupper(static_cast<unsigned char>(s[i + 3])));
  return (s[i + 2] == 'd' || s[i + 2] == 'D') && c >= lo && c <= hi;
}

}  // namespace

std::string ReplaceLoneSurrogates(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\' || i + 1 >= s.size()) {
      out.push_back(s[i]);
      continue;
    }
    if (IsEscape(s, i, '8', 'B') && IsEscape(s, i + 6, 'C', 'F')) {
      out.append(s.substr(i, 12));
      i += 11;
    } else if (IsEscape(s, i, '8', 'F')) {
      out.append("\\uFFFD");
      i += 5;
    } else {
      out.append(s.substr(i, 2));
      ++i;
    }
  }
  return out;
}

boost::json::value Load(const std::string& name) {
  std::string path = std::string(ZELK_TESTDATA_DIR) + "/url/" + name;
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << "cannot open " << path;
  std::stringstream ss;
  ss << in.rdbuf();
  return boost::json::parse(ReplaceLoneSurrogates(ss.str()));
}

}  // namespace zelk::url
