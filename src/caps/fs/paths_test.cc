#include "caps/fs/paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <chrono>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "caps/fs/errno.h"
#include "caps/fs/fstree_test.h"
#include "caps/fs/ops.h"
#include "testkit/no_descriptors.h"

namespace zelk::caps::fs {
namespace {

using ::testing::ElementsAreArray;
using testing::Outcome;
using testing::Tree;
using namespace std::chrono_literals;

TEST(FsSegments, SplitsAndRefuses) {
  struct Case {
    std::string path;
    std::vector<std::string> names;
    std::string refusal;
  };
  const Case cases[] = {
      {"", {}, ""},
      {".", {}, ""},
      {"./", {}, ""},
      {"//", {}, "EACCES: absolute path"},
      {"a//b/.", {"a", "b"}, ""},
      {"a/b/c.txt", {"a", "b", "c.txt"}, ""},
      {"...", {"..."}, ""},
      {"/a", {}, "EACCES: absolute path"},
      {"a/../b", {}, "EACCES: path escapes the folder"},
      {"..", {}, "EACCES: path escapes the folder"},
      {"a\\b", {}, "EINVAL: invalid argument"},
      {"c:x", {}, "EINVAL: invalid argument"},
      {std::string("a\0b", 3), {}, "EINVAL: invalid argument"},
      {"/a\\b", {}, "EINVAL: invalid argument"},
  };
  for (const Case& c : cases) {
    auto r = segments(c.path);
    if (c.refusal.empty()) {
      ASSERT_TRUE(r.ok()) << c.path << ": " << r.error();
      EXPECT_THAT(*r, ElementsAreArray(c.names)) << c.path;
    } else {
      EXPECT_EQ(r.ok() ? "ok" : Reason(r.error()), c.refusal) << c.path;
    }
  }
}

class FsResolve : public ::testing::Test {
 protected:
  void SetUp() override {
    t_.File("root/a/b/file.txt", "inside");
    t_.File("root/plain", "p");
    t_.File("outside/secret", "s");
    t_.Link("a", "root/rel");                                // stays inside
    t_.Link(t_ / "root/a/b", "root/abs");                    // absolute, inside
    t_.Link(t_ / "root/a/./b/../../rel/b", "root/absdots");  // walked, not cleaned
    t_.Link(t_ / "root/../outside", "root/absback");         // through the root and out
    t_.Link("../../a", "root/a/b/up");                       // climbs, stays inside
    t_.Link("../outside", "root/out");                       // leaves
    t_.Link(t_ / "outside", "root/absout");                  // leaves, absolute
    t_.Link("a/b/../../..", "root/sneaky");                  // climbs past the root
    t_.Link("loop2", "root/loop1");
    t_.Link("loop1", "root/loop2");
    t_.Link("plain", "root/tofile");
    root_ = t_.Held("root");
  }
  std::string Where(std::string_view path) {
    auto r = Resolve(*root_, path, none_);
    if (!r.ok()) return Reason(r.error());
    // The parent descriptor is the folder named in the path.
    struct stat byFd, byName;
    EXPECT_EQ(fstat(r->dir(), &byFd), 0);
    std::string parent = r->root ? r->path : std::filesystem::path(r->path).parent_path().string();
    EXPECT_EQ(stat(parent.c_str(), &byName), 0);
    EXPECT_EQ(byFd.st_ino, byName.st_ino) << path;
    std::string rel = r->path.substr(t_.path().size());
    return r->root ? "root:" + rel : rel;
  }
  Tree t_;
  std::shared_ptr<const Root> root_;
  fence::FenceSet none_;
};

TEST_F(FsResolve, WalksLinksThatStayInsideAndRefusesTheRest) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "root:/root"},
      {".", "root:/root"},
      {"a/b/file.txt", "/root/a/b/file.txt"},
      {"missing", "/root/missing"},  // the last name need not exist
      {"rel/b/file.txt", "/root/a/b/file.txt"},
      {"abs/file.txt", "/root/a/b/file.txt"},
      {"absdots/file.txt", "/root/a/b/file.txt"},
      {"absback/secret", "EACCES: path escapes the folder"},
      {"a/b/up/b/file.txt", "/root/a/b/file.txt"},
      {"rel", "/root/rel"},  // a link at the end is the entry itself
      {"out", "/root/out"},
      {"out/secret", "EACCES: path escapes the folder"},
      {"absout/secret", "EACCES: path escapes the folder"},
      {"sneaky/x", "EACCES: path escapes the folder"},
      {"loop1/x", "ELOOP: too many symbolic links encountered"},
      {"plain/x", "ENOTDIR: not a directory"},
      {"tofile/x", "ENOTDIR: not a directory"},
      {"nope/x", "ENOENT: no such file or directory"},
      {std::string(5000, 'a'), "ENAMETOOLONG: name too long"},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(Where(path), want) << path;
}

