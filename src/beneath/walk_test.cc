// The walk's refusals as its two readers take them: coded (error.h), with
// the texts the shared folders send to the page as they are and the codes
// the SFTP server turns back into system error numbers.

#include "beneath/walk.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "beneath/error.h"
#include "beneath/open.h"
#include "beneath/root.h"

namespace zelk::beneath {
namespace {

namespace fsys = std::filesystem;

class Folder {
 public:
  Folder() {
    std::string tmpl = (fsys::temp_directory_path() / "zelk-beneath-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    path_ = fsys::canonical(tmpl).string();
  }
  ~Folder() {
    std::error_code ec;
    fsys::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

TEST(BeneathTest, RefusalsAreCoded) {
  Folder f;
  const std::string root = f.path() + "/root";
  fsys::create_directories(root + "/dir");
  std::ofstream(root + "/file") << "x";
  fsys::create_symlink("../..", root + "/up");
  fsys::create_symlink("/", root + "/slash");
  fsys::create_symlink("dir", root + "/in");
  auto held = Root::Open(root);
  ASSERT_TRUE(held.ok()) << held.error();
  const Root& r = **held;
  auto walk = [&](std::vector<std::string> names) { return Walk(r, names, false).error(); };

  struct Case {
    const char* name;
    base::Error err;
    std::string code, message;
  };
  const Case cases[] = {
      {"a relative folder is not held", Root::Open("root").error(), "EINVAL", "invalid argument"},
      {"a link out of the root", walk({"up", "x"}), "EACCES", "path escapes the folder"},
      {"an absolute link elsewhere", walk({"slash", "etc"}), "EACCES", "path escapes the folder"},
      {"a climb above the root", walk({"dir", "..", ".."}), "EACCES", "path escapes the folder"},
      {"a file on the way", walk({"file", "x"}), "ENOTDIR", "not a directory"},
      {"a name with \"..\"", OpenBeneath(r.fd(), "dir/../file", O_PATH).error(), "EINVAL", "invalid argument"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto* coded = base::As<Error>(c.err);
    ASSERT_NE(coded, nullptr) << c.err;
    EXPECT_EQ(coded->Code(), c.code);
    EXPECT_EQ(coded->Message(), c.message);
    EXPECT_EQ(c.err.Text(), c.code + ": " + c.message);
  }

  // A link that stays inside is walked in its place.
  auto inside = Walk(r, {"in", "new"}, false);
  ASSERT_TRUE(inside.ok()) << inside.error();
  EXPECT_EQ(inside->path, root + "/dir/new");
  EXPECT_EQ(inside->name, "new");
}

}  // namespace
}  // namespace zelk::beneath
