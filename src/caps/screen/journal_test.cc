/*
 * Tests of the screen audit journal, run against a manual clock that starts at 2026-12-15 12:34:56
 * UTC and two folders under a fresh temporary folder. Each test opens a journal over the same pair
 * of folders, seeds files with chosen names, sizes, modes or owners, and then checks what Record,
 * Cleanup, Open and Maintain leave on disk or return. File names carry the UTC date, so moving the
 * clock picks the day, the minute text and the file ages. A forked child that holds the lock file
 * shows the busy-lock path.
 */
#include "caps/screen/journal.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "base/context.h"
#include "caps/screen/records.h"
#include "loop/clock.h"
#include "loop/loop.h"
#include "testkit/temp_dir.h"
#include "testkit/wait.h"

namespace zelk::caps::screen {
namespace {

using namespace std::chrono_literals;
using SysClock = std::chrono::system_clock;
namespace fs = std::filesystem;

// Builds a UTC wall time from calendar fields, e.g. at(2026, 12, 15, 12, 34, 56) is midnight of
// that day plus 12 h 34 min 56 s.
SysClock::time_point at(int y, unsigned m, unsigned d, int hh, int mm, int ss) {
  return std::chrono::sys_days(std::chrono::year(y) / std::chrono::month(m) / std::chrono::day(d)) +
         std::chrono::hours(hh) + std::chrono::minutes(mm) + std::chrono::seconds(ss);
}

// Each Fixture owns its own temporary folder, so the folder paths and the clock are fresh for
// every test.
struct Fixture {
  testkit::TempDir tmp{"screen-journal"};
  std::string own = tmp / "cfg/zelk/audit";
  std::string provider = tmp / "cfg/provider/Audit";
  // The fixed start time makes file names begin "broker-20261215-" and lines carry minute
  // "2026-12-15T12:34:00Z".
  std::shared_ptr<loop::ManualClock> clock = std::make_shared<loop::ManualClock>(at(2026, 12, 15, 12, 34, 56));

  JournalOptions options() { return JournalOptions{.Dir = own, .Companion = provider, .Clock = clock}; }
  void set(SysClock::time_point t) { clock->SetWall(t); }