// Following the last link too (the file transfer's open and stat), from a
// folder and from "/", where ".." stays at the top.
TEST_F(FsResolve, WalksFollowingTheLastLink) {
  auto top = Root::Open("/");
  ASSERT_TRUE(top.ok()) << top.error();
  t_.Link("a/b/file.txt", "root/tofilelink");
  t_.Link("a/b/missing", "root/dangling");
  auto names = [](std::string_view path) {
    std::vector<std::string> out;
    for (size_t i = 0; i <= path.size();) {
      size_t j = path.find('/', i);
      if (j == std::string_view::npos) j = path.size();
      if (j > i) out.emplace_back(path.substr(i, j - i));
      i = j + 1;
    }
    return out;
  };
  auto walk = [&](const Root& root, std::string_view path, bool follow) {
    auto r = Walk(root, names(path), follow);
    if (!r.ok()) return Reason(r.error());
    return (r->root ? "root:" : "") + r->path;
  };
  const std::string root = t_ / "root";
  struct Case {
    std::string path;
    bool follow;
    std::string want;
  };
  const Case inFolder[] = {
      {"rel", false, root + "/rel"},
      {"rel", true, root + "/a"},
      {"tofilelink", true, root + "/a/b/file.txt"},
      {"dangling", true, root + "/a/b/missing"},  // the target need not exist
      {"out", true, "EACCES: path escapes the folder"},
      {"a/b/up", true, root + "/a"},
      {"sneaky", true, "EACCES: path escapes the folder"},
      {"loop1", true, "ELOOP: too many symbolic links encountered"},
      {"", true, "root:" + root},
  };
  for (const auto& c : inFolder) EXPECT_EQ(walk(*root_, c.path, c.follow), c.want) << c.path << " " << c.follow;
  const Case fromTop[] = {
      {root.substr(1) + "/out/secret", true, t_ / "outside/secret"},
      {root.substr(1) + "/sneaky", true, t_.path()},
      {root.substr(1) + "/absout", false, root + "/absout"},
      {"../../" + root.substr(1) + "/a/b/up/b", true, root + "/a/b"},
      {"", false, "root:/"},
  };
  for (const auto& c : fromTop) EXPECT_EQ(walk(**top, c.path, c.follow), c.want) << c.path << " " << c.follow;
}

TEST_F(FsResolve, FencedPathsAreRefusedByRequestedAndResolvedName) {
  fence::FenceSet fence = fence::newFence({t_ / "root/a/b"});
  Folder folder{.root = t_.Held("root"), .fence = &fence};
  const std::string refused = "EACCES: zelk never shares this path";
  EXPECT_EQ(Outcome(Stat(folder, "a/b")), refused);
  // Fence keys ignore letter case: a case-folding volume holds the same
  // folder under this name.
  EXPECT_EQ(Outcome(Stat(folder, "a/B/file.txt")), refused);
  EXPECT_EQ(Outcome(Stat(folder, "a/b/file.txt")), refused);
  EXPECT_EQ(Outcome(Stat(folder, "rel/b/file.txt")), refused);
  EXPECT_EQ(Outcome(Stat(folder, "abs/file.txt")), refused);
  EXPECT_EQ(Outcome(Stat(folder, "abs")).substr(0, 17), "{\"kind\":\"symlink\"");
  EXPECT_EQ(Outcome(Rmdir(folder, "a")), refused);
  EXPECT_EQ(Outcome(Rmdir(folder, "")), refused);  // the root holds it too
  EXPECT_EQ(Outcome(Symlink(folder, std::string("x"), std::string("a"))), refused);
}

