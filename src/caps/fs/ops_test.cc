/*
 * Exercises the shared-folder operations against a small real tree, one fresh tree per case. Each
 * table case builds the tree, holds "root" as the folder with an empty fence, runs one operation
 * and compares its reply, or its "CODE: message" text, with the expected string. An optional check
 * then inspects the disk, and every case confirms that the unshared file beside the root kept its
 * content. Further tests cover SetAttr's argument combinations, PathOp's dispatch through a fake
 * argument reader, and the millisecond-to-nanosecond conversion.
 */
#include "caps/fs/ops.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <functional>
#include <map>

#include <gtest/gtest.h>

#include "caps/fs/errno.h"
#include "caps/fs/fstree_test.h"

namespace zelk::caps::fs {
namespace {

using testing::Outcome;
using testing::Tree;

// The tree every case starts from, inside "root".
void Build(const Tree& t) {
  // Twelve bytes of content: the "cut" case keeps the first three ("twe") and the rename cases
  // look for this text at the new name.
  t.File("root/f.txt", "twelve bytes");
  // Mode 0444 lets the cases show that unlink needs no write permission on the file, and that a
  // mode of 0600 makes it writable again.
  t.File("root/ro.txt", "read only", 0444);
  // The single inner file keeps "full" non-empty, so rmdir and a rename onto it fail with
  // ENOTEMPTY.
  t.File("root/full/inner.txt", "x");
  t.Dir("root/empty");
  // A second empty folder, moved onto "dirlink" to show that a link to a folder is not a folder
  // there.
  t.Dir("root/empty2");
  // A relative link whose text "f.txt" is 5 bytes long, which is why stat of "link" reports size
  // 5.
  t.Link("f.txt", "root/link");
  // A link to a folder: rmdir refuses it as ENOTDIR, and unlink removes only the link.
  t.Link("empty", "root/dirlink");
  t.Link("nowhere", "root/dangling");
  // Lies beside the shared root, so no case may reach it; the loop reads it back after every case.
  t.File("outside.txt", "not shared");
}

// A member the argument reader decoded as a string.
base::Result<std::string> Str(const char* s) { return std::string(s); }
// The error the argument reader gives for a member that is not a string.
base::Result<std::string> NotString() { return Fail("EINVAL"); }

struct Case {
  std::string name;
  // Runs one operation and turns its result into the text compared with `want`.
  std::function<std::string(const Folder&)> op;
  std::string want;  // the reply, or "CODE: message"
  // Inspects the tree after the operation; null means there is nothing more to check.
  std::function<void(const Tree&)> check = nullptr;
};

// Expected for every way of naming the root to rmdir, unlink or rename: "", "./" and "." alike.
const std::string kBusy = "EBUSY: the folder root cannot be moved or removed";

TEST(FsOps, RepliesAndRefusals) {
  // Replies that carry times are cut with substr to their stable prefix.
  const Case cases[] = {
      // The root.
      {"stat root", [](auto& f) { return Outcome(Stat(f, "")).substr(0, 20); }, "{\"kind\":\"directory\","},
      {"mkdir root", [](auto& f) { return Outcome(Mkdir(f, ".")); }, "EEXIST: file already exists"},
      {"rmdir root", [](auto& f) { return Outcome(Rmdir(f, "")); }, kBusy},
      {"unlink root", [](auto& f) { return Outcome(Unlink(f, "./")); }, kBusy},
      {"rename from root", [](auto& f) { return Outcome(Rename(f, Str(""), Str("x"))); }, kBusy},
      {"rename to root", [](auto& f) { return Outcome(Rename(f, Str("empty"), Str("."))); }, kBusy},
      {"readlink root", [](auto& f) { return Outcome(Readlink(f, "")); }, "EINVAL: invalid argument"},
      // Paths.
      {"absolute", [](auto& f) { return Outcome(Stat(f, "/f.txt")); }, "EACCES: absolute path"},
      {"dot dot", [](auto& f) { return Outcome(Stat(f, "empty/../f.txt")); }, "EACCES: path escapes the folder"},
      {"missing", [](auto& f) { return Outcome(Stat(f, "nope")); }, "ENOENT: no such file or directory"},
      {"missing parent", [](auto& f) { return Outcome(Mkdir(f, "a/b")); }, "ENOENT: no such file or directory"},
      {"file as parent", [](auto& f) { return Outcome(Stat(f, "f.txt/x")); }, "ENOTDIR: not a directory"},
      // mkdir, rmdir, unlink.
      {"mkdir", [](auto& f) { return Outcome(Mkdir(f, "new")); }, "{}",
       [](const Tree& t) { EXPECT_TRUE(S_ISDIR(t.Lstat("root/new").st_mode)); }},
      {"mkdir existing", [](auto& f) { return Outcome(Mkdir(f, "f.txt")); }, "EEXIST: file already exists"},
      {"rmdir", [](auto& f) { return Outcome(Rmdir(f, "empty")); }, "{}",
       [](const Tree& t) { EXPECT_FALSE(t.Exists("root/empty")); }},
      {"rmdir full", [](auto& f) { return Outcome(Rmdir(f, "full")); }, "ENOTEMPTY: directory not empty"},
      {"rmdir file", [](auto& f) { return Outcome(Rmdir(f, "f.txt")); }, "ENOTDIR: not a directory"},
      {"rmdir dir link", [](auto& f) { return Outcome(Rmdir(f, "dirlink")); }, "ENOTDIR: not a directory"},
      {"unlink", [](auto& f) { return Outcome(Unlink(f, "f.txt")); }, "{}",
       [](const Tree& t) { EXPECT_FALSE(t.Exists("root/f.txt")); }},
      {"unlink read-only", [](auto& f) { return Outcome(Unlink(f, "ro.txt")); }, "{}"},
      {"unlink dir", [](auto& f) { return Outcome(Unlink(f, "empty")); }, "EISDIR: is a directory"},
      {"unlink link", [](auto& f) { return Outcome(Unlink(f, "dirlink")); }, "{}",
       [](const Tree& t) {
         // Only the link is gone.
         EXPECT_FALSE(t.Exists("root/dirlink"));
         // The folder the link pointed to survives.
         EXPECT_TRUE(t.Exists("root/empty"));
       }},
      {"unlink missing", [](auto& f) { return Outcome(Unlink(f, "nope")); }, "ENOENT: no such file or directory"},
      // Links at the end are the entries themselves.
      {"stat link", [](auto& f) { return Outcome(Stat(f, "link")).substr(0, 27); },
       "{\"kind\":\"symlink\",\"size\":5,"},
      {"stat dangling", [](auto& f) { return Outcome(Stat(f, "dangling")).substr(0, 17); }, "{\"kind\":\"symlink\""},
      {"readlink", [](auto& f) { return Outcome(Readlink(f, "dirlink")); }, "{\"target\":\"empty\"}"},
      {"readlink file", [](auto& f) { return Outcome(Readlink(f, "f.txt")); }, "EINVAL: invalid argument"},
      {"open link", [](auto& f) { return Reason(OpenFile(f, "link", {}).error()); }, "ELOOP: is a symlink"},
      // open.
      {"open dir", [](auto& f) { return Reason(OpenFile(f, "empty", {}).error()); }, "EISDIR: is a directory"},
      {"open root", [](auto& f) { return Reason(OpenFile(f, "", {.write = true}).error()); }, "EISDIR: is a directory"},
      {"open dir exclusive",
       [](auto& f) { return Reason(OpenFile(f, "empty", {.write = true, .create = true, .exclusive = true}).error()); },
       "EEXIST: file already exists"},
      {"open exclusive existing",
       [](auto& f) { return Reason(OpenFile(f, "f.txt", {.write = true, .create = true, .exclusive = true}).error()); },
       "EEXIST: file already exists"},
      {"open missing", [](auto& f) { return Reason(OpenFile(f, "nope", {}).error()); },
       "ENOENT: no such file or directory"},
      {"open exclusive alone creates nothing",
       [](auto& f) { return Reason(OpenFile(f, "nope", {.write = true, .exclusive = true}).error()); },
       "ENOENT: no such file or directory"},
      {"open create read-only",
       [](auto& f) {
         // Create with mode 0444 still hands back a writable descriptor: the write below returns
         // 3.
         auto o = OpenFile(f, "new.txt", {.write = true, .create = true, .mode = 0444});
         if (!o.ok()) return Reason(o.error());
         // The Attr is cut after the size, which is 0 because it was taken when the file was
         // opened, before the write.
         return std::to_string(::write(o->fd.get(), "abc", 3)) + " " + o->info.Attr().substr(0, 24);
       },
       "3 {\"kind\":\"file\",\"size\":0,",
       [](const Tree& t) {
         // The bytes written through the descriptor reach the new file.
         EXPECT_EQ(t.Read("root/new.txt"), "abc");
         // The requested mode still applies on disk: no write bit is set.
         EXPECT_EQ(t.Lstat("root/new.txt").st_mode & 0222, 0u);
       }},
      // rename.
      {"rename file", [](auto& f) { return Outcome(Rename(f, Str("f.txt"), Str("empty/g.txt"))); }, "{}",
       [](const Tree& t) { EXPECT_EQ(t.Read("root/empty/g.txt"), "twelve bytes"); }},
      {"rename over file", [](auto& f) { return Outcome(Rename(f, Str("f.txt"), Str("ro.txt"))); }, "{}",
       [](const Tree& t) { EXPECT_EQ(t.Read("root/ro.txt"), "twelve bytes"); }},
      {"rename dir over empty dir", [](auto& f) { return Outcome(Rename(f, Str("full"), Str("empty"))); }, "{}",
       [](const Tree& t) {
         // The contents of "full" now appear under the name "empty".
         EXPECT_TRUE(t.Exists("root/empty/inner.txt"));
         EXPECT_FALSE(t.Exists("root/full"));
       }},
      {"rename dir over full dir", [](auto& f) { return Outcome(Rename(f, Str("empty"), Str("full"))); },
       "ENOTEMPTY: directory not empty",
       [](const Tree& t) {
         // A failed rename leaves both the source and the target in place.
         EXPECT_TRUE(t.Exists("root/empty"));
         EXPECT_TRUE(t.Exists("root/full/inner.txt"));
       }},
      {"rename file over dir", [](auto& f) { return Outcome(Rename(f, Str("f.txt"), Str("empty"))); },
       "EISDIR: is a directory"},
      {"rename dir over file", [](auto& f) { return Outcome(Rename(f, Str("empty"), Str("f.txt"))); },
       "ENOTDIR: not a directory"},
      {"rename dir over dir link", [](auto& f) { return Outcome(Rename(f, Str("empty2"), Str("dirlink"))); },
       "ENOTDIR: not a directory"},
      {"rename link over dir", [](auto& f) { return Outcome(Rename(f, Str("link"), Str("empty"))); },
       "EISDIR: is a directory"},
      {"rename onto itself", [](auto& f) { return Outcome(Rename(f, Str("full"), Str("./full/"))); }, "{}"},
      {"rename into itself", [](auto& f) { return Outcome(Rename(f, Str("full"), Str("full/sub"))); },
       "EINVAL: invalid argument"},
      {"rename missing", [](auto& f) { return Outcome(Rename(f, Str("nope"), Str("x"))); },
       "ENOENT: no such file or directory"},
      {"rename from not a string", [](auto& f) { return Outcome(Rename(f, NotString(), Str("x"))); },
       "EINVAL: invalid argument"},
      {"rename source checked before target", [](auto& f) { return Outcome(Rename(f, Str("/abs"), NotString())); },
       "EACCES: absolute path"},
      // symlink never succeeds, after full validation.
      {"symlink", [](auto& f) { return Outcome(Symlink(f, Str("f.txt"), Str("l2"))); },
       "EPERM: symlinks are not supported on this host", [](const Tree& t) { EXPECT_FALSE(t.Exists("root/l2")); }},
      {"symlink bad target", [](auto& f) { return Outcome(Symlink(f, std::string("a\0b", 3), Str("l2"))); },
       "EINVAL: invalid argument"},
      {"symlink target not a string", [](auto& f) { return Outcome(Symlink(f, NotString(), Str("l2"))); },
       "EINVAL: invalid argument"},
      {"symlink bad path", [](auto& f) { return Outcome(Symlink(f, Str("x"), Str("../l2"))); },
       "EACCES: path escapes the folder"},
  };
  for (const Case& c : cases) {
    // A fresh tree per case, since many cases change it.
    Tree t;
    Build(t);
    // An empty fence, so that only the path rules apply rather than the process's fence.
    fence::FenceSet none;
    Folder folder{.root = t.Held("root"), .fence = &none};
    EXPECT_EQ(c.op(folder), c.want) << c.name;
    if (c.check) c.check(t);
    // No case may change the file outside the shared root.
    EXPECT_EQ(t.Read("outside.txt"), "not shared") << c.name;
  }
}

TEST(FsOps, SetAttr) {
  using Mode = std::optional<base::Result<uint32_t>>;
  using Mtime = std::optional<base::Result<double>>;
  using Size = std::optional<base::Result<uint64_t>>;
  // The error an argument reader gives for an invalid member.
  const base::Error bad = Fail("EINVAL");
  struct SetCase {
    std::string name;
    std::string path;
    SetAttrArgs args;
    std::string want;
    std::function<void(const Tree&)> check = nullptr;
  };
  // Resolution runs before any argument is looked at ("resolve first"). An invalid mtime stops a
  // size change given alongside it. A size failure stops the mode change that comes after it. The
  // mode cases expect only the write permission to follow the request, e.g. 0600 on a 0444 file
  // gives 0644 and 07777 leaves 0644.
  const SetCase cases[] = {
      {"nothing", "f.txt", {}, "{}"},
      {"nothing on a missing path", "nope", {}, "ENOENT: no such file or directory"},
      {"resolve first", "/x", {.mode = Mode(bad)}, "EACCES: absolute path"},
      {"bad mode", "f.txt", {.mode = Mode(bad)}, "EINVAL: invalid argument"},
      {"bad mtime", "f.txt", {.mtimeMs = Mtime(bad)}, "EINVAL: invalid argument"},
      {"bad size", "f.txt", {.size = Size(bad)}, "EINVAL: invalid argument"},
      {"extend",
       "f.txt",
       {.size = Size(uint64_t{20})},
       "{}",
       [](const Tree& t) { EXPECT_EQ(t.Lstat("root/f.txt").st_size, 20); }},
      {"cut", "f.txt", {.size = Size(uint64_t{3})}, "{}", [](const Tree& t) { EXPECT_EQ(t.Read("root/f.txt"), "twe"); }},
      {"size of a dir", "empty", {.size = Size(uint64_t{0})}, "EISDIR: is a directory"},
      {"size of a link",
       "link",
       {.size = Size(uint64_t{0})},
       "EINVAL: not a regular file",
       [](const Tree& t) { EXPECT_EQ(t.Read("root/f.txt"), "twelve bytes"); }},
      {"mode of a link", "link", {.mode = Mode(0644u)}, "EINVAL: cannot chmod a symlink"},
      {"read-only",
       "f.txt",
       {.mode = Mode(0444u)},
       "{}",
       [](const Tree& t) { EXPECT_EQ(t.Lstat("root/f.txt").st_mode & 07777, 0444u); }},
      {"writable again",
       "ro.txt",
       {.mode = Mode(0600u)},
       "{}",
       [](const Tree& t) { EXPECT_EQ(t.Lstat("root/ro.txt").st_mode & 07777, 0644u); }},
      {"no special or execute bits",
       "f.txt",
       {.mode = Mode(07777u)},
       "{}",
       [](const Tree& t) { EXPECT_EQ(t.Lstat("root/f.txt").st_mode & 07777, 0644u); }},
      {"root's mode",
       "",
       {.mode = Mode(0555u)},
       "{}",
       [](const Tree& t) { EXPECT_EQ(t.Lstat("root").st_mode & 0222, 0u); }},
      {"mtime",
       "f.txt",
       {.mtimeMs = Mtime(1500.25)},
       "{}",
       [](const Tree& t) {
         // 1500.25 ms is 1500250000 ns, so 1 second and 500250000 ns.
         struct stat st = t.Lstat("root/f.txt");
         EXPECT_EQ(st.st_mtim.tv_sec, 1);
         EXPECT_EQ(st.st_mtim.tv_nsec, 500250000);
       }},
      {"mtime of a link itself",
       "link",
       {.mtimeMs = Mtime(-1.5)},
       "{}",
       [](const Tree& t) {
         // -1.5 ms is -1500000 ns: -1 second plus 998500000 ns, i.e. -1 + 0.9985 = -0.0015 s.
         EXPECT_EQ(t.Lstat("root/link").st_mtim.tv_sec, -1);
         EXPECT_EQ(t.Lstat("root/link").st_mtim.tv_nsec, 998500000);
         // The time was set on the link itself; its target f.txt is untouched.
         EXPECT_NE(t.Lstat("root/f.txt").st_mtim.tv_sec, -1);
       }},
      {"latest time that fits", "f.txt", {.mtimeMs = Mtime(9223372036854.0)}, "{}"},
      {"beyond 64-bit nanoseconds",
       "f.txt",
       {.mtimeMs = Mtime(8.64e15), .size = Size(uint64_t{1})},
       "EINVAL: invalid argument",
       [](const Tree& t) { EXPECT_EQ(t.Read("root/f.txt"), "twelve bytes"); }},
      {"size before mode, a failure stops the rest",
       "empty",
       {.mode = Mode(0444u), .size = Size(uint64_t{1})},
       "EISDIR: is a directory",
       [](const Tree& t) { EXPECT_NE(t.Lstat("root/empty").st_mode & 0200, 0u); }},
  };
  for (const SetCase& c : cases) {
    Tree t;
    Build(t);
    fence::FenceSet none;
    Folder folder{.root = t.Held("root"), .fence = &none};
    // Every case starts from an unchanged tree and compares the reply or the refusal text.
    EXPECT_EQ(Outcome(SetAttr(folder, c.path, c.args)), c.want) << c.name;
    if (c.check) c.check(t);
  }
}

// The request's members as the protocol's reader decodes them.
struct FakeArgs {
  // An empty path by default, which names the folder's root.
  base::Result<std::string> path = std::string();
  // String members; a key that is not listed makes Required fail with EINVAL, as a missing member
  // would.
  std::map<std::string, base::Result<std::string>> strings;
  std::map<std::string, std::optional<double>> numbers;  // present; nullopt: not a number