  // Returns bare names, not paths, so sets of names can be compared directly.
  std::set<std::string> files(const std::string& dir) const {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
    return out;
  }
  // A file of `size` bytes (sparse) with mode 0600.
  static void makeFile(const std::string& path, int64_t size) {
    // ftruncate makes the file sparse, so files of tens of MiB cost little disk while their
    // st_size still counts against the bound.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(::ftruncate(fd, size), 0);
    ::close(fd);
  }
  static std::string read(const std::string& path) {
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
};

TEST(JournalTest, RecordsAMinuteLineInPrivateFiles) {
  Fixture fx;
  auto j = Journal::Open(fx.options());
  ASSERT_TRUE(j.ok()) << j.error().Text();
  const std::string session = ID(16);
  // A window grant with a 16-byte session, then a stop with empty scope and session, which must be
  // left out of the second line.
  ASSERT_FALSE((*j)->Record("grant-intent", "active", "window", session));
  ASSERT_FALSE((*j)->Record("stop", "stalled", "", ""));
  const std::string file = (*j)->CurrentFile();
  // Seconds are dropped from the minute: 12:34:56 becomes 12:34:00.
  EXPECT_TRUE(file.starts_with("broker-20261215-")) << file;
  EXPECT_EQ(
      fx.read(fx.own + "/" + file),
      R"({"minute":"2026-12-15T12:34:00Z","event":"grant-intent","reason":"active","scope":"window","session":")" +
          session + "\"}\n" + R"({"minute":"2026-12-15T12:34:00Z","event":"stop","reason":"stalled"})" + "\n");
  struct stat st {};
  ASSERT_EQ(::stat((fx.own + "/" + file).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat(fx.own.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  // Open's clean-up already made the lock file in the provider's folder, with the same 0600 mode
  // as the journal files.
  ASSERT_EQ(::stat((fx.provider + "/quota.lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST(JournalTest, BadArgumentsWriteNothing) {
  Fixture fx;
  auto j = Journal::Open(fx.options());
  ASSERT_TRUE(j.ok());
  // In order: an unknown event, a reason the journal does not accept, an unknown scope, a session
  // too short, and a session of 32 rather than 16.
  struct Case {
    std::string event, reason, scope, session;
  } cases[] = {
      {"granted", "active", "", ""},          {"grant", "nonsense", "", ""},         {"grant", "active", "screen", ""},
      {"grant", "active", "window", "short"}, {"grant", "active", "window", ID(32)},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(base::Is((*j)->Record(c.event, c.reason, c.scope, c.session), ErrProto)) << c.event << c.scope;
  }
  // The own folder stays empty: Open's clean-up only touches the provider's folder, by making
  // quota.lock there.
  EXPECT_EQ(fx.files(fx.own), std::set<std::string>{});
}

TEST(JournalTest, OpeningRefusesBadFolders) {
  Fixture fx;
  auto empty = fx.options();
  empty.Dir = "";
  EXPECT_TRUE(base::Is(Journal::Open(empty).error(), ErrAccess));
  // A folder that exists with mode 0755 is not widened or narrowed; privateDir refuses anything
  // but exactly 0700.
  fs::create_directories(fx.own);
  ::chmod(fx.own.c_str(), 0755);
  EXPECT_TRUE(base::Is(Journal::Open(fx.options()).error(), ErrAccess));
  ::chmod(fx.own.c_str(), 0700);
  fs::create_directories(fx.tmp / "elsewhere");
  ::chmod((fx.tmp / "elsewhere").c_str(), 0700);
  fs::create_directories(fs::path(fx.provider).parent_path());
  fs::create_directory_symlink(fx.tmp / "elsewhere", fx.provider);
  EXPECT_TRUE(base::Is(Journal::Open(fx.options()).error(), ErrAccess));
}

TEST(JournalTest, NewFileAtMidnightAndWhenFull) {
  Fixture fx;
  // One second before midnight: the first line goes to a "20261215" file.
  fx.set(at(2026, 12, 15, 23, 59, 59));
  auto j = Journal::Open(fx.options());
  ASSERT_TRUE(j.ok());
  ASSERT_FALSE((*j)->Record("stop", "stopped", "", ""));
  const std::string first = (*j)->CurrentFile();
  // After midnight Record sees a new day and switches to a new file, so both files stay in the
  // folder.
  fx.set(at(2026, 12, 16, 0, 0, 1));
  ASSERT_FALSE((*j)->Record("stop", "stopped", "", ""));
  const std::string second = (*j)->CurrentFile();
  EXPECT_TRUE(second.starts_with("broker-20261216-")) << second;
  EXPECT_EQ(fx.files(fx.own), (std::set<std::string>{first, second}));

  // A line that brings the file to exactly 10 MiB stays in it; the next one
  // starts a new file.
  const std::string line = JournalLine(at(2026, 12, 16, 0, 0, 1), "stop", "stopped", "", "");
  // The line Record writes at 00:00:01 has the same length as `line`, so size plus line is exactly
  // kJournalFileBytes, which rotateLocked keeps because it only rotates when the sum is greater.
  Fixture::makeFile(fx.own + "/" + second, kJournalFileBytes - static_cast<int64_t>(line.size()));
  ASSERT_FALSE((*j)->Record("stop", "stopped", "", ""));
  EXPECT_EQ((*j)->CurrentFile(), second);
  EXPECT_EQ(fs::file_size(fx.own + "/" + second), static_cast<uintmax_t>(kJournalFileBytes));
  // Now the size is 10 MiB, and adding a line goes past it, so a new file is named for the same
  // day and holds only this line.
  ASSERT_FALSE((*j)->Record("stop", "stopped", "", ""));
  EXPECT_NE((*j)->CurrentFile(), second);
  EXPECT_EQ(fs::file_size(fx.own + "/" + (*j)->CurrentFile()), line.size());
}

TEST(JournalTest, TotalSizeRemovesOldestOfBothFolders) {
  Fixture fx;
  auto j = Journal::Open(fx.options());
  ASSERT_TRUE(j.ok());
  // 100 MiB over both folders: the provider's oldest file, then ours.
  const std::string oldest = "app-20261201-" + ID(16) + ".jsonl";
  const std::string older = "broker-20261205-" + ID(16) + ".jsonl";
  const std::string newer = "app-20261210-" + ID(16) + ".jsonl";
  // 40 + 40 + 20 MiB is exactly kJournalTotalBytes, so the new line is over the bound; quota.lock
  // is skipped by the listing and does not count.
  Fixture::makeFile(fx.provider + "/" + oldest, 40 << 20);
  Fixture::makeFile(fx.own + "/" + older, 40 << 20);
  Fixture::makeFile(fx.provider + "/" + newer, 20 << 20);
  ASSERT_FALSE((*j)->Record("stop", "stopped", "", ""));
  // Ages come from the date in each name, so the December 1 file is the oldest; removing its 40
  // MiB leaves room, and the loop stops there.
  EXPECT_FALSE(fs::exists(fx.provider + "/" + oldest));
  EXPECT_TRUE(fs::exists(fx.own + "/" + older));
  EXPECT_TRUE(fs::exists(fx.provider + "/" + newer));
}

// Files past retention and files of another name go, from either folder;
// younger journal files stay.
TEST(JournalTest, AgeAndOtherNamesRemoveFilesOfBothFolders) {
  Fixture fx;
  // The folders are made first and set to exactly 0700 by hand, because privateDir refuses any
  // other mode.
  fs::create_directories(fx.own);
  fs::create_directories(fx.provider);
  ::chmod(fx.own.c_str(), 0700);
  ::chmod(fx.provider.c_str(), 0700);
  // Named 30 days back (modified now): gone. 29 days back: kept.
  const std::string expired = "broker-20261115-" + ID(16) + ".jsonl";
  const std::string kept = "app-20261116-" + ID(16) + ".jsonl";
  Fixture::makeFile(fx.own + "/" + expired, 10);
  Fixture::makeFile(fx.provider + "/" + kept, 10);
  Fixture::makeFile(fx.provider + "/notes.txt", 10);
  // Its date has seven digits, so the ninth character of the rest is 'x', not '-', and AuditAge
  // refuses the name.
  Fixture::makeFile(fx.own + "/broker-2026121-x.jsonl", 10);
  auto j = Journal::Open(fx.options());
  ASSERT_TRUE(j.ok());
  EXPECT_FALSE(fs::exists(fx.own + "/" + expired));
  EXPECT_TRUE(fs::exists(fx.provider + "/" + kept));
  EXPECT_FALSE(fs::exists(fx.provider + "/notes.txt"));
  EXPECT_FALSE(fs::exists(fx.own + "/broker-2026121-x.jsonl"));
  EXPECT_TRUE(fs::exists(fx.provider + "/quota.lock"));
}

TEST(JournalTest, FoldersMadeOnTheWayArePrivate) {
  Fixture fx;
  // A known umask of 022 shows that the folders get exactly 0700 even though the mask would let
  // group and other bits through on a wider mode.
  const mode_t old = ::umask(022);
  auto j = Journal::Open(fx.options());
  ::umask(old);
  ASSERT_TRUE(j.ok()) << j.error().Text();
  for (const std::string& dir : {fx.tmp / "cfg", fx.tmp / "cfg/zelk", fx.own, fx.tmp / "cfg/provider", fx.provider}) {
    struct stat st {};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0) << dir;
    EXPECT_EQ(st.st_mode & 07777, 0700u) << dir;
  }
}

// A file of another name is removed wherever it is, however big: one over
// the whole bound in the provider's folder does not lock the journal out.
TEST(JournalTest, AFileOfAnotherNameOverTheBoundIsRemoved) {
  Fixture fx;
  auto j = Journal::Open(fx.options());
  ASSERT_TRUE(j.ok());
  const std::string journal = "broker-20261210-" + ID(16) + ".jsonl";
  Fixture::makeFile(fx.own + "/" + journal, 40 << 20);
  // Files of another name land in the removed list before the bound is reckoned, so their sizes
  // never count against the 40 MiB journal file.
  Fixture::makeFile(fx.own + "/stray.bin", 50 << 20);
  Fixture::makeFile(fx.provider + "/provider.db", kJournalTotalBytes + 1);
  ASSERT_FALSE((*j)->Record("stop", "stopped", "", ""));
  EXPECT_FALSE(fs::exists(fx.own + "/stray.bin"));
  EXPECT_FALSE(fs::exists(fx.provider + "/provider.db"));
  EXPECT_TRUE(fs::exists(fx.own + "/" + journal)) << "with the others gone, it fits";
  ASSERT_FALSE((*j)->Record("stop", "stopped", "", ""));
}

// A file of another account is never removed, whatever its name or age; it
// still counts against the bound.
TEST(JournalTest, AnotherAccountsFilesAreNeverRemoved) {
  // Only root can chown the files to uid 65534.
  if (::geteuid() != 0) GTEST_SKIP() << "needs a second account";
  Fixture fx;
  auto j = Journal::Open(fx.options());
  ASSERT_TRUE(j.ok());
  const std::string expired = fx.provider + "/app-20261101-" + ID(16) + ".jsonl";
  const std::string other = fx.own + "/other.bin";
  const std::string big = fx.provider + "/provider.db";
  // These three files are another account's: 10 + 10 bytes and 70 MiB count in `others`, whatever
  // their names or dates.
  for (const auto& [path, size] : {std::pair{expired, int64_t{10}}, {other, int64_t{10}}, {big, int64_t{70} << 20}}) {
    Fixture::makeFile(path, size);
    ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0) << path;
  }
  const std::string ours = "broker-20261210-" + ID(16) + ".jsonl";
  Fixture::makeFile(fx.own + "/" + ours, 40 << 20);
  // 70 MiB of others plus the 40 MiB file is over the bound, so our file, the only one that may be
  // removed, goes.
  ASSERT_FALSE((*j)->Record("stop", "stopped", "", ""));
  for (const auto& path : {expired, other, big}) EXPECT_TRUE(fs::exists(path)) << path;
  // 70 MiB of another account's and our 40 MiB left no room for the line.
  EXPECT_FALSE(fs::exists(fx.own + "/" + ours));
  // Alone, the other account's files now fill the whole bound, so nothing removable can make room
  // and Record fails while the file remains.
  Fixture::makeFile(big, kJournalTotalBytes);
  EXPECT_TRUE(base::Is((*j)->Record("stop", "stopped", "", ""), ErrAccess));
  EXPECT_TRUE(fs::exists(big));
}

TEST(JournalTest, AFolderHoldsAtMost1024Entries) {
  Fixture fx;
  auto j = Journal::Open(fx.options());
  ASSERT_TRUE(j.ok());
  // quota.lock and 1023 journal files.
  for (int i = 0; i < 1023; ++i) Fixture::makeFile(fx.provider + "/app-20261214-" + ID(16) + ".jsonl", 0);
  // The listing counts every entry but "." and "..", quota.lock included, so 1024 entries is the
  // most a folder may hold.
  ASSERT_EQ(fx.files(fx.provider).size(), kJournalMaxEntries);
  EXPECT_FALSE((*j)->Record("stop", "stopped", "", ""));
  // The 1025th entry goes past kJournalMaxEntries and refuses the listing.
  Fixture::makeFile(fx.provider + "/app-20261214-" + ID(16) + ".jsonl", 0);
  EXPECT_TRUE(base::Is((*j)->Record("stop", "stopped", "", ""), ErrAccess));
}

TEST(JournalTest, ALinkOrFolderRefusesBeforeAnythingIsRemoved) {
  for (bool link : {false, true}) {
    Fixture fx;
    auto j = Journal::Open(fx.options());
    ASSERT_TRUE(j.ok());
    const std::string expired = "broker-20261101-" + ID(16) + ".jsonl";
    Fixture::makeFile(fx.own + "/" + expired, 10);
    // The link is checked with AT_SYMLINK_NOFOLLOW, so it is refused even though it points at a
    // regular file.
    if (link) {
      fs::create_symlink(fx.own + "/" + expired, fx.provider + "/app-20261214-" + ID(16) + ".jsonl");
    } else {
      fs::create_directory(fx.provider + "/sub");
    }
    EXPECT_TRUE(base::Is((*j)->Record("stop", "stopped", "", ""), ErrAccess)) << link;
    // The own folder is listed first and puts the expired file in the removed list, but the
    // provider's listing fails before any removal runs.
    EXPECT_TRUE(fs::exists(fx.own + "/" + expired)) << link;
  }
}

// A folder swapped for a link after the journal was opened is not
// followed: nothing behind the link is removed.
TEST(JournalTest, AFolderSwappedForALinkIsNotFollowed) {
  Fixture fx;
  auto j = Journal::Open(fx.options());
  ASSERT_TRUE(j.ok());
  const std::string elsewhere = fx.tmp / "elsewhere";
  fs::create_directory(elsewhere);
  ::chmod(elsewhere.c_str(), 0700);
  const std::string expired = elsewhere + "/app-20261101-" + ID(16) + ".jsonl";
  Fixture::makeFile(expired, 10);
  // quota.lock is moved into the new target so the lock step still succeeds through the link; the
  // refusal then comes from openFolder's O_NOFOLLOW on the provider's folder.
  fs::rename(fx.provider + "/quota.lock", elsewhere + "/quota.lock");
  fs::remove_all(fx.provider);
  fs::create_directory_symlink(elsewhere, fx.provider);
  EXPECT_TRUE(base::Is((*j)->Record("stop", "stopped", "", ""), ErrAccess));
  EXPECT_TRUE(fs::exists(expired));
}

TEST(JournalTest, WidenedFileRefusedUntilTheNextDay) {
  Fixture fx;
  auto j = Journal::Open(fx.options());
  ASSERT_TRUE(j.ok());
  ASSERT_FALSE((*j)->Record("stop", "stopped", "", ""));
  ::chmod((fx.own + "/" + (*j)->CurrentFile()).c_str(), 0644);
  EXPECT_TRUE(base::Is((*j)->Record("stop", "stopped", "", ""), ErrAccess));
  EXPECT_TRUE(base::Is((*j)->Record("stop", "stopped", "", ""), ErrAccess));
  // The next day names a new file, which is made 0600, and writing goes on.
  fx.set(at(2026, 12, 16, 0, 1, 0));
  EXPECT_FALSE((*j)->Record("stop", "stopped", "", ""));
}

// Holds the OFD lock on `path` in a child process until `release` is
// written to; the parent reads one byte from `ready` once it is held.
struct LockHolder {
  pid_t pid = -1;
  int release = -1;
  // The child writes 'y' only once it holds the lock; the parent's read of that byte means the
  // lock is held before the test goes on.
  explicit LockHolder(const std::string& path) {
    int ready[2], rel[2];
    if (::pipe(ready) != 0 || ::pipe(rel) != 0) return;
    pid = ::fork();
    if (pid == 0) {
      ::close(ready[0]);
      ::close(rel[1]);
      int fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0600);
      struct flock fl {};
      fl.l_type = F_WRLCK;
      fl.l_whence = SEEK_SET;
      fl.l_start = 0;
      fl.l_len = 1;
      char c = (fd >= 0 && ::fcntl(fd, F_OFD_SETLK, &fl) == 0) ? 'y' : 'n';
      (void)!::write(ready[1], &c, 1);
      (void)!::read(rel[0], &c, 1);
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(rel[0]);
    char c = 0;
    // pid is set to -1 when the child could not take the lock, and the test asserts on it.
    if (::read(ready[0], &c, 1) != 1 || c != 'y') pid = -1;
    ::close(ready[0]);
    release = rel[1];
  }
  ~LockHolder() {
    // Closing `release` lets the child exit, and waitpid reaps it, so the lock is free once the
    // holder is destroyed.
    if (release >= 0) ::close(release);
    if (pid > 0) ::waitpid(pid, nullptr, 0);
  }
};

TEST(JournalTest, ProviderHoldingTheLockGivesEAGAIN) {
  Fixture fx;
  auto j = Journal::Open(fx.options());
  ASSERT_TRUE(j.ok());
  std::atomic<int> failures{0};
  {
    LockHolder holder(fx.provider + "/quota.lock");
    ASSERT_GT(holder.pid, 0);
    EXPECT_TRUE(base::Is((*j)->Record("stop", "stopped", "", ""), ErrAgain));
    EXPECT_TRUE(base::Is((*j)->Cleanup(), ErrAgain));
    // Opening goes on with a busy lock.
    EXPECT_TRUE(Journal::Open(fx.options()).ok());
    // Maintenance waits out a busy lock.
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    loop::Spawn((*j)->Maintain(ctx, 5ms, [&failures] { failures++; }));
    // Several ticks pass without a failure: after each, maintenance waits
    // for the next one again.
    for (int tick = 0; tick < 3; tick++) {
      // One sleeper means Maintain is waiting for its next tick; advancing 5 ms wakes it, the
      // clean-up gets ErrAgain, and it waits again.
      ASSERT_TRUE(testkit::WaitUntil([&] { return fx.clock->Sleepers() == 1; }, testkit::kWait, "the next tick"));
      fx.clock->Advance(5ms);
    }
    ASSERT_TRUE(testkit::WaitUntil([&] { return fx.clock->Sleepers() == 1; }, testkit::kWait, "the next tick"));
    EXPECT_EQ(failures.load(), 0);
    cancel.Cancel();
  }
  // The holder's scope has ended, so the lock is free and Record succeeds.
  EXPECT_FALSE((*j)->Record("stop", "stopped", "", ""));
  // A failure other than a busy lock ends maintenance once.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  loop::Spawn((*j)->Maintain(ctx, 5ms, [&failures] { failures++; }));
  // A folder inside the own folder refuses the listing with ErrAccess, a failure other than a busy
  // lock.
  fs::create_directory(fx.own + "/sub");
  // The ended maintenance's wait stays registered beside the new one's.
  ASSERT_TRUE(testkit::WaitUntil([&] { return fx.clock->Sleepers() == 2; }, testkit::kWait, "the first tick"));
  fx.clock->Advance(5ms);
  // onFailure runs once and the new maintenance ends, so the count goes from 0 to 1.
  EXPECT_TRUE(testkit::WaitUntil([&] { return failures.load() == 1; }, testkit::kWait, "maintenance to fail"));
  cancel.Cancel();
}

}  // namespace
}  // namespace zelk::caps::screen
