// The "fs" protocol over an in-memory link pair: every request, its
// replies and its refusals.
#include "caps/fs/server.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>

#include "caps/fs/testutil_test.h"
#include "json/parse.h"
#include "json/writer.h"
#include "testkit/no_descriptors.h"
#include "testkit/wait.h"

namespace zelk::caps::fs {
namespace {

using namespace std::chrono_literals;
using testutil::ReadFile;
using testutil::Reply;
using testutil::TempDir;
using testutil::WriteFile;

// The fence sees the program's folders where the tests put them.
const testutil::OwnFolders& own() { return testutil::Own(); }
// Calls own() while statics are initialized, before any test body runs.
[[maybe_unused]] const auto& kOwnEarly = own();

// Builds an "fs" request with op and mount pasted in unescaped and rest appended as raw JSON
// fields; req("stat", R"("path":"x")") gives {"kind":"fs","op":"stat","mount":"docs","path":"x"}.
std::string req(const std::string& op, const std::string& rest = "", const std::string& mount = "docs") {
  std::string out = R"({"kind":"fs","op":")" + op + R"(","mount":")" + mount + "\"";
  if (!rest.empty()) out += "," + rest;
  return out + "}";
}

// A bad text fails the test but returns an empty Value, so the test goes on with it.
json::Value parse(const std::string& text) {
  auto v = json::ParseValue(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? *v : json::Value();
}

// Serves two folders: "docs", writable, holding sub and the 12-byte hello.txt, and "ro", read-only
// through MountOf's third argument, holding inner/r.txt.
class FsServerTest : public testutil::ServerFixture {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir / "sub");
    WriteFile(dir / "hello.txt", "hello, world");
    std::filesystem::create_directories(ro / "inner");
    WriteFile(ro / "inner/r.txt", "read only");
    Serve({testutil::MountOf("docs", dir.path()), testutil::MountOf("ro", ro.path(), true)});
  }
  // Both TempDirs are made with the fixture, before SetUp fills them.
  TempDir dir, ro;
};