  base::Result<std::string> Path() const { return path; }
  base::Result<std::string> Required(std::string_view key) const {
    auto it = strings.find(std::string(key));
    return it == strings.end() ? base::Result<std::string>(Fail("EINVAL")) : it->second;
  }
  // Looks only at `numbers`, so for setattr a member counts as present only when it was listed
  // there.
  bool Has(std::string_view key) const { return numbers.contains(std::string(key)); }
  std::optional<double> Number(std::string_view key) const {
    auto it = numbers.find(std::string(key));
    return it == numbers.end() ? std::nullopt : it->second;
  }
  // Refuses a missing or non-numeric value, a negative one, a fraction, and anything above 2^53 -
  // 1.
  base::Result<int64_t> Offset(std::string_view key) const {
    auto n = Number(key);
    if (!n || *n < 0 || *n != std::floor(*n) || *n > 9007199254740991.0) return Fail("EINVAL");
    return static_cast<int64_t>(*n);
  }
  // An absent mode is a success with no value; PathOp then leaves SetAttrArgs::mode empty.
  base::Result<std::optional<uint32_t>> Mode(std::string_view key) const {
    if (!Has(key)) return std::optional<uint32_t>();
    auto n = Number(key);
    // Modes run from 0 to 4095 (07777): 4096, a negative value or a fraction is EINVAL.
    if (!n || *n < 0 || *n > 4095 || *n != std::floor(*n)) return Fail("EINVAL");
    return std::optional<uint32_t>(static_cast<uint32_t>(*n));
  }
};

// One tree serves every call in turn, so the order matters. "made" is created and then removed,
// and f.txt is renamed to g.txt before g.txt is unlinked.
TEST(FsOps, PathOpReadsTheMembersOfEachOperation) {
  Tree t;
  Build(t);
  fence::FenceSet none;
  Folder f{.root = t.Held("root"), .fence = &none};
  auto run = [&](std::string_view op, const FakeArgs& a) { return Outcome(PathOp(f, op, a)); };
  // "chmod" is none of the names PathOp knows.
  EXPECT_EQ(run("chmod", {}), "EINVAL: unknown op");
  // The reader's path error is returned before the operation runs.
  EXPECT_EQ(run("stat", {.path = Fail("EINVAL")}), "EINVAL: invalid argument");
  EXPECT_EQ(run("stat", {.path = std::string("f.txt")}).substr(0, 14), "{\"kind\":\"file\"");
  // readlink returns the link's stored text, not a resolved path.
  EXPECT_EQ(run("readlink", {.path = std::string("link")}), "{\"target\":\"f.txt\"}");
  EXPECT_EQ(run("mkdir", {.path = std::string("made")}), "{}");
  EXPECT_EQ(run("rmdir", {.path = std::string("made")}), "{}");
  // Present but not a number: PathOp turns this into EINVAL for mtime.
  EXPECT_EQ(run("setattr", {.path = std::string("f.txt"), .numbers = {{"mtime", std::nullopt}}}),
            "EINVAL: invalid argument");  // a number in a string, or null
  // 4096 is one above the highest mode, so the reader's error reaches SetAttr.
  EXPECT_EQ(run("setattr", {.path = std::string("f.txt"), .numbers = {{"mode", 4096}}}), "EINVAL: invalid argument");
  // A negative size fails in Offset.
  EXPECT_EQ(run("setattr", {.path = std::string("f.txt"), .numbers = {{"size", -1}}}), "EINVAL: invalid argument");
  // All three are given, and SetAttr applies the size, then the mode, then the time.
  EXPECT_EQ(run("setattr", {.path = std::string("f.txt"), .numbers = {{"size", 4}, {"mode", 0444}, {"mtime", 2000}}}),
            "{}");
  // Size 4 keeps the first four bytes of "twelve bytes".
  EXPECT_EQ(t.Read("root/f.txt"), "twel");
  EXPECT_EQ(t.Lstat("root/f.txt").st_mode & 0222, 0u);
  // An mtime of 2000 ms is 2 seconds.
  EXPECT_EQ(t.Lstat("root/f.txt").st_mtim.tv_sec, 2);
  // rename reads "from" and "to" through Required; the path member is not used.
  EXPECT_EQ(run("rename", {.strings = {{"from", std::string("f.txt")}, {"to", std::string("g.txt")}}}), "{}");
  // A missing "to" is an invalid argument.
  EXPECT_EQ(run("rename", {.strings = {{"from", std::string("g.txt")}}}), "EINVAL: invalid argument");
  EXPECT_EQ(run("unlink", {.path = std::string("g.txt")}), "{}");
  // symlink takes its target from Required and its link name from Path(), and still refuses after
  // validating both.
  EXPECT_EQ(run("symlink", {.path = std::string("l"), .strings = {{"target", std::string("x")}}}),
            "EPERM: symlinks are not supported on this host");
  // statfs reads no members and reports the root's volume.
  EXPECT_EQ(run("statfs", {}).substr(0, 9), "{\"bsize\":");
}

TEST(FsOps, MillisecondsToNanoseconds) {
  // 0.0000005 ms is 0.5 ns, and the expected result is 1. 9223372036855 ms times 10^6 is larger
  // than the largest signed 64-bit value, while 9223372036854 ms still fits. 8.640000000000001e15
  // lies just past the ±8.64e15 limit.
  const std::pair<double, std::string> cases[] = {
      {1500.25, "1500250000"},
      {-1.5, "-1500000"},
      {0, "0"},
      {0.0000005, "1"},
      {-0.25, "-250000"},
      {1.7e12, "1700000000000000000"},
      {9223372036854.0, "9223372036854000000"},
      {-9223372036854.0, "-9223372036854000000"},
      {9223372036855.0, "EINVAL: invalid argument"},
      {-9223372036855.0, "EINVAL: invalid argument"},
      {8.640000000000001e15, "EINVAL: invalid argument"},
      {std::numeric_limits<double>::quiet_NaN(), "EINVAL: invalid argument"},
      {std::numeric_limits<double>::infinity(), "EINVAL: invalid argument"},
  };
  for (const auto& [ms, want] : cases) {
    auto r = mtimeNs(ms);
    // Failures are compared by their "CODE: message" text, and successes by their decimal value.
    EXPECT_EQ(r.ok() ? std::to_string(*r) : Reason(r.error()), want) << ms;
  }
}

}  // namespace
}  // namespace zelk::caps::fs
