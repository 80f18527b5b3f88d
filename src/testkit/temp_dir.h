// A temporary folder for one test, removed with everything in it when the
// object goes. Its path is canonical, so tests may compare resolved paths
// with it.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <string_view>

namespace zelk::testkit {

class TempDir {
 public:
  // A new folder "<prefix>-XXXXXX" in the temporary directory; path() is
  // empty when it could not be made.
  explicit TempDir(std::string_view prefix = "zelk") {
    std::string tmpl = (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    if (::mkdtemp(tmpl.data()) != nullptr) path_ = std::filesystem::canonical(tmpl).string();
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(std::string_view rel) const { return path_ + "/" + std::string(rel); }

 private:
  std::string path_;
};

}  // namespace zelk::testkit