// Each case must end in a reset with exactly that text and no OPENED payload, so each refusal
// comes before any reply is accepted.
TEST_F(FsServerTest, RefusalsOfTheProtocol) {
  struct Case {
    std::string payload;
    std::string reset;
  };
  // Handle numbers start at 1, so 0 is refused; 2^53 fails as a number while 2^53-1 parses and
  // only finds no handle. An op of 7 is no string and fails as EINVAL, and "a/../hello.txt" is
  // refused though it ends inside the folder. "exclusive" alone makes open count as a write, so
  // "ro" refuses it with EROFS.
  const Case cases[] = {
      {req("stat", "", "nope"), "ENOENT: no such folder"},
      {R"({"kind":"fs","mount":"docs"})", "EINVAL: invalid argument"},
      {R"({"kind":"fs","op":7,"mount":"docs"})", "EINVAL: invalid argument"},
      {R"({"kind":"fs","op":"stat"})", "ENOENT: no such folder"},
      {req("frobnicate"), "EINVAL: unknown op"},
      {req("stat", R"("path":"../x")"), "EACCES: path escapes the folder"},
      {req("stat", R"("path":"a/../hello.txt")"), "EACCES: path escapes the folder"},
      {req("stat", R"("path":"/etc")"), "EACCES: absolute path"},
      {req("stat", R"("path":"a\\b")"), "EINVAL: invalid argument"},
      {req("stat", R"("path":"a:b")"), "EINVAL: invalid argument"},
      {req("stat", R"("path":7)"), "EINVAL: invalid argument"},
      {req("stat", R"("path":"missing")"), "ENOENT: no such file or directory"},
      {req("stat", R"("path":"hello.txt/x")"), "ENOTDIR: not a directory"},
      {req("mkdir", R"("path":"x","readonly":true)"), "EROFS: read-only folder"},
      {req("mkdir", R"("path":"x")", "ro"), "EROFS: read-only folder"},
      {req("open", R"("path":"inner/r.txt","exclusive":1)", "ro"), "EROFS: read-only folder"},
      {req("write", R"("fh":1)", "ro"), "EROFS: read-only folder"},
      {req("rmdir", R"("path":"")"), "EBUSY: the folder root cannot be moved or removed"},
      {req("unlink", R"("path":null)"), "EBUSY: the folder root cannot be moved or removed"},
      {req("rename", R"("from":"sub","to":"")"), "EBUSY: the folder root cannot be moved or removed"},
      {req("rename", R"("from":"sub")"), "EINVAL: invalid argument"},
      {req("unlink", R"("path":"sub")"), "EISDIR: is a directory"},
      {req("rmdir", R"("path":"hello.txt")"), "ENOTDIR: not a directory"},
      {req("mkdir", R"("path":"sub")"), "EEXIST: file already exists"},
      {req("symlink", R"("target":"hello.txt","path":"l")"), "EPERM: symlinks are not supported on this host"},
      {req("symlink", R"("target":5,"path":"l")"), "EINVAL: invalid argument"},
      {req("readlink", R"("path":"hello.txt")"), "EINVAL: invalid argument"},
      {req("setattr", R"("path":"hello.txt","mtime":"1")"), "EINVAL: invalid argument"},
      {req("setattr", R"("path":"hello.txt","mtime":9e15)"), "EINVAL: invalid argument"},
      {req("setattr", R"("path":"hello.txt","mode":4096)"), "EINVAL: invalid argument"},
      {req("setattr", R"("path":"sub","size":0)"), "EISDIR: is a directory"},
      {req("open", R"("path":"sub")"), "EISDIR: is a directory"},
      {req("open", R"("path":"sub","create":true,"exclusive":true)"), "EEXIST: file already exists"},
      {req("open", R"("path":"hello.txt","create":true,"exclusive":true)"), "EEXIST: file already exists"},
      {req("open", R"("path":"missing")"), "ENOENT: no such file or directory"},
      {req("open", R"("path":"hello.txt","mode":-1)"), "EINVAL: invalid argument"},
      {req("list", R"("path":"hello.txt")"), "ENOTDIR: not a directory"},
      {req("release", R"("fh":0)"), "EBADF: bad file handle"},
      {req("release", R"("fh":-1)"), "EBADF: bad file handle"},
      {req("release", R"("fh":1.5)"), "EBADF: bad file handle"},
      {req("release", R"("fh":9007199254740992)"), "EBADF: bad file handle"},
      {req("release", R"("fh":"1")"), "EBADF: bad file handle"},
      {req("release", R"("fh":9007199254740991)"), "EBADF: bad file handle"},
      {req("read", R"("fh":1,"offset":9007199254740992,"size":1)"), "EINVAL: invalid argument"},
      {req("read", R"("fh":1,"offset":0,"size":16777217)"), "EINVAL: invalid argument"},
      {req("read", R"("fh":1,"offset":0)"), "EINVAL: invalid argument"},
      {req("read", R"("fh":1,"offset":9007199254740991,"size":16777216)"), "EBADF: bad file handle"},
      {req("write", R"("fh":1)"), "EINVAL: invalid argument"},
      {req("write", R"("fh":1,"offset":0)"), "EBADF: bad file handle"},
      {R"({"kind":"fs","op":"watch"})", "EINVAL: invalid argument"},
      {R"({"kind":"fs","op":"watch","mounts":[]})", "EINVAL: invalid argument"},
      {R"({"kind":"fs","op":"watch","mounts":"docs"})", "EINVAL: invalid argument"},
      {R"({"kind":"fs","op":"watch","mounts":["docs",1]})", "EINVAL: invalid argument"},
      {R"({"kind":"fs","op":"watch","mounts":["nope"]})", "ENOENT: no such folder"},
  };
  for (const auto& c : cases) {
    Reply r = Do(c.payload);
    EXPECT_EQ(r.reset, c.reset) << c.payload;
    EXPECT_EQ(r.opened, "") << c.payload;
  }
  // Nothing above changed the folders.
  EXPECT_FALSE(std::filesystem::exists(dir / "x"));
  // hello.txt still holds its 12 bytes.
  EXPECT_EQ(ReadFile(dir / "hello.txt"), "hello, world");
  EXPECT_TRUE(std::filesystem::exists(dir / "sub"));
}

