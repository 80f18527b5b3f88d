// The folder server on a served node, driven by a page-role peer over the
// real WebRTC stack on loopback: the hello's mounts, a request, and the
// pushes of a changed mount set.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <thread>

#include "caps/fs/mount.h"
#include "caps/fs/server.h"
#include "caps/fs/testutil_test.h"
#include "loop/loop.h"
#include "node/node.h"
#include "testkit/wait.h"
#include "testpeer/page_peer.h"

namespace zelk::caps::fs {
namespace {

using namespace std::chrono_literals;
using testutil::TempDir;

TEST(FsNodeTest, AnnouncesServesAndPushesMounts) {
  (void)testutil::Own();
  TempDir docs, more;
  testutil::WriteFile(docs / "a.txt", "abc");

  tcp::testutil::Lines logs;
  node::Node n(node::Config{.Name = "fs test node", .Logf = logs.Func()});
  // With no mounts, Register returns no server and adds no "fs" capability.
  EXPECT_EQ(Register(n, {}), nullptr);
  EXPECT_EQ(std::ranges::count(n.Caps(), "fs"), 0);
  // The spec gives the folder, its name for the page and the read-only flag. The hello below shows
  // all three.
  auto loaded = LoadAll({docs.path() + ":docs:ro"}, nullptr);
  ASSERT_EQ(loaded.Mounts.size(), 1u);
  auto server = Register(n, loaded.Mounts);
  ASSERT_TRUE(server);
  EXPECT_EQ(std::ranges::count(n.Caps(), "fs"), 1);

  // The page takes mount updates: it answers each push and ends its side.
  std::mutex pushMu;
  std::vector<std::string> pushes;
  // The counter is held by a shared pointer, so the handler's copy stays valid for as long as the
  // link keeps the handler.
  auto pushed = std::make_shared<std::atomic<int>>(0);
  link::Options pageOpts;
  pageOpts.Hello.Caps = {"mounts"};
  pageOpts.Handlers["mounts"] = [&, pushed](base::Context, std::shared_ptr<link::Stream> s) -> loop::Task<void> {
    {
      std::lock_guard lock(pushMu);
      pushes.push_back(s->OpenPayload());
    }
    (void)s->Accept();
    (void)s->CloseWrite();
    pushed->fetch_add(1);
    co_return;
  };

  std::unique_ptr<testpeer::PagePeer> page;
  std::mutex pageMu;
  // Signals for the page can arrive before the page exists. Delivery therefore runs under pageMu
  // and is dropped while page is still empty.
  testpeer::MemoryConn conn([&](const signal::Message& m) {
    std::lock_guard lock(pageMu);
    if (page) (void)page->Deliver(m);
  });
  {
    auto p = testpeer::PagePeer::New(std::move(pageOpts), [&](const signal::Message& m) { conn.Push(m); });
    ASSERT_TRUE(p.ok()) << p.error();
    std::lock_guard lock(pageMu);
    page = std::move(*p);
  }
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::jthread serving([&, ctx = ctx] { (void)loop::BlockOn(n.Serve(ctx, conn)); });

  // Offer returns an error value, so false means the offer went out.
  ASSERT_FALSE(page->Offer("fs-nonce"));
  auto l = page->WaitLinked(20s);
  ASSERT_TRUE(l.ok()) << l.error();
  auto hello = (*l)->PeerHello();
  ASSERT_TRUE(hello);
  EXPECT_TRUE(hello->HasCap("fs"));
  ASSERT_EQ(hello->Mounts.size(), 1u);
  EXPECT_EQ(hello->Mounts[0].Name, "docs");
  EXPECT_TRUE(hello->Mounts[0].Readonly);
  EXPECT_EQ(hello->Mounts[0].Capabilities.MaxIO, kMaxIO);
  EXPECT_EQ(hello->Mounts[0].Capabilities.Normalization, "none");

  auto s = (*l)->Open(base::Context::Background(), R"({"kind":"fs","op":"stat","mount":"docs","path":"a.txt"})");
  ASSERT_TRUE(s.ok()) << s.error();
  EXPECT_TRUE((*s)->OpenedPayload().starts_with(R"({"kind":"file","size":3,)")) << (*s)->OpenedPayload();
  // A mkdir on the read-only mount is refused when the stream opens, and the test reads the reason
  // the page sees.
  auto refused = (*l)->Open(base::Context::Background(), R"({"kind":"fs","op":"mkdir","mount":"docs","path":"n"})");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(testutil::reasonOf(refused.error()), "EROFS: read-only folder");

  auto waitPushes = [&](int want) {
    EXPECT_TRUE(testkit::WaitUntil([&] { return pushed->load() >= want; }, std::to_string(want) + " pushes"));
    return pushed->load();
  };
  // Add is made only once the server is live on the link, so the change turns into a push that the
  // page receives.
  EXPECT_TRUE(testkit::WaitUntil([&] { return server->Live(); }, "the server to follow the link"));
  ASSERT_FALSE(server->Add(testutil::MountOf("more", more.path())));
  ASSERT_EQ(waitPushes(1), 1);
  EXPECT_TRUE(server->Remove("docs"));
  ASSERT_EQ(waitPushes(2), 2);
  {
    std::lock_guard lock(pushMu);
    // The first push lists both mounts, the new one with its own capabilities. The second push,
    // sent after docs is removed, starts with more.
    EXPECT_EQ(pushes[0],
              R"({"kind":"mounts","mounts":[{"name":"docs","readonly":true,"capabilities":{"maxIo":16777216,)"
              R"("symlinks":false,"chmod":false,"caseInsensitive":false,"normalization":"none","ranges":true}},)"
              R"({"name":"more","readonly":false,"capabilities":{"maxIo":16777216,"symlinks":false,"chmod":false,)"
              R"("caseInsensitive":false,"normalization":"","ranges":false}}]})");
    EXPECT_TRUE(pushes[1].starts_with(R"({"kind":"mounts","mounts":[{"name":"more",)")) << pushes[1];
  }

  // Teardown runs in order: the serving thread is cancelled and joined before the server closes,
  // and the page is dropped under pageMu so that no late signal reaches a destroyed peer.
  cancel.Cancel();
  serving.join();
  server->Close();
  std::lock_guard lock(pageMu);
  page.reset();
}

}  // namespace
}  // namespace zelk::caps::fs
