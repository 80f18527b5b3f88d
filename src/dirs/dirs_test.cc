/*
 * Runs the dirs functions against real folders and the live process environment: XDG lookup with
 * its $HOME fallbacks, MakePrivateDir's creation and refusals, ListNames' order, WriteFileAtomic's
 * replacement, temporary names and cleanup, and ReadSmall and ReadRegular's limits and refusals.
 * EnvGuard records each variable the first time a test sets it and puts it back when it goes out
 * of scope, so one table case cannot leak into the next. Each test works in its own TempDir, and
 * the helpers Mode, Read and List inspect the results through lstat, an ifstream and opendir.
 * Tests that change the umask, which is process-wide, restore it right after the call under test.
 */
#include "dirs/dirs.h"
#include "testkit/temp_dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <future>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>

namespace zelk::dirs {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Sets or clears environment variables for one test and restores them.
class EnvGuard {
 public:
  // Only the first Set of a name records the original value; a later Set of the same name keeps
  // that record, so the destructor restores what was there before the test and not a value the
  // test chose. A nullopt value unsets the variable.
  void Set(const char* name, std::optional<std::string> value) {
    if (!saved_.contains(name)) {
      const char* old = std::getenv(name);
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) {
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
  // A variable that was unset before the test is unset again rather than set to an empty string,
  // so the environment ends as it was found.
  ~EnvGuard() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// One folder per test (see testkit/temp_dir.h).
class TempDir : public testkit::TempDir {
 public:
  TempDir() : testkit::TempDir("zelk-dirs") {}
};

// Only the permission bits (07777), and for a link those of the link itself. A path that cannot be
// stat'ed gives 0, which makes any expected-mode check fail.
mode_t Mode(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

std::string Read(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Sorted names, excluding "." and "..", read without ListNames. A folder that cannot be opened
// gives an empty list, because the loop condition yields nullptr when d is null.
std::vector<std::string> List(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  while (dirent* e = d ? readdir(d) : nullptr) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  if (d) closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

// Traces: "/x/config/" with HOME unset is taken as it is, and Zelk drops the trailing slash to
// give "/x/config/zelk". An empty value counts as unset, and the trailing slash of "/home/u/" is
// dropped before ".config" is joined. A relative value with no HOME is an error.
TEST(DirsTest, XdgValuesWinOnlyWhenAbsolute) {
  struct Case {
    std::optional<std::string> xdg;
    std::optional<std::string> home;
    const char* want;  // "" = error
  };
  const Case cases[] = {
      {"/x/config", "/home/u", "/x/config/zelk"},
      {"/x/config/", std::nullopt, "/x/config/zelk"},
      {"relative/config", "/home/u", "/home/u/.config/zelk"},
      {"", "/home/u/", "/home/u/.config/zelk"},
      {std::nullopt, "/home/u", "/home/u/.config/zelk"},
      {"relative", std::nullopt, ""},
      {std::nullopt, "", ""},
  };
  // Each case gets a fresh EnvGuard, so both variables are restored before the next case sets
  // them.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.xdg.value_or("<unset>") + " " + c.home.value_or("<unset>"));
    EnvGuard env;
    env.Set("XDG_CONFIG_HOME", c.xdg);
    env.Set("HOME", c.home);
    auto dir = ConfigDir();
    if (*c.want == '\0') {
      ASSERT_FALSE(dir.ok());
      EXPECT_EQ(dir.error().Text(), "neither $XDG_CONFIG_HOME nor $HOME are defined");
    } else {
      ASSERT_TRUE(dir.ok()) << dir.error();
      EXPECT_EQ(*dir, c.want);
    }
  }
}

// All four XDG variables are cleared first, so values from the shell that runs the test cannot
// change the fallbacks checked here.
TEST(DirsTest, EachFolderHasItsOwnVariableAndFallback) {
  EnvGuard env;
  env.Set("HOME", "/home/u");
  for (const char* v : {"XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME"}) {
    env.Set(v, std::nullopt);
  }
  EXPECT_EQ(CacheDir().value(), "/home/u/.cache/zelk");
  EXPECT_EQ(DataDir().value(), "/home/u/.local/share/zelk");
  EXPECT_EQ(StateDir().value(), "/home/u/.local/state/zelk");
  EXPECT_EQ(UserCacheDir().value(), "/home/u/.cache");
  env.Set("XDG_CACHE_HOME", "/c");
  env.Set("XDG_DATA_HOME", "/d");
  env.Set("XDG_STATE_HOME", "/s");
  EXPECT_EQ(CacheDir().value(), "/c/zelk");
  EXPECT_EQ(DataDir().value(), "/d/zelk");
  EXPECT_EQ(StateDir().value(), "/s/zelk");
  EXPECT_EQ(HomeDir().value(), "/home/u");
  env.Set("HOME", std::nullopt);
  EXPECT_EQ(HomeDir().error().Text(), "$HOME is not defined");
}

// With umask 0, each folder MkdirAll creates (a, a/b, a/b/zelk) keeps exactly the 0700 it asked
// for.
TEST(DirsTest, MakePrivateDirCreatesOwnerOnlyFoldersAndRefusesOpenOnes) {
  TempDir tmp;
  mode_t old = umask(0);
  const std::string dir = tmp.path() + "/a/b/zelk";
  ASSERT_FALSE(MakePrivateDir(dir));
  umask(old);
  EXPECT_EQ(Mode(tmp.path() + "/a"), 0700u);
  EXPECT_EQ(Mode(dir), 0700u);
  EXPECT_FALSE(MakePrivateDir(dir));  // already there and private

  // Group read and execute bits make st_mode & 077 nonzero, so the folder is refused. The message
  // prints st_mode & 07777 as four octal digits, which gives "0750".
  chmod(dir.c_str(), 0750);
  auto err = MakePrivateDir(dir);
  EXPECT_EQ(err.Text(), dir + " is open to other users (permissions 0750); it must be private");
  EXPECT_EQ(Mode(dir), 0750u);  // refused, not changed

  const std::string file = tmp.path() + "/file";
  std::ofstream(file) << "x";
  // For file/sub, MkdirAll recurses to the parent first; its stat finds a regular file, so the
  // error names the file and not file/sub.
  EXPECT_THAT(MakePrivateDir(file).Text(), HasSubstr("not a directory"));
  EXPECT_THAT(MakePrivateDir(file + "/sub").Text(), StartsWith("mkdir " + file));
}

// The names sort in byte order, so "C" (0x43) comes before "a" (0x61).
TEST(DirsTest, ListNamesSortsAndReportsAnUnreadableFolder) {
  TempDir tmp;
  ASSERT_FALSE(MkdirAll(tmp.path() + "/b"));
  std::ofstream(tmp.path() + "/a") << "x";
  std::ofstream(tmp.path() + "/C") << "x";
  auto names = ListNames(tmp.path());
  ASSERT_TRUE(names.ok()) << names.error();
  EXPECT_EQ(*names, (std::vector<std::string>{"C", "a", "b"}));
  auto missing = ListNames(tmp.path() + "/none");
  ASSERT_FALSE(missing.ok());
  EXPECT_THAT(missing.error().Text(), StartsWith("open " + tmp.path() + "/none: "));
}

// Only root can chown the folder away. The expected message names the uid that stat reports as the
// folder's owner.
TEST(DirsTest, MakePrivateDirRefusesAFolderOfAnotherUser) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give a folder away";
  TempDir tmp;
  const std::string dir = tmp.path() + "/theirs";
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  ASSERT_EQ(chown(dir.c_str(), 65534, 65534), 0);
  EXPECT_EQ(MakePrivateDir(dir).Text(), dir + " belongs to user 65534, not to you");
}

// With umask 0277, open's 0600 would leave 0400, and fchmod brings the mode back to 0600. The 0644
// of the old file does not carry over, because the rename puts the new file in its place.
TEST(DirsTest, WriteFileAtomicReplacesTheFileOwnerOnly) {
  TempDir tmp;
  const std::string path = tmp.path() + "/state.json";
  std::ofstream(path) << "old";
  chmod(path.c_str(), 0644);
  for (mode_t mask : {mode_t{0}, mode_t{0277}}) {
    mode_t old = umask(mask);
    auto err = WriteFileAtomic(path, "{\"version\":1}\n");
    umask(old);
    ASSERT_FALSE(err) << err;
    EXPECT_EQ(Read(path), "{\"version\":1}\n");
    EXPECT_EQ(Mode(path), 0600u);
  }
  // The random temporary name leaves nothing behind.
  EXPECT_THAT(List(tmp.path()), ElementsAre("state.json"));
}

// The kept names are near misses for IsTempSuffix: another file's temporary, upper-case hex,
// seventeen digits, no digits, and decimal backups. Only the two names with exactly sixteen
// lower-case hex digits are removed. The vector is written in byte order so that it can be
// compared with List directly.
TEST(DirsTest, ALockHoldersWriteRemovesOnlyTheStaleTemporariesOfItsFile) {
  TempDir tmp;
  const std::string path = tmp.path() + "/state.json";
  // Backups a user made, in the forms people give them, and names close to
  // a temporary's.
  const std::vector<std::string> kept = {"other.json.zelk-tmp-0123456789abcdef",
                                         "state.json",
                                         "state.json.",
                                         "state.json.1734300000",
                                         "state.json.9",
                                         "state.json.bak",
                                         "state.json.lock",
                                         "state.json.tmp",
                                         "state.json.zelk-tmp-",
                                         "state.json.zelk-tmp-0123456789ABCDEF",
                                         "state.json.zelk-tmp-0123456789abcdef0",
                                         "state.json~"};
  for (const auto& name : kept) std::ofstream(tmp.path() + "/" + name) << "x";
  for (const char* name : {"state.json.zelk-tmp-0123456789abcdef", "state.json.zelk-tmp-fedcba9876543210"}) {
    std::ofstream(tmp.path() + "/" + name) << "x";
  }
  ASSERT_FALSE(WriteFileAtomic(path, "new", {.removeStale = true}));
  EXPECT_EQ(Read(path), "new");
  EXPECT_EQ(List(tmp.path()), kept);
  // Without the lock's word, a temporary may be a live writer's.
  std::ofstream(tmp.path() + "/state.json.zelk-tmp-00000000000000ff") << "x";
  // Default options leave removeStale false, so RemoveStaleTemps is never called.
  ASSERT_FALSE(WriteFileAtomic(path, "newer"));
  EXPECT_THAT(List(tmp.path()), Contains("state.json.zelk-tmp-00000000000000ff"));
}

// The leftover at the fixed temporary name is a link to victim. WriteFileAtomic unlinks it and
// then creates the file with O_EXCL and O_NOFOLLOW, so victim keeps "keep" and only the two names
// remain.
TEST(DirsTest, FixedTemporaryNameNeverWritesThroughALeftoverLink) {
  TempDir tmp;
  const std::string path = tmp.path() + "/Preferences";
  const std::string victim = tmp.path() + "/victim";
  std::ofstream(victim) << "keep";
  ASSERT_EQ(symlink(victim.c_str(), (path + ".zelk-tmp").c_str()), 0);
  ASSERT_FALSE(WriteFileAtomic(path, "{}", WriteOptions{.tempSuffix = ".zelk-tmp"}));
  EXPECT_EQ(Read(path), "{}");
  EXPECT_EQ(Read(victim), "keep");
  EXPECT_THAT(List(tmp.path()), ElementsAre("Preferences", "victim"));

  // A plain leftover file is also unlinked first; otherwise the exclusive create would fail with
  // EEXIST.
  std::ofstream(path + ".tmp") << "leftover";
  ASSERT_FALSE(WriteFileAtomic(path, "new", WriteOptions{.tempSuffix = ".tmp"}));
  EXPECT_EQ(Read(path), "new");
  EXPECT_THAT(List(tmp.path()), ElementsAre("Preferences", "victim"));
}

TEST(DirsTest, WriteFileAtomicFailuresLeaveNoTemporaryFile) {
  TempDir tmp;
  // With no folder, the first open of the random temporary fails with ENOENT, and the error names
  // the temporary, whose name begins with the target path and ".".
  auto err = WriteFileAtomic(tmp.path() + "/missing/state.json", "x");
  EXPECT_THAT(err.Text(), StartsWith("open " + tmp.path() + "/missing/state.json."));
  EXPECT_THAT(err.Text(), HasSubstr("no such file or directory"));

  // A folder in the way makes the rename fail after the write.
  const std::string blocked = tmp.path() + "/blocked";
  // A file cannot be renamed over a folder, so each write fails only at the rename. The fail path
  // then unlinks the temporary, and "blocked" is left as the folder's only entry.
  ASSERT_EQ(mkdir(blocked.c_str(), 0700), 0);
  ASSERT_EQ(mkdir((blocked + "/inner").c_str(), 0700), 0);
  for (std::string suffix : {"", ".tmp"}) {
    err = WriteFileAtomic(blocked, "x", WriteOptions{.tempSuffix = suffix});
    EXPECT_THAT(err.Text(), StartsWith("rename " + blocked + "."));
    EXPECT_THAT(List(tmp.path()), ElementsAre("blocked"));
  }
  // A path ending in '/' has an empty name, which is refused before any file is touched.
  EXPECT_EQ(WriteFileAtomic(tmp.path() + "/", "x").Text(), "write " + tmp.path() + "/: no file name");
}

TEST(DirsTest, ReadSmallStopsAtTheLimitAndReadsProcFiles) {
  TempDir dir;
  const std::string file = dir.path() + "/f";
  ASSERT_FALSE(WriteFileAtomic(file, "0123456789"));
  struct Case {
    std::size_t limit;
    const char* want;
  } cases[] = {{4, "0123"}, {10, "0123456789"}, {100, "0123456789"}, {0, ""}};
  for (const Case& c : cases) {
    base::Result<std::string> got = ReadSmall(file, c.limit);
    ASSERT_TRUE(got.ok()) << c.limit;
    EXPECT_EQ(*got, c.want) << c.limit;
  }
  base::Result<std::string> missing = ReadSmall(dir.path() + "/missing", 4);
  ASSERT_FALSE(missing.ok());
  EXPECT_THAT(missing.error().Text(), HasSubstr("open " + dir.path() + "/missing"));
  // /proc files report a size of 0; they must still be read whole.
  base::Result<std::string> stat = ReadSmall("/proc/self/stat", 4096);
  ASSERT_TRUE(stat.ok());
  EXPECT_NE(stat->find(')'), std::string::npos);
}

// Whatever another user put where the program reads (a FIFO, a device, a
// folder, a link where none belongs, a file far too long) gives an error at
// once: nothing waits for a writer that never comes.
TEST(DirsTest, ReadSmallRefusesWhatIsNotASmallRegularFile) {
  TempDir dir;
  const std::string fifo = dir.path() + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string file = dir.path() + "/file";
  ASSERT_FALSE(WriteFileAtomic(file, "0123456789"));
  const std::string link = dir.path() + "/link";
  ASSERT_EQ(::symlink(file.c_str(), link.c_str()), 0);
  struct Case {
    std::string path;
    std::size_t limit;
    ReadOptions options;
    std::string want;  // the text, or the error's
  } cases[] = {
      {fifo, 64, {}, "read " + fifo + ": not a regular file"},
      {"/dev/zero", 64, {}, "read /dev/zero: not a regular file"},
      {"/dev/null", 64, {}, "read /dev/null: not a regular file"},
      {dir.path(), 64, {}, "read " + dir.path() + ": not a regular file"},
      {link, 64, {}, "0123456789"},
      {link, 64, {.noFollow = true}, "open " + link + ": too many levels of symbolic links"},
      {file, 9, {.whole = true}, "read " + file + ": larger than 9 bytes"},
      {file, 10, {.whole = true}, "0123456789"},
      {"/proc/self/stat", 3, {.whole = true}, "read /proc/self/stat: larger than 3 bytes"},
  };
  // For /proc/self/stat with whole, fstat reports size 0, so the size check passes; the read then
  // asks for limit + 1 = 4 bytes, gets all 4, and 4 > 3 fails. For the link case with noFollow,
  // O_NOFOLLOW on a link fails with ELOOP, whose text is the one expected.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // Each read runs on its own thread with a ten-second bound, so a read that blocks shows up as
    // a test failure instead of a hung test.
    auto read = std::async(std::launch::async, [&] { return ReadSmall(c.path, c.limit, c.options); });
    if (read.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      // Lets a reader stuck in open go, so that the test can end.
      int w = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (w >= 0) ::close(w);
      ADD_FAILURE() << "the read waited";
      continue;
    }
    base::Result<std::string> got = read.get();
    EXPECT_EQ(got.ok() ? *got : got.error().Text(), c.want);
  }
}

// A name others may choose: a FIFO nobody writes to is refused at once,
// and a file is read whole or not at all.
TEST(DirsTest, ReadRegularReadsOnlyWholeRegularFiles) {
  TempDir tmp;
  const std::string fifo = tmp.path() + "/fifo", file = tmp.path() + "/f";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::ofstream(file) << "12345";
  struct Case {
    std::string path;
    std::size_t limit;
    std::string want;  // the text, or the error
    bool ok;
  } cases[] = {
      {file, 5, "12345", true},
      {file, 4, "read " + file + ": larger than 4 bytes", false},
      {fifo, 100, "read " + fifo + ": not a regular file", false},
      {tmp.path(), 100, "read " + tmp.path() + ": not a regular file", false},
      {tmp.path() + "/missing", 100, "open " + tmp.path() + "/missing: no such file or directory", false},
  };
  for (const auto& c : cases) {
    // With a limit of 4, fstat already reports 5 bytes, so ReadRegular fails before it reads
    // anything. A limit of 5 reads the whole file.
    auto r = ReadRegular(c.path, c.limit);
    EXPECT_EQ(r.ok(), c.ok) << c.path;
    EXPECT_EQ(r.ok() ? *r : r.error().Text(), c.want) << c.path;
  }
}

}  // namespace
}  // namespace zelk::dirs