TEST_F(FsServerTest, PathOperations) {
  // A stat without "path" describes the folder root itself.
  Reply root = Do(req("stat"));
  ASSERT_EQ(root.reset, "");
  EXPECT_EQ(parse(root.opened).Find("kind")->GetString(), "directory");

  // lstat gives the size, modification time and inode the etag is built from.
  struct stat st {};
  ASSERT_EQ(::lstat((dir / "hello.txt").c_str(), &st), 0);
  Reply file = Do(req("stat", R"("path":"./hello.txt")"));
  ASSERT_EQ(file.reset, "");
  const std::string etag = "\"12-" + std::to_string(st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec) + "-" +
                           std::to_string(st.st_ino) + "\"";
  auto attr = parse(file.opened);
  // The fields come in a fixed order: kind first, then size.
  EXPECT_EQ(file.opened.substr(0, 24), R"({"kind":"file","size":12)");
  EXPECT_EQ(attr.Find("etag")->GetString(), etag);
  EXPECT_EQ(*attr.Find("ino")->Uint64(), st.st_ino);
  // Permissions as the page knows them: writable or not.
  EXPECT_EQ(*attr.Find("mode")->Int64(), 0666);

  // Each op answers "{}"; "readonly" given as 0 or "" is not truthy, so those two run on the
  // writable folder.
  for (const auto& [payload, body] : std::vector<std::pair<std::string, std::string>>{
           {req("mkdir", R"("path":"new")"), "{}"},
           {req("rename", R"("from":"hello.txt","to":"new/moved.txt")"), "{}"},
           {req("setattr", R"("path":"new/moved.txt","size":5,"mtime":1500.25,"mode":420)"), "{}"},
           {req("mkdir", R"("path":"gone","readonly":0)"), "{}"},
           {req("rmdir", R"("path":"gone","readonly":"")"), "{}"},
       }) {
    Reply r = Do(payload);
    EXPECT_EQ(r.reset, "") << payload;
    EXPECT_EQ(r.opened, body) << payload;
  }
  // setattr with size 5 cut "hello, world" down to "hello".
  EXPECT_EQ(ReadFile(dir / "new/moved.txt"), "hello");
  ASSERT_EQ(::lstat((dir / "new/moved.txt").c_str(), &st), 0);
  // mtime is sent in milliseconds: 1500.25 ms becomes 1 s and 500250000 ns.
  EXPECT_EQ(st.st_mtim.tv_sec, 1);
  EXPECT_EQ(st.st_mtim.tv_nsec, 500250000);
  // Mode 420 (0644) keeps the owner's write bit 0200.
  EXPECT_NE(st.st_mode & 0200, 0u);
  EXPECT_FALSE(std::filesystem::exists(dir / "gone"));

  std::filesystem::create_symlink("new/moved.txt", dir / "link");
  EXPECT_EQ(Do(req("readlink", R"("path":"link")")).opened, R"({"target":"new/moved.txt"})");
  EXPECT_EQ(parse(Do(req("stat", R"("path":"link")")).opened).Find("kind")->GetString(), "symlink");
  // A link at the end is never followed.
  EXPECT_EQ(Do(req("open", R"("path":"link")")).reset, "ELOOP: is a symlink");
  // unlink removes the link itself; the file it named stays.
  EXPECT_EQ(Do(req("unlink", R"("path":"link")")).opened, "{}");
  EXPECT_TRUE(std::filesystem::exists(dir / "new/moved.txt"));

  // A link on the way that leads outside the folder refuses the path.
  std::filesystem::create_symlink(ro.path(), dir / "out");
  EXPECT_EQ(Do(req("stat", R"("path":"out/inner")")).reset, "EACCES: path escapes the folder");

  // statfs reports its four counts as numbers.
  auto fs = parse(Do(req("statfs")).opened);
  for (const char* k : {"bsize", "blocks", "bfree", "bavail"}) EXPECT_TRUE(fs.Find(k) && fs.Find(k)->IsNumber()) << k;

  auto logs = this->logs.All();
  // rename is logged by its "from" path, mkdir by its "path".
  EXPECT_NE(std::find(logs.begin(), logs.end(), "fs rename docs/hello.txt"), logs.end());
  EXPECT_NE(std::find(logs.begin(), logs.end(), "fs mkdir docs/new"), logs.end());
}

TEST_F(FsServerTest, OpenReadWriteRelease) {
  // The first handle of a link's session is number 1.
  int64_t w = OpenFh("docs", "out.bin", R"(,"create":true,"truncate":true)");
  ASSERT_EQ(w, 1);
  EXPECT_EQ(logs.All().back(), "fs open docs/out.bin");
  EXPECT_EQ(Do(req("write", R"("fh":1,"offset":0)"), std::string("abcdef")).reset, "");
  // Writing at offset 10 after 6 bytes leaves a 4-byte hole that reads as zeros, 12 bytes in all.
  EXPECT_EQ(Do(req("write", R"("fh":1,"offset":10)"), std::string("XY")).reset, "");
  EXPECT_EQ(ReadFile(dir / "out.bin"), std::string("abcdef\0\0\0\0XY", 12));

  // A write handle reads its own open file, whatever "ifMatch" says.
  Reply r = Do(req("read", R"("fh":1,"offset":2,"size":100,"ifMatch":"nope")"));
  ASSERT_EQ(r.reset, "");
  auto head = parse(r.opened);
  EXPECT_EQ(r.opened.substr(0, 8), R"({"etag":)");
  EXPECT_EQ(*head.Find("size")->Int64(), 12);
  EXPECT_EQ(*head.Find("offset")->Int64(), 2);
  // From offset 2 of 12 bytes, a size of 100 is cut to the 10 that remain.
  EXPECT_EQ(*head.Find("length")->Int64(), 10);
  EXPECT_EQ(r.body, std::string("cdef\0\0\0\0XY", 10));

  Reply rel = Do(req("release", R"("fh":1)"));
  ASSERT_EQ(rel.reset, "");
  // The release reports the file's attributes before it closed: still 12 bytes.
  EXPECT_EQ(*parse(rel.opened).Find("attr")->Find("size")->Int64(), 12);
  // After its release the number is unknown.
  EXPECT_EQ(Do(req("release", R"("fh":1)")).reset, "EBADF: bad file handle");

  // A read handle opens its path anew on every read.
  int64_t rd = OpenFh("docs", "hello.txt");
  // Numbers are not reused: the released 1 is skipped and this read handle gets 2.
  ASSERT_EQ(rd, 2);
  // This second open (handle 3) is only there to learn the file's current etag.
  Reply opened = Do(req("open", R"("path":"hello.txt")"));
  const std::string etag = parse(opened.opened).Find("attr")->Find("etag")->GetString();
  const std::string withEtag = R"("fh":2,"offset":0,"size":5,"ifMatch":)" + json::Quote(etag);
  EXPECT_EQ(Do(req("read", withEtag)).body, "hello");
  // A read handle cannot write, and handle 2 belongs to docs, so naming it on ro fails too.
  EXPECT_EQ(Do(req("write", R"("fh":2,"offset":0)"), std::string("x")).reset, "EBADF: bad file handle");
  EXPECT_EQ(Do(req("read", R"("fh":2,"offset":0,"size":1)", "ro")).reset, "EBADF: bad file handle");

  WriteFile(dir / "hello.txt", "changed content");
  // The rewritten file no longer matches the etag; an explicit null "ifMatch" is refused the same
  // way, while a read with no "ifMatch" at all returns the new content.
  EXPECT_EQ(Do(req("read", withEtag)).reset, "ESTALE: file changed since it was opened");
  EXPECT_EQ(Do(req("read", R"("fh":2,"offset":0,"size":5,"ifMatch":null)")).reset,
            "ESTALE: file changed since it was opened");
  EXPECT_EQ(Do(req("read", R"("fh":2,"offset":0,"size":7)")).body, "changed");
  // Past the end a read succeeds with length 0 and no bytes.
  Reply past = Do(req("read", R"("fh":2,"offset":100,"size":5)"));
  EXPECT_EQ(past.reset, "");
  EXPECT_EQ(*parse(past.opened).Find("length")->Int64(), 0);
  EXPECT_EQ(past.body, "");

  // Each round replaces hello.txt with a folder, a symlink or nothing, and the read handle's next
  // read fails with the matching code.
  for (const auto& [replace, reset] : std::vector<std::pair<std::function<void()>, std::string>>{
           {[&] { std::filesystem::create_directory(dir / "hello.txt"); }, "EISDIR: is a directory"},
           {[&] { std::filesystem::create_symlink("sub", dir / "hello.txt"); }, "ELOOP: is a symlink"},
           {[] {}, "ENOENT: no such file or directory"},
       }) {
    std::filesystem::remove(dir / "hello.txt");
    replace();
    EXPECT_EQ(Do(req("read", R"("fh":2,"offset":0,"size":1)")).reset, reset);
  }
  // A read handle's release answers "{}".
  EXPECT_EQ(Do(req("release", R"("fh":2)")).opened, "{}");
}

