#include "ctl/dir.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "testkit/env.h"

namespace zelk::ctl {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using testkit::ScopedEnv;

class DirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zelk-ctl-dir-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
  }
  void TearDown() override { fs::remove_all(root_); }
  std::string root_;
};

TEST_F(DirTest, TheCacheFolderHoldsTheControlFolderWhileSocketPathsFitBehindIt) {
  std::string home = root_ + "/home";
  ScopedEnv homeEnv("HOME", home.c_str());
  std::string fallback = home + "/.zelk-run";
  // "<cache>/zelk/run" plus 16 bytes for "/<pid>.sock" may take up to 100.
  auto cacheFor = [&](size_t runLen) { return root_ + "/" + std::string(runLen - root_.size() - 10, 'c'); };
  struct Case {
    std::optional<std::string> cache;
    std::string want;
  } cases[] = {
      {cacheFor(84), cacheFor(84) + "/zelk/run"},     {cacheFor(85), fallback},
      {std::nullopt, home + "/.cache/zelk/run"},      {"relative/cache", home + "/.cache/zelk/run"},
      {root_ + "/slash/", root_ + "/slash/zelk/run"},
  };
  for (const Case& c : cases) {
    ScopedEnv cache("XDG_CACHE_HOME", c.cache ? c.cache->c_str() : nullptr);
    auto dir = Dir();
    ASSERT_TRUE(dir.ok()) << dir.error();
    EXPECT_EQ(*dir, c.want) << (c.cache ? *c.cache : "unset");
    auto all = SearchDirs();
    ASSERT_TRUE(all.ok());
    std::string primary = c.want == fallback ? cacheFor(85) + "/zelk/run" : c.want;
    EXPECT_EQ(*all, (std::vector<std::string>{primary, fallback}));
  }
  // Only the cache folder's length decides: without one there is no folder
  // to serve in, though a listing still looks in the home folder's.
  ScopedEnv noCache("XDG_CACHE_HOME", root_ + "/cache");
  ScopedEnv noHome("HOME", nullptr);
  EXPECT_EQ(Dir().value(), root_ + "/cache/zelk/run");
  ScopedEnv noCacheAtAll("XDG_CACHE_HOME", nullptr);
  EXPECT_FALSE(Dir().ok());
  EXPECT_EQ(SearchDirs().error(), ErrNoUserDir);
}

TEST_F(DirTest, EnsureDirCreatesPrivateFoldersAndTightensOurOwn) {
  std::vector<std::string> lines;
  auto log = [&](const std::string& l) { lines.push_back(l); };
  std::string dir = root_ + "/a/b/zelk";
  ASSERT_FALSE(EnsureDir(dir, log));
  struct stat st;
  ASSERT_EQ(stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(OwnDir(dir));
  EXPECT_TRUE(lines.empty());

  ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
  EXPECT_FALSE(OwnDir(dir));
  ASSERT_FALSE(EnsureDir(dir, log));
  ASSERT_EQ(stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "ctl: " + dir + " was open to other users (permissions 0755); made it private");

  // A link to a private folder of ours is still not the folder.
  std::string link = root_ + "/link";
  ASSERT_EQ(symlink(dir.c_str(), link.c_str()), 0);
  base::Error err = EnsureDir(link, log);
  EXPECT_EQ(err.Text(), link + " is not a folder");
  EXPECT_FALSE(OwnDir(link));
}

TEST_F(DirTest, AFolderOfAnotherUserIsRefusedUnchanged) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give a folder away";
  passwd* nobody = getpwnam("nobody");
  if (nobody == nullptr) GTEST_SKIP() << "no user nobody";
  std::string dir = root_ + "/theirs";
  ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  ASSERT_EQ(chown(dir.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  base::Error err = EnsureDir(dir, nullptr);
  EXPECT_EQ(err.Text(), fmt::format("{} belongs to user {}, not to you", dir, nobody->pw_uid));
  struct stat st;
  ASSERT_EQ(stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_FALSE(OwnDir(dir));
  ASSERT_EQ(chmod(dir.c_str(), 0700), 0);
  EXPECT_FALSE(OwnDir(dir));
}

// Forks a process that holds the lock file's lock for `hold`, then exits;
// returns once the child holds it.
pid_t HoldInChild(const std::string& path, std::chrono::milliseconds hold) {
  int ready[2];
  if (pipe(ready) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    close(ready[0]);
    auto lock = HoldLock(path, 0s);
    char c = lock.ok() && *lock ? 'y' : 'n';
    (void)!write(ready[1], &c, 1);
    usleep(static_cast<useconds_t>(hold.count() * 1000));
    _exit(0);
  }
  close(ready[1]);
  char c = 0;
  (void)!read(ready[0], &c, 1);
  close(ready[0]);
  return c == 'y' ? pid : -1;
}

TEST_F(DirTest, ASecondProcessContendsForTheSameLock) {
  std::string path = root_ + "/1.sock.lock";
  pid_t child = HoldInChild(path, 30s);
  ASSERT_GT(child, 0);
  auto held = HoldLock(path, 0s);
  ASSERT_TRUE(held.ok()) << held.error();
  EXPECT_FALSE(held->has_value());
  auto waited = HoldLock(path, 100ms);
  ASSERT_TRUE(waited.ok());
  EXPECT_FALSE(waited->has_value());
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  // A dead holder's lock is free.
  auto taken = HoldLock(path, 0s);
  ASSERT_TRUE(taken.ok()) << taken.error();
  ASSERT_TRUE(taken->has_value());
  ReleaseLock(**taken);

  // A holder that lets go within the wait is waited for.
  child = HoldInChild(path, 200ms);
  ASSERT_GT(child, 0);
  auto later = HoldLock(path, 20s);
  ASSERT_TRUE(later.ok()) << later.error();
  EXPECT_TRUE(later->has_value());
  if (*later) ReleaseLock(**later);
  waitpid(child, nullptr, 0);
}

TEST_F(DirTest, ALockFileReplacedUnderTheHolderIsTakenAfresh) {
  std::string path = root_ + "/2.sock.lock";
  auto first = HoldLock(path, 0s);
  ASSERT_TRUE(first.ok() && first->has_value());
  // Someone removes the held file: the next taker gets the new file, so
  // both hold a lock but only the second one's guards the path.
  ASSERT_EQ(unlink(path.c_str()), 0);
  auto second = HoldLock(path, 0s);
  ASSERT_TRUE(second.ok()) << second.error();
  ASSERT_TRUE(second->has_value());
  struct stat a, b;
  ASSERT_EQ(fstat(**second, &a), 0);
  ASSERT_EQ(stat(path.c_str(), &b), 0);
  EXPECT_EQ(a.st_ino, b.st_ino);
  ReleaseLock(**first);
  ReleaseLock(**second);

  // A link at the lock path is never followed.
  ASSERT_EQ(unlink(path.c_str()), 0);
  ASSERT_EQ(symlink((root_ + "/elsewhere").c_str(), path.c_str()), 0);
  EXPECT_FALSE(HoldLock(path, 0s).ok());
  EXPECT_FALSE(fs::exists(root_ + "/elsewhere"));
}

}  // namespace
}  // namespace zelk::ctl