// However deep the path and its links, a resolution holds three
// descriptors at most besides the root: a page cannot use up the process's
// table. Both ways of resolving: in the kernel and one name at a time.
TEST(FsResolveDepth, DeepPathsUseAFewDescriptors) {
  Tree t;
  std::string deep;
  for (int i = 0; i < 150; ++i) deep += "d/";
  t.File("root/" + deep + "x", "deep");
  t.Link("../../../../../../../../../..", "root/" + deep + "up");
  fence::FenceSet none;
  auto root = t.Held("root");
  for (bool kernel : testing::BeneathModes()) {
    testing::BeneathMode mode(kernel);
    base::Result<Resolved> r = base::Error::New("not resolved");
    {
      testkit::DescriptorLimit limit;
      ASSERT_TRUE(limit.Above(3));
      r = Resolve(*root, deep + "up/" + deep.substr(0, 20) + "x", none);
    }
    ASSERT_TRUE(r.ok()) << r.error();
    // Ten folders up, ten down again.
    EXPECT_EQ(r->path, t / ("root/" + deep + "x")) << kernel;
  }
}

// Another program swaps a checked folder for a link to the outside, again
// and again, while operations run: nothing outside the root is touched.
TEST(FsRace, SwappingAFolderForALinkNeverReachesOutside) {
  Tree t;
  t.File("outside/x", "original");
  t.Dir("outside/sub");
  t.File("root/d/x", "inside");
  t.Dir("root/d/sub");
  t.Link(t / "outside", "root/swap");
  const struct stat before = t.Lstat("outside/x");
  fence::FenceSet none;
  Folder folder{.root = t.Held("root"), .fence = &none};

  for (bool kernel : testing::BeneathModes()) {
    testing::BeneathMode mode(kernel);
    const std::string d = t / "root/d", s = t / "root/swap";
    // Atomically exchanges the folder and the link.
    testing::Meddler swapper([&] { ::renameat2(AT_FDCWD, d.c_str(), AT_FDCWD, s.c_str(), RENAME_EXCHANGE); });
    for (int i = 0; i < 3000; ++i) {
      (void)Stat(folder, "d/x");
      (void)SetAttr(folder, "d/x", {.mode = base::Result<uint32_t>(0444u), .mtimeMs = base::Result<double>(5.0)});
      (void)SetAttr(folder, "d/x", {.size = base::Result<uint64_t>(uint64_t{1})});
      auto opened = OpenFile(folder, "d/x", {.write = true, .truncate = true});
      if (opened.ok()) (void)::write(opened->fd.get(), "changed", 7);
      (void)OpenFile(folder, "d/new", {.write = true, .create = true});
      (void)Unlink(folder, "d/new");
      (void)Mkdir(folder, "d/made");
      (void)Rmdir(folder, "d/sub");
      (void)Mkdir(folder, "d/sub");
      (void)Rename(folder, std::string("d/x"), std::string("d/y"));
      (void)Rename(folder, std::string("d/y"), std::string("d/x"));
      (void)Rmdir(folder, "d/made");
    }
    swapper.Stop();
  }

  const struct stat after = t.Lstat("outside/x");
  EXPECT_EQ(t.Read("outside/x"), "original");
  EXPECT_EQ(after.st_mode, before.st_mode);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(t / "outside")) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_THAT(names, ::testing::ElementsAre("sub", "x"));
}

// Another program moves a folder out of the shared folder and back, again
// and again, while the page reads through a link "up -> .." inside it: the
// walk climbs by the names it came down, never into wherever the folder
// is now.
TEST(FsRace, ALinkUpNeverClimbsOutOfAMovedFolder) {
  Tree t;
  t.File("root/a/x", "inside");
  t.Link("..", "root/a/d/up");
  t.File("outside/x", "outside");
  fence::FenceSet none;
  Folder folder{.root = t.Held("root"), .fence = &none};
  auto content = [&]() -> std::string {
    auto opened = OpenFile(folder, "a/d/up/x", {});
    if (!opened.ok()) return Reason(opened.error());
    char buf[16];
    ssize_t n = ::pread(opened->fd.get(), buf, sizeof buf, 0);
    return std::string(buf, static_cast<size_t>(std::max<ssize_t>(n, 0)));
  };

  for (bool kernel : testing::BeneathModes()) {
    testing::BeneathMode mode(kernel);
    const std::string in = t / "root/a/d", out = t / "outside/d";
    testing::Meddler mover([&] {
      if (::rename(in.c_str(), out.c_str()) == 0) (void)::rename(out.c_str(), in.c_str());
    });
    int escaped = 0;
    const auto until = std::chrono::steady_clock::now() + 20s;
    for (int i = 0; i < 2500 && escaped == 0 && std::chrono::steady_clock::now() < until; ++i) {
      if (content() == "outside") ++escaped;
    }
    mover.Stop();
    EXPECT_EQ(escaped, 0) << kernel;
    EXPECT_EQ(content(), "inside") << kernel;
  }
}

}  // namespace
}  // namespace zelk::caps::fs