TEST_F(FsServerTest, ReadAndWriteLimits) {
  // Marking the first and last bytes shows the data comes back whole and in place.
  std::string big(kMaxIO, 'z');
  big[0] = 'a';
  big[kMaxIO - 1] = 'b';
  // "write":1 asks for a write handle, here without "truncate".
  ASSERT_EQ(OpenFh("docs", "big", R"(,"create":1,"write":1)"), 1);
  Reply exact = Do(req("write", R"("fh":1,"offset":0)"), big);
  EXPECT_EQ(exact.reset, "");
  // A write of exactly kMaxIO bytes is taken in full.
  EXPECT_EQ(std::filesystem::file_size(dir / "big"), static_cast<uintmax_t>(kMaxIO));

  // A read of 16777216 bytes returns the whole file.
  Reply r = Do(req("read", R"("fh":1,"offset":0,"size":16777216)"));
  EXPECT_EQ(r.reset, "");
  EXPECT_TRUE(r.body == big);

  // One byte over: the chunks before the one that passes the limit stay
  // written, the rest not.
  ASSERT_EQ(OpenFh("docs", "over", R"(,"create":1)"), 2);
  Reply over = Do(req("write", R"("fh":2,"offset":0)"), big + "!");
  // One byte over fails with EINVAL after part of the body was written: the file ends longer than
  // 0 and shorter than kMaxIO + 1 bytes.
  EXPECT_EQ(over.reset, "EINVAL: invalid argument");
  auto written = std::filesystem::file_size(dir / "over");
  EXPECT_LT(written, static_cast<uintmax_t>(kMaxIO) + 1);
  EXPECT_GT(written, 0u);
}

TEST_F(FsServerTest, ATruncatedFileEndsTheReadStale) {
  // Large enough that the read waits for the page's window before it ends.
  WriteFile(dir / "long", std::string(4 << 20, 'q'));
  // 4 << 20 is 4194304 bytes, the size the read below asks for.
  ASSERT_EQ(OpenFh("docs", "long"), 1);
  auto s = pair.page->Open(base::Context::Background(), req("read", R"("fh":1,"offset":0,"size":4194304)"));
  ASSERT_TRUE(s.ok()) << s.error();
  std::vector<uint8_t> buf(1024);
  // After the first chunk the file is cut to 1000 bytes; the rest of the read must end in ESTALE,
  // not in short data.
  ASSERT_GT((*s)->Read(buf).n, 0u);
  std::filesystem::resize_file(dir / "long", 1000);
  Reply rest;
  testutil::ReadAll(**s, rest);
  EXPECT_EQ(rest.reset, "ESTALE: file changed since it was opened");
}

