// `zelk attach --mount` as a real process: the page sees the shared folder
// as the flags describe it.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "link/reset_error.h"
#include "testpeer/process.h"
#include "zelk_paths.h"

namespace zelk::cmd {
namespace {

using namespace std::chrono_literals;

// The program's test build, which takes the test knobs.
const std::string kZelk = std::string(ZELK_BINARY_DIR) + "/src/cmd/zelk/zelk_testing";

// Returns the reset's reason, or a marker with the error text, so a mismatch shows what actually
// came back.
std::string reasonOf(const base::Error& err) {
  const auto* r = base::As<link::ResetError>(err);
  return r ? r->Reason() : "<not a reset: " + err.Text() + ">";
}

// Shares a temporary folder as "papers", read-only, plus a path that does not exist. The missing
// one is only reported, and the run links anyway.
TEST(AttachFsTest, ShareAFolderReadOnly) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "zelk-attach-fs-XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  // Canonicalized so that the stderr message checked at the end names the same path that zelk
  // prints.
  const std::string dir = std::filesystem::canonical(tmpl).string();
  std::ofstream(dir + "/note.txt") << "shared words";

  // Stdio signaling lets the test's PagePeer stand in for the page, with no browser involved.
  auto proc = testpeer::ZelkProcess::Start(kZelk, {"attach", "--signal", "stdio", "--no-kernel", "--mount",
                                                   dir + ":papers:ro", "--mount", dir + "/missing"});
  ASSERT_TRUE(proc.ok()) << proc.error();
  link::Options opts;
  opts.Hello.Name = "wendle";
  auto page = testpeer::PagePeer::New(opts, (*proc)->Sender());
  ASSERT_TRUE(page.ok());
  (*proc)->Attach(page->get());
  // The process stops handing messages to the page before the page goes.
  struct Unsink {
    testpeer::ZelkProcess* p;
    ~Unsink() { p->SetSink(nullptr); }
  } unsink{proc->get()};
  auto l = (*page)->WaitLinked(30s);
  ASSERT_TRUE(l.ok()) << l.error() << "\nstderr:\n" << (*proc)->Stderr();

  auto hello = (*l)->PeerHello();
  ASSERT_TRUE(hello);
  EXPECT_TRUE(hello->HasCap("fs"));
  // Only one mount is offered because the missing folder was skipped.
  ASSERT_EQ(hello->Mounts.size(), 1u);
  EXPECT_EQ(hello->Mounts[0].Name, "papers");
  EXPECT_TRUE(hello->Mounts[0].Readonly);

  base::Context bg;
  auto open = (*l)->Open(bg, R"({"kind":"fs","op":"open","mount":"papers","path":"note.txt"})");
  ASSERT_TRUE(open.ok()) << open.error();
  // The handle is 1, and the size 12 is the length of "shared words".
  EXPECT_TRUE((*open)->OpenedPayload().starts_with(R"({"fh":1,"attr":{"kind":"file","size":12,)"));
  // Reading from offset 7 into a 5-byte buffer yields "words".
  auto read = (*l)->Open(bg, R"({"kind":"fs","op":"read","mount":"papers","fh":1,"offset":7,"size":100})");
  ASSERT_TRUE(read.ok()) << read.error();
  std::string got(5, '\0');
  auto r = (*read)->Read(std::span<uint8_t>(reinterpret_cast<uint8_t*>(got.data()), got.size()));
  EXPECT_EQ(got.substr(0, r.n), "words");

  // Each change is refused with EROFS: mkdir, open for writing and unlink. Afterwards the file
  // still exists and no new folder was made.
  for (const char* change : {R"({"kind":"fs","op":"mkdir","mount":"papers","path":"new"})",
                             R"({"kind":"fs","op":"open","mount":"papers","path":"note.txt","write":true})",
                             R"({"kind":"fs","op":"unlink","mount":"papers","path":"note.txt"})"}) {
    auto refused = (*l)->Open(bg, change);
    ASSERT_FALSE(refused.ok()) << change;
    EXPECT_EQ(reasonOf(refused.error()), "EROFS: read-only folder") << change;
  }
  EXPECT_TRUE(std::filesystem::exists(dir + "/note.txt"));
  EXPECT_FALSE(std::filesystem::exists(dir + "/new"));

  (*proc)->CloseInput();
  auto code = (*proc)->Wait(20s);
  ASSERT_TRUE(code.ok()) << code.error();
  EXPECT_EQ(*code, 0);
  EXPECT_NE((*proc)->Stderr().find("zelk: --mount " + dir + "/missing: not an existing folder, skipping\n"),
            std::string::npos)
      << (*proc)->Stderr();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace zelk::cmd
