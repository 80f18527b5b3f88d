// Loading mount specs.
#include "caps/fs/mount.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "caps/fs/testutil_test.h"

namespace zelk::caps::fs {
namespace {

using testutil::TempDir;

// The fence sees the program's folders where the tests put them.
const testutil::OwnFolders& own() { return testutil::Own(); }
[[maybe_unused]] const auto& kOwnEarly = own();

TEST(LoadAllTest, AcceptsAndRefusesInOrder) {
  TempDir t;
  std::filesystem::create_directories(t / "a/docs");
  std::filesystem::create_directories(t / "b/docs");
  std::filesystem::create_directories(t / "b/Docs");
  std::filesystem::create_directories(t / "x");
  testutil::WriteFile(t / "file", "x");
  std::filesystem::create_symlink(t / "a/docs", t / "link");

  tcp::testutil::Lines logs;
  auto got = LoadAll(
      {
          t / "a/docs",             // docs
          t / "b/docs",             // the name is taken
          t / "b/Docs",             // another case is another name
          t / "x:named:ro",         // named and read-only
          t / "missing",            // not a folder
          t / "file",               // not a folder
          "",                       // not a folder
          own().Config(),           // the program's own folder
          own().Config() + "/sub",  // missing inside the fence: not a folder first
          t / "link:viaLink",       // a link to a folder mounts its target
          "/",                      // the root has no name of its own
      },
      logs.Func());

  ASSERT_EQ(got.Mounts.size(), 4u);
  EXPECT_EQ(got.Mounts[0].Name, "docs");
  EXPECT_EQ(got.Mounts[0].Root, t / "a/docs");
  EXPECT_FALSE(got.Mounts[0].ReadOnly);
  EXPECT_EQ(got.Mounts[1].Name, "Docs");
  EXPECT_EQ(got.Mounts[2].Name, "named");
  EXPECT_TRUE(got.Mounts[2].ReadOnly);
  EXPECT_EQ(got.Mounts[3].Name, "viaLink");
  EXPECT_EQ(got.Mounts[3].Root, t / "a/docs");
  const auto& caps = got.Mounts[0].Capabilities;
  EXPECT_EQ(caps.MaxIO, 16777216);
  EXPECT_FALSE(caps.Symlinks);
  EXPECT_FALSE(caps.Chmod);
  EXPECT_EQ(caps.Normalization, "none");
  EXPECT_TRUE(caps.Ranges);
  EXPECT_FALSE(caps.CaseInsensitive);  // the test folders lie on a Linux file system

  const std::vector<Rejected> want = {
      {t / "b/docs", "name-taken"}, {t / "missing", "not-a-folder"}, {t / "file", "not-a-folder"},
      {"", "not-a-folder"},         {own().Config(), "fenced"},      {own().Config() + "/sub", "not-a-folder"},
      {"/", "invalid-name"},
  };
  EXPECT_EQ(got.Refused, want);
  auto lines = logs.All();
  ASSERT_EQ(lines.size(), want.size());
  EXPECT_EQ(lines[0], "--mount " + (t / "b/docs") + ": the name docs is taken, skipping");
  EXPECT_EQ(lines[1], "--mount " + (t / "missing") + ": not an existing folder, skipping");
  EXPECT_EQ(lines[4], "--mount " + own().Config() +
                          ": zelk never shares this folder, which holds its own keys or a credential tool's "
                          "files, skipping");
  EXPECT_EQ(lines[6], "--mount /: invalid name, skipping");
}

TEST(LoadAllTest, RelativePathsAndNoLog) {
  TempDir t;
  std::filesystem::create_directories(t / "rel");
  auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(t.path());
  auto got = LoadAll({"rel", "./rel:again"}, nullptr);
  std::filesystem::current_path(cwd);
  ASSERT_EQ(got.Mounts.size(), 2u);
  EXPECT_EQ(got.Mounts[0].Root, t / "rel");
  EXPECT_EQ(got.Mounts[1].Name, "again");
}

TEST(ProbeCaseTest, NoLettersMeansInsensitive) {
  TempDir t;
  std::filesystem::create_directories(t / "123/456");
  // The last lettered element decides; here it is the temporary folder's.
  EXPECT_FALSE(ProbeCase(t / "123/456"));
  EXPECT_TRUE(ProbeCase("/"));
  EXPECT_FALSE(ProbeCase(t / "missing"));
}

// The folder's own name decides whenever it holds a letter, ASCII or not.
// Here the parent is reachable under its other case (through a link) while
// the folders themselves have no twin: the volume is case-sensitive.
TEST(ProbeCaseTest, EveryLetterCountsNotOnlyAscii) {
  TempDir t;
  std::filesystem::create_directories(t / "abc");
  std::filesystem::create_directory_symlink("abc", t / "ABC");
  for (const char* name : {"\u00c9\u00c9", "\u00e9t\u00e9", "\u0394\u0395\u039b\u03a4\u0391", "\u0436", "\u01c5"}) {
    std::filesystem::create_directories(t / ("abc/" + std::string(name)));
    EXPECT_FALSE(ProbeCase(t / ("abc/" + std::string(name)))) << name;
  }
}

}  // namespace
}  // namespace zelk::caps::fs