TEST_F(FsServerTest, HandlesAreBoundedPerMountAndLink) {
  // kMaxHandles read handles on docs take numbers 1 to 4096; the next one on docs is refused.
  for (int i = 0; i < kMaxHandles; ++i) ASSERT_EQ(OpenFh("docs", "hello.txt"), i + 1);
  EXPECT_EQ(Do(req("open", R"("path":"hello.txt")")).reset, "EMFILE: too many open files");
  // Another mount is not affected.
  EXPECT_EQ(OpenFh("ro", "inner/r.txt"), kMaxHandles + 1);
  // The limit is per mount, so ro still opened handle 4097. Releasing 7 frees a place on docs; the
  // new handle is 4098, not 7, and docs is back at 4096.
  EXPECT_EQ(Do(req("release", R"("fh":7)")).opened, "{}");
  EXPECT_EQ(OpenFh("docs", "hello.txt"), kMaxHandles + 2);
  EXPECT_EQ(server->OpenHandles(pair.node.get(), "docs"), kMaxHandles);

  // Another link has a session of its own, numbered from 1.
  const link::Link* first = pair.node.get();
  // Link() sets up a new link; its session numbers from 1 and knows nothing of the first link's
  // handle 2. The first link's session closes on its own task after that link is done, so its
  // count is waited for.
  Link();
  EXPECT_EQ(OpenFh("docs", "hello.txt"), 1);
  EXPECT_EQ(Do(req("read", R"("fh":2,"offset":0,"size":1)")).reset, "EBADF: bad file handle");
  // The first link's session ended with it.
  EXPECT_TRUE(
      testkit::WaitUntil([&] { return server->OpenHandles(first, "docs") == 0; }, "the first link's handles to close"));
}

TEST_F(FsServerTest, WriteHandlesAreBoundedPerLinkOverAllMounts) {
  // A fresh server serves docs and a second writable folder, more.
  TempDir more;
  server->Close();
  Serve({testutil::MountOf("docs", dir.path()), testutil::MountOf("more", more.path())});
  const std::string write = R"(,"write":true,"create":true)";
  // 2048 write handles on each folder reach kMaxLinkFiles over the link, while each folder stays
  // far below kMaxHandles.
  for (int i = 0; i < kMaxLinkFiles / 2; ++i) ASSERT_GT(OpenFh("docs", "a", write), 0);
  for (int i = 0; i < kMaxLinkFiles / 2; ++i) ASSERT_GT(OpenFh("more", "b", write), 0);
  // A further write open is then refused on either folder.
  EXPECT_EQ(Do(req("open", R"("path":"a","write":true)")).reset, "EMFILE: too many open files");
  EXPECT_EQ(Do(req("open", R"("path":"b","write":true)", "more")).reset, "EMFILE: too many open files");
  // A read handle holds no file.
  EXPECT_EQ(OpenFh("docs", "a"), kMaxLinkFiles + 1);
  // Releasing write handle 1 gives one file back, so the next write open gets in as 4098.
  EXPECT_EQ(Do(req("release", R"("fh":1)")).reset, "");
  EXPECT_EQ(OpenFh("docs", "a", write), kMaxLinkFiles + 2);
  // Another link has its own.
  Link();
  // A new link starts its own file count.
  EXPECT_EQ(OpenFh("more", "b", write), 1);
}

// However many files a page opens, folders it lists and files it reads at
// once, its link's share bounds them: another link still lists and reads,
// and the rest of the process still opens what it needs.
TEST_F(FsServerTest, TheFoldersOfOneLinkLeaveOtherLinksAndTheProcessDescriptors) {
  // The test needs a descriptor limit above 600.
  testkit::DescriptorLimit limit;
  ASSERT_TRUE(limit.Above(600));

  // No link holds a descriptor when the test starts.
  ASSERT_EQ(link::DescriptorsTaken(), 0u);
  const int64_t reader = OpenFh("docs", "hello.txt");
  int opened = 0;
  // Opens write handles until the link's share runs out, so opened ends as the number of files the
  // share allowed.
  for (;;) {
    Reply r = Do(req("open", R"("path":"w","write":true,"create":true)"));
    if (!r.reset.empty()) {
      EXPECT_EQ(r.reset, "EMFILE: too many open files");
      break;
    }
    ASSERT_LT(++opened, 100000);
  }
  EXPECT_GT(opened, 0);
  // Reading and listing hold a descriptor too and are refused alike;
  // what holds none still works.
  EXPECT_EQ(Do(req("read", R"("fh":)" + std::to_string(reader) + R"(,"offset":0,"size":5)")).reset,
            "EMFILE: too many open files");
  // Listing needs a descriptor too, while stat holds none and still works.
  EXPECT_EQ(Do(req("list")).reset, "EMFILE: too many open files");
  EXPECT_EQ(Do(req("stat", R"("path":"hello.txt")")).reset, "");

  // Another link lists, reads and opens as many files of its own.
  link::testing::LinkPair first = std::move(pair);
  // The first pair was moved aside, so its link stays up while Link() makes another.
  Link();
  EXPECT_EQ(Do(req("list")).reset, "");
  const int64_t otherReader = OpenFh("docs", "hello.txt");
  EXPECT_EQ(Do(req("read", R"("fh":)" + std::to_string(otherReader) + R"(,"offset":0,"size":5)")).body, "hello");
  // The new link's read closes its file by itself, so the taken count falls back to the first
  // link's write files.
  ASSERT_TRUE(testkit::WaitUntil([&] { return link::DescriptorsTaken() == static_cast<size_t>(opened); },
                                 "the read's file to close"));
  int otherOpened = 0;
  while (Do(req("open", R"("path":"v","write":true,"create":true)")).reset.empty()) {
    ASSERT_LT(++otherOpened, 100000);
  }
  // Both links get shares of the same size.
  EXPECT_EQ(otherOpened, opened);
  // The rest of the process still opens what it needs.
  std::vector<int> fds;
  // Fifty plain opens still succeed with both shares used up.
  for (int i = 0; i < 50; ++i) {
    if (int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC); fd >= 0) fds.push_back(fd);
  }
  EXPECT_EQ(fds.size(), 50u);
  for (int fd : fds) ::close(fd);

  // Released files give their link's share back.
  std::swap(first, pair);
  // Back on the first link, handle 2 is its first write file, since reader took 1; its release
  // puts one descriptor back.
  EXPECT_EQ(Do(req("release", R"("fh":2)")).reset, "");
  // With that descriptor back in the share, the once refused read now succeeds.
  EXPECT_EQ(Do(req("read", R"("fh":)" + std::to_string(reader) + R"(,"offset":0,"size":5)")).body, "hello");
}

