/*
 * Checks the file-system layer against the real system. Descriptions and etags are compared with
 * GNU stat's output, and opens are tried on FIFOs, devices, links and invalid names. Data is read
 * and written at offsets, and a small tmpfs gives exact disk figures and a full volume. Most tests
 * open their Tree's root as a directory descriptor and pass it with single names, as the layer
 * requires. Tests that need kernel support or a mount skip themselves when it is missing.
 */
#include "caps/fs/sys.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "caps/fs/errno.h"
#include "caps/fs/fstree_test.h"
#include "caps/fs/ops.h"

namespace zelk::caps::fs {
namespace {

using testing::Outcome;
using testing::Shell;
using testing::Tree;

// Turns an open's result into one string, "ok" on success, so that a refusal compares as plain
// text.
std::string ReasonOf(const base::Result<Opened>& r) { return r.ok() ? "ok" : Reason(r.error()); }

TEST(FsInfo, EtagAndAttrAgreeWithGnuStat) {
  Tree t;
  t.File("f.txt", "hello world!");
  t.Dir("d");
  t.Link("f.txt", "l");
  Fd root(open(t.path().c_str(), O_RDONLY | O_DIRECTORY));
  for (const char* name : {"f.txt", "d", "l"}) {
    auto info = LstatAt(root.get(), name);
    ASSERT_TRUE(info.ok()) << name;
    // %.9Y: the write time with its nanoseconds.
    std::string out = Shell("stat -c '%s %.9Y %i' " + t / name);
    unsigned long long size = 0, ino = 0, sec = 0, nsec = 0;
    // %.9Y prints exactly nine fraction digits, so %9llu reads them as nanoseconds: "12
    // 5.000000007 42" gives size 12, sec 5, nsec 7, ino 42.
    ASSERT_EQ(std::sscanf(out.c_str(), "%llu %llu.%9llu %llu", &size, &sec, &nsec, &ino), 4) << out;
    EXPECT_EQ(info->Etag(), "\"" + std::to_string(size) + "-" + std::to_string(sec * 1000000000ULL + nsec) + "-" +
                                std::to_string(ino) + "\"")
        << name;
  }
  auto file = LstatAt(root.get(), "f.txt");
  auto dir = LstatAt(root.get(), "d");
  auto link = LstatAt(root.get(), "l");
  EXPECT_EQ(file->kind, "file");
  EXPECT_TRUE(file->regular);
  EXPECT_EQ(file->mode, 0666u);
  EXPECT_EQ(dir->kind, "directory");
  EXPECT_EQ(dir->mode, 0777u);
  EXPECT_EQ(link->kind, "symlink");
  EXPECT_EQ(link->size, 5);  // "f.txt": the link itself
  ASSERT_EQ(chmod((t / "f.txt").c_str(), 0444), 0);
  // A read-only directory is 0555: the 0444 of an entry without owner write, plus the 0111 every
  // directory gets.
  ASSERT_EQ(chmod((t / "d").c_str(), 0555), 0);
  EXPECT_EQ(LstatAt(root.get(), "f.txt")->mode, 0444u);
  EXPECT_EQ(LstatAt(root.get(), "d")->mode, 0555u);
  // The page's form: mtime in milliseconds with the fraction.
  Info i{.kind = "file", .regular = true, .size = 12, .mtimeNs = 1500250001, .mode = 0100644, .ino = 7};
  EXPECT_EQ(i.Attr(),
            R"({"kind":"file","size":12,"mtime":1500.250001,"mode":420,"ino":7,"etag":"\"12-1500250001-7\""})");
  // A negative time goes into the etag as it is, which gives the double dash.
  i.mtimeNs = -5;
  EXPECT_EQ(i.Etag(), "\"12--5-7\"");
}

TEST(FsInfo, EtagChangesWithSizeAndWriteTimeOnly) {
  Tree t;
  t.File("f", "abc");
  Fd root(open(t.path().c_str(), O_RDONLY | O_DIRECTORY));
  std::string first = LstatAt(root.get(), "f")->Etag();
  EXPECT_EQ(LstatAt(root.get(), "f")->Etag(), first);
  // Same content with a new write time: the etag must differ from the first one.
  ASSERT_EQ(SetMtimeAt(root.get(), "f", 1'000'000'000'123), base::Error());
  std::string timed = LstatAt(root.get(), "f")->Etag();
  EXPECT_NE(timed, first);
  ASSERT_EQ(truncate((t / "f").c_str(), 1), 0);
  // The write time is set back to the same value after the truncation, so only the size, now 1,
  // separates this etag from `timed`.
  ASSERT_EQ(SetMtimeAt(root.get(), "f", 1'000'000'000'123), base::Error());
  EXPECT_NE(LstatAt(root.get(), "f")->Etag(), timed);
}

// A FIFO or a device where a file is expected is refused at once: nothing
// waits for the FIFO's other end, nothing is opened on the device.
TEST(FsOpen, SpecialFilesAreRefusedWithoutBlocking) {
  Tree t;
  ASSERT_EQ(mkfifo((t / "fifo").c_str(), 0644), 0);
  // Making a device node needs privilege; without it only the FIFO is checked.
  bool haveDevice = mknod((t / "null").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0;
  Fd root(open(t.path().c_str(), O_RDONLY | O_DIRECTORY));
  for (bool write : {false, true}) {
    EXPECT_EQ(ReasonOf(OpenNoFollowAt(root.get(), "fifo", {.write = write})), "EINVAL: not a regular file");
    EXPECT_EQ(ReasonOf(OpenNoFollowAt(root.get(), "fifo", {.write = write, .create = true})),
              "EINVAL: not a regular file");
    if (haveDevice) {
      EXPECT_EQ(ReasonOf(OpenNoFollowAt(root.get(), "null", {.write = write})), "EINVAL: not a regular file");
    }
  }
  // A FIFO is described as kind "file" but not regular, so callers must test `regular` before
  // treating it as data.
  EXPECT_EQ(LstatAt(root.get(), "fifo")->kind, "file");
  EXPECT_FALSE(LstatAt(root.get(), "fifo")->regular);
}

// Another program moves a folder out of the shared one while a path
// through it is being opened: the open fails as escaping the folder, never
// with the kernel's own word for it (EXDEV).
TEST(FsOpen, AFolderMovedOutDuringTheWalkEscapesTheFolder) {
  if (!KernelBeneath()) GTEST_SKIP() << "the kernel resolves no paths beneath a folder here";
  Tree t;
  t.File("root/a/b/c/d/e/f/file", "x");
  std::filesystem::create_directories(t / "out");
  Fd root(open((t / "root").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(root);
  std::atomic<bool> stop{false};
  // Renames `a` out of the root and back as fast as it can, so that the opens below keep racing a
  // folder leaving the root.
  std::thread mover([&] {
    const std::string in = t / "root/a", out = t / "out/a";
    while (!stop.load()) {
      (void)std::rename(in.c_str(), out.c_str());
      (void)std::rename(out.c_str(), in.c_str());
    }
  });
  std::set<std::string> reasons;
  for (int i = 0; i < 20000; ++i) {
    auto f = OpenBeneath(root.get(), "a/b/c/d/e/f/file", O_RDONLY);
    reasons.insert(f.ok() ? "ok" : Reason(f.error()));
  }
  stop.store(true);
  mover.join();
  for (const std::string& r : reasons) {
    // Whatever the timing, only success, a missing entry or the folder's own escape reason may
    // appear, never EXDEV.
    EXPECT_TRUE(r == "ok" || r == "ENOENT: no such file or directory" || r == "EACCES: path escapes the folder") << r;
  }
}

TEST(FsOpen, NewFilesNeverGetExecuteBitsAndReadOnlyStillWrites) {
  Tree t;
  Fd root(open(t.path().c_str(), O_RDONLY | O_DIRECTORY));
  // With no umask, the mode on disk is exactly what the layer chose; the old mask is put back
  // after the cases.
  mode_t old = umask(0);
  struct Case {
    const char* name;
    uint32_t mode;
    mode_t want;
  };
  // Any mode with 0200 (0777, 07755, 0311) gives 0666, and any without it (0444, 0) gives 0444;
  // set-id, sticky and execute bits never survive.
  for (const Case& c : {Case{"rw", 0777, 0666}, Case{"ro", 0444, 0444}, Case{"suid", 07755, 0666},
                        Case{"wx", 0311, 0666}, Case{"none", 0, 0444}}) {
    auto opened = OpenNoFollowAt(root.get(), c.name, {.write = true, .create = true, .mode = c.mode});
    ASSERT_TRUE(opened.ok()) << c.name << ": " << opened.error();
    // The write succeeds even on a file created 0444, because the descriptor was opened for
    // writing when it was created.
    EXPECT_EQ(write(opened->fd.get(), "x", 1), 1) << c.name;
    EXPECT_EQ(t.Lstat(c.name).st_mode & 07777, c.want) << c.name;
  }
  umask(old);
}

TEST(FsOpen, LinksAreNeverOpenedOrTruncatedThrough) {
  Tree t;
  t.File("target", "keep me");
  t.Link("target", "link");
  t.Link("missing", "dangling");
  Fd root(open(t.path().c_str(), O_RDONLY | O_DIRECTORY));
  EXPECT_EQ(ReasonOf(OpenNoFollowAt(root.get(), "link", {.write = true, .truncate = true})), "ELOOP: is a symlink");
  // A dangling link with create is refused rather than making its target; the checks below show
  // that "missing" was not created.
  EXPECT_EQ(ReasonOf(OpenNoFollowAt(root.get(), "dangling", {.write = true, .create = true})), "ELOOP: is a symlink");
  EXPECT_EQ(t.Read("target"), "keep me");
  EXPECT_FALSE(t.Exists("missing"));
  auto truncated = OpenNoFollowAt(root.get(), "target", {.write = true, .truncate = true});
  ASSERT_TRUE(truncated.ok());
  // The returned info is taken after the truncation, so it already shows size 0.
  EXPECT_EQ(truncated->info.size, 0);
}

// The layer acts on one name in a folder it was given, never on a path.
TEST(FsNames, OnlySingleNamesAreAccepted) {
  Tree t;
  t.File("d/f", "x");
  Fd root(open(t.path().c_str(), O_RDONLY | O_DIRECTORY));
  const std::string invalid = "EINVAL: invalid argument";
  // The last name is built with an explicit length so that its embedded NUL is kept.
  for (const std::string& name : {std::string("d/f"), std::string(".."), std::string("."), std::string("f\0", 2)}) {
    EXPECT_EQ(Reason(LstatAt(root.get(), name).error()), invalid) << name;
    EXPECT_EQ(Outcome(RemoveFileAt(root.get(), name)), invalid) << name;
    EXPECT_EQ(Outcome(RemoveDirAt(root.get(), name)), invalid) << name;
    EXPECT_EQ(Outcome(RenameAt(root.get(), name, root.get(), "g")), invalid) << name;
    EXPECT_EQ(Outcome(SetMtimeAt(root.get(), name, 0)), invalid) << name;
    EXPECT_EQ(Outcome(SetWritableAt(root.get(), name, false)), invalid) << name;
    EXPECT_EQ(ReasonOf(OpenNoFollowAt(root.get(), name, {.write = true, .create = true})), invalid) << name;
  }
  // None of the refused calls touched the file behind "d/f".
  EXPECT_EQ(t.Read("d/f"), "x");
}

TEST(FsData, ReadAndWriteAtOffsets) {
  Tree t;
  t.File("f", "0123456789");
  Fd root(open(t.path().c_str(), O_RDONLY | O_DIRECTORY));
  auto opened = OpenNoFollowAt(root.get(), "f", {.write = true});
  ASSERT_TRUE(opened.ok());
  int fd = opened->fd.get();
  EXPECT_EQ(ReadAt(fd, 2, 3).value_or("?"), "234");
  // Only two bytes remain from offset 8, so the result is short rather than an error; at 50, past
  // the end, it is empty.
  EXPECT_EQ(ReadAt(fd, 8, 100).value_or("?"), "89");
  EXPECT_EQ(ReadAt(fd, 50, 4).value_or("?"), "");
  EXPECT_EQ(WriteAt(fd, 12, "ab"), base::Error());
  // Writing at 12 into a 10-byte file leaves a two-byte hole that reads as zeros.
  EXPECT_EQ(t.Read("f"), std::string("0123456789\0\0ab", 14));
  // A descriptor of -1 gets the layer's own wording, while the system's refusal at 354 keeps the
  // system's text.
  EXPECT_EQ(Reason(ReadAt(-1, 0, 1).error()), "EBADF: bad file handle");
  EXPECT_EQ(Reason(WriteAt(-1, 0, "x")), "EBADF: bad file handle");
  EXPECT_EQ(Reason(WriteAt(fd, std::numeric_limits<uint64_t>::max(), "x")), "EINVAL: invalid argument");
  // Read only: writing is the system's refusal.
  auto ro = OpenNoFollowAt(root.get(), "f", {});
  ASSERT_TRUE(ro.ok());
  EXPECT_EQ(Reason(WriteAt(ro->fd.get(), 0, "x")), "EBADF: bad file descriptor");
}

// A small tmpfs of our own: full volumes and exact disk figures.
class SmallVolume : public ::testing::Test {
 protected:
  void SetUp() override {
    // Only 8 inodes, so a few directories fill the volume; mounting needs privilege, and the test
    // skips without it.
    if (mount("zelk-test", t_.path().c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=256k,nr_inodes=8") != 0) {
      GTEST_SKIP() << "cannot mount a tmpfs here: " << strerror(errno);
    }
    mounted_ = true;
  }
  void TearDown() override {
    // A detached unmount succeeds even while something still holds the volume.
    if (mounted_) umount2(t_.path().c_str(), MNT_DETACH);
  }
  Tree t_;
  bool mounted_ = false;
};

TEST_F(SmallVolume, StatfsAgreesWithGnuStat) {
  Folder folder{.root = t_.Held()};
  auto reply = StatfsRoot(folder);
  ASSERT_TRUE(reply.ok()) << reply.error();
  unsigned long long bsize = 0, blocks = 0, bfree = 0, bavail = 0;
  std::string out = Shell("stat -f -c '%S %b %f %a' " + t_.path());
  ASSERT_EQ(std::sscanf(out.c_str(), "%llu %llu %llu %llu", &bsize, &blocks, &bfree, &bavail), 4) << out;
  EXPECT_EQ(*reply, "{\"bsize\":" + std::to_string(bsize) + ",\"blocks\":" + std::to_string(blocks) +
                        ",\"bfree\":" + std::to_string(bfree) + ",\"bavail\":" + std::to_string(bavail) + "}");
  // 256 KiB in all, whatever block size tmpfs reports.
  EXPECT_EQ(bsize * blocks, 256u * 1024);
}

TEST_F(SmallVolume, AFullVolumeIsNoSpace) {
  Folder folder{.root = t_.Held()};
  t_.File("big");
  std::string last;
  // Stops at the first failure; 16 directories cannot all fit in 8 inodes, and that failure must
  // be ENOSPC.
  for (int i = 0; i < 16 && last.empty(); ++i) {
    auto r = Mkdir(folder, "d" + std::to_string(i));
    if (!r.ok()) last = Reason(r.error());
  }
  EXPECT_EQ(last, "ENOSPC: no space left on device");
  auto opened = OpenFile(folder, "big", {.write = true});
  ASSERT_TRUE(opened.ok());
  // 512 KiB cannot fit in a 256 KiB volume, so the write ends in ENOSPC, though part of it may
  // already be written.
  EXPECT_EQ(Outcome(WriteAt(opened->fd.get(), 0, std::string(512 * 1024, 'x'))), "ENOSPC: no space left on device");
}

}  // namespace
}  // namespace zelk::caps::fs