TEST_F(FsServerTest, ListsInBatches) {
  // An empty folder lists as "{}" with no lines.
  Reply empty = Do(req("list", R"("path":"sub")"));
  EXPECT_EQ(empty.reset, "");
  EXPECT_EQ(empty.opened, "{}");
  EXPECT_EQ(empty.body, "");

  std::filesystem::create_directories(dir / "many");
  // 600 entries, each listed as one JSON line holding the entry's name and attributes.
  for (int i = 0; i < 600; ++i) WriteFile(dir / ("many/f" + std::to_string(i)), std::to_string(i));
  Reply r = Do(req("list", R"("path":"many/")"));
  ASSERT_EQ(r.reset, "");
  std::set<std::string> names;
  size_t start = 0;
  for (size_t nl; (nl = r.body.find('\n', start)) != std::string::npos; start = nl + 1) {
    auto line = parse(r.body.substr(start, nl - start));
    names.insert(line.Find("name")->GetString());
    EXPECT_EQ(line.Find("attr")->Find("kind")->GetString(), "file");
  }
  // The body ends with a newline after its last line.
  EXPECT_EQ(start, r.body.size());
  EXPECT_EQ(names.size(), 600u);
  EXPECT_TRUE(names.contains("f0") && names.contains("f599"));

  // The root with a link and a folder in it.
  std::filesystem::create_symlink("/", dir / "up");
  // The root's listing shows "up" as a symlink, not followed, next to the folder sub.
  Reply root = Do(req("list"));
  EXPECT_NE(root.body.find(R"({"name":"up","attr":{"kind":"symlink")"), std::string::npos) << root.body;
  EXPECT_NE(root.body.find(R"({"name":"sub","attr":{"kind":"directory")"), std::string::npos);
}

TEST_F(FsServerTest, AListedFolderMovedAwayEndsTheList) {
  // Names of control bytes take six bytes each on the wire, so that the
  // first batch fills the page's window and the list waits for the page
  // before it looks at the folder again.
  std::filesystem::create_directories(dir / "wide");
  // Each name is 200 \x01 bytes and a number, so the 300 names differ.
  for (int i = 0; i < 300; ++i) {
    std::string name(200, '\x01');
    name += std::to_string(i);
    WriteFile(dir / ("wide/" + name), "");
  }
  // Moved outside the shared folder, the listed folder ends the list with ESTALE; moved elsewhere
  // inside it, the list ends normally.
  for (const auto& [move, reset] : std::vector<std::pair<std::function<void()>, std::string>>{
           {[&] { std::filesystem::rename(dir / "wide", ro / "wide"); }, "ESTALE: the directory moved during the list"},
           {[&] { std::filesystem::rename(dir / "wide", dir / "sub/wide"); }, ""},
       }) {
    auto s = pair.page->Open(base::Context::Background(), req("list", R"("path":"wide")"));
    ASSERT_TRUE(s.ok()) << s.error();
    std::vector<uint8_t> buf(1024);
    // The first batch arrives before the move.
    ASSERT_GT((*s)->Read(buf).n, 0u);
    move();
    Reply rest;
    testutil::ReadAll(**s, rest);
    EXPECT_EQ(rest.reset, reset);
    // Both moves are undone so the next round finds wide in place.
    if (std::filesystem::exists(ro / "wide")) std::filesystem::rename(ro / "wide", dir / "wide");
    if (std::filesystem::exists(dir / "sub/wide")) std::filesystem::rename(dir / "sub/wide", dir / "wide");
  }
}

TEST_F(FsServerTest, RemovingAMountClosesItsHandles) {
  // Opening with create makes w.txt; docs gets handle 1 and ro handle 2.
  ASSERT_EQ(OpenFh("docs", "w.txt", R"(,"create":true)"), 1);
  ASSERT_EQ(OpenFh("ro", "inner/r.txt"), 2);
  EXPECT_TRUE(server->Remove("docs"));
  EXPECT_FALSE(server->Remove("docs"));
  // Removing docs leaves the link's ro handle in place.
  EXPECT_EQ(server->OpenHandles(pair.node.get(), "ro"), 1);
  EXPECT_EQ(Do(req("stat")).reset, "ENOENT: no such folder");
  // The same name again is another mount: the old handle is gone.
  ASSERT_FALSE(server->Add(testutil::MountOf("docs", dir.path())));
  // Re-added under the same name, docs is a new Mount, so handle 1 that named the old one fails
  // with EBADF; the file it created stays.
  EXPECT_EQ(Do(req("write", R"("fh":1,"offset":0)"), std::string("x")).reset, "EBADF: bad file handle");
  EXPECT_EQ(Do(req("stat", R"("path":"w.txt")")).reset, "");
  EXPECT_EQ(Do(req("read", R"("fh":2,"offset":0,"size":4)", "ro")).body, "read");

  // Refused adds: a taken name, and a root the fence covers.
  EXPECT_EQ(server->Add(testutil::MountOf("docs", ro.path())).Text(), "fs: the mount name is taken");
  EXPECT_EQ(server->Add(testutil::MountOf("mine", own().Config())).Text(), "fs: zelk never shares this folder");
  // Hello follows the order of adding: ro, then the re-added docs.
  ASSERT_EQ(server->Hello().size(), 2u);
  EXPECT_EQ(server->Hello()[0].Name, "ro");
  EXPECT_EQ(server->Hello()[1].Name, "docs");
}

TEST_F(FsServerTest, FencedPathsInsideAFolder) {
  // The program's folder reached through a link inside the shared folder.
  std::filesystem::create_symlink(std::filesystem::path(own().Config()).parent_path(), dir / "home");
  // A link inside the folder that leads to the program's own folders is refused as an escape.
  EXPECT_EQ(Do(req("stat", R"("path":"home/zelk")")).reset, "EACCES: path escapes the folder");
  TempDir t;
  // A shared folder that holds the fence's folder.
  server->Close();
  // Served directly, a folder above the fenced one refuses the fenced path and everything under
  // it.
  Serve({testutil::MountOf("up", std::filesystem::path(own().Config()).parent_path().string())});
  EXPECT_EQ(Do(req("stat", R"("path":"zelk")", "up")).reset, "EACCES: zelk never shares this path");
  EXPECT_EQ(Do(req("stat", R"("path":"zelk/x")", "up")).reset, "EACCES: zelk never shares this path");
}

// Two shared folders, one inside the other: through the outer one the page
// moves a folder on the inner one's way and puts a link to the program's own
// folders in its place. The inner folder stays the folder that was shared;
// what its path names now is never served.
TEST_F(FsServerTest, ANestedFolderIsHeldNotReopenedByName) {
  TempDir outer;
  // inner lies inside outer, and each is shared as its own mount.
  std::filesystem::create_directories(outer / "b/zelk");
  WriteFile(outer / "b/zelk/note", "shared");
  WriteFile(own().Config() + "/nested-secret", "private");
  // cfg in outer links to the folder that holds the program's own folder.
  std::filesystem::create_symlink(std::filesystem::path(own().Config()).parent_path(), outer / "cfg");
  server->Close();
  Serve({testutil::MountOf("outer", outer.path()), testutil::MountOf("inner", outer / "b/zelk")});
  ASSERT_EQ(Do(req("stat", R"("path":"note")", "inner")).reset, "");

  // Through outer the page puts cfg where b was, so inner's old path now leads into the program's
  // folder.
  ASSERT_EQ(Do(req("rename", R"("from":"b","to":"b_old")", "outer")).reset, "");
  ASSERT_EQ(Do(req("rename", R"("from":"cfg","to":"b")", "outer")).reset, "");
  Reply stat = Do(req("stat", R"("path":"nested-secret")", "inner"));
  // inner is held by its opened root, so stat and open refuse and the list shows nothing of what
  // the path now names.
  EXPECT_EQ(stat.reset, "ESTALE: the shared folder was moved or replaced");
  Reply open = Do(req("open", R"("path":"nested-secret")", "inner"));
  EXPECT_EQ(open.reset, "ESTALE: the shared folder was moved or replaced");
  // Should the open pass, the read still must not return the private text.
  if (open.reset.empty()) {
    Reply read = Do(req("read", R"("fh":1,"offset":0,"size":64)", "inner"));
    EXPECT_NE(read.body, "private");
  }
  EXPECT_EQ(Do(req("list", "", "inner")).body.find("nested-secret"), std::string::npos);

  // Moved back, the folder is served again.
  ASSERT_EQ(Do(req("rename", R"("from":"b","to":"cfg")", "outer")).reset, "");
  // Undoing both renames brings inner's held folder back on its path, and it is served again.
  ASSERT_EQ(Do(req("rename", R"("from":"b_old","to":"b")", "outer")).reset, "");
  EXPECT_EQ(Do(req("stat", R"("path":"note")", "inner")).reset, "");
}

TEST_F(FsServerTest, PushesFollowTheMountSet) {
  // pushes records each push's OPEN payload in arrival order.
  auto pushes = std::make_shared<tcp::testutil::Lines>();
  // While held, the page keeps the push it got open, so that the server
  // pushes nothing more meanwhile.
  auto held = std::make_shared<std::atomic<bool>>(false);
  auto release = std::make_shared<std::stop_source>();
  // Links a new page with the given capabilities and a "mounts" handler, then attaches it for
  // pushes.
  auto linkWith = [&](std::vector<std::string> caps) {
    link::Options page;
    page.Hello.Caps = std::move(caps);
    page.Handlers["mounts"] = [pushes, held, release](base::Context ctx,
                                                      std::shared_ptr<link::Stream> s) -> loop::Task<void> {
      bool hold = held->load();  // before the push is seen, which lets the test go on
      pushes->Func()(s->OpenPayload());
      (void)s->Accept();
      // A held push stays open until release fires or the stream's context ends.
      if (hold) {
        std::vector<std::stop_token> ends{release->get_token(), ctx.StopToken()};
        (void)co_await loop::WaitAny(std::move(ends));
      }
      (void)s->CloseWrite();
    };
    Link(std::move(page));
    server->Attach(pair.node);
  };
  // Waits until n pushes have arrived and returns how many there are.
  auto waitFor = [&](size_t n) {
    EXPECT_TRUE(testkit::WaitUntil([&] { return pushes->All().size() >= n; }, std::to_string(n) + " pushes"));
    return pushes->All().size();
  };

  // A page without "mounts" never gets a push.
  linkWith({});
  // Without "mounts" in its caps the page gets nothing for this Add.
  ASSERT_FALSE(server->Add(testutil::MountOf("extra", ro.path())));
  EXPECT_TRUE(testkit::HoldsFor([&] { return pushes->All().empty(); }, 500ms, "no push"));
  EXPECT_FALSE(server->Live());

  // The set changed after the hello was filled in: one push at once.
  link::Hello hello;
  // FillHello records three mounts (docs, ro, extra); removing extra afterwards leaves the set
  // different from the hello, so the next page gets one push at once, without extra.
  server->FillHello(hello);
  ASSERT_EQ(hello.Mounts.size(), 3u);
  EXPECT_TRUE(server->Remove("extra"));
  linkWith({"mounts"});
  ASSERT_EQ(waitFor(1), 1u);
  EXPECT_TRUE(pushes->All()[0].starts_with(R"({"kind":"mounts","mounts":[{"name":"docs","readonly":false,)"));
  EXPECT_EQ(pushes->All()[0].find("extra"), std::string::npos);
  EXPECT_TRUE(server->Live());
  // A burst of changes while a push is under way costs at most one push
  // beyond it.
  held->store(true);
  // With the first push held open, twenty adds follow; at least one more push arrives and, once
  // released, the last one must name m19, with at most three pushes in all.
  for (int i = 0; i < 20; ++i) {
    ASSERT_FALSE(server->Add(testutil::MountOf("m" + std::to_string(i), ro.path())));
  }
  ASSERT_GE(waitFor(2), 2u);
  held->store(false);
  release->request_stop();
  ASSERT_TRUE(testkit::WaitUntil([&] { return pushes->All().back().find(R"("name":"m19")") != std::string::npos; },
                                 "the burst's last change pushed"));
  EXPECT_TRUE(testkit::HoldsFor([&] { return pushes->All().size() <= 3u; }, 500ms, "at most three pushes"));
  size_t before = pushes->All().size();
  // A later change is pushed again, now without m19.
  EXPECT_TRUE(server->Remove("m19"));
  EXPECT_GE(waitFor(before + 1), 3u);
  EXPECT_EQ(pushes->All().back().find(R"("name":"m19")"), std::string::npos);
}

TEST_F(FsServerTest, AClosedServerRefusesHandles) {
  ASSERT_EQ(OpenFh("docs", "hello.txt"), 1);
  server->Close();
  // After Close each request that needs a session fails with EBADF, the watch too, while stat,
  // which needs none, still works.
  EXPECT_EQ(Do(req("open", R"("path":"hello.txt")")).reset, "EBADF: bad file handle");
  EXPECT_EQ(Do(req("read", R"("fh":1,"offset":0,"size":1)")).reset, "EBADF: bad file handle");
  EXPECT_EQ(Do(R"({"kind":"fs","op":"watch","mounts":["docs"]})").reset, "EBADF: bad file handle");
  EXPECT_EQ(Do(req("stat")).reset, "");
}

}  // namespace
}  // namespace zelk::caps::fs
