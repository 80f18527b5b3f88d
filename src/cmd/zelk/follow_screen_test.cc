/*
 * Tests the native screen's start in the order its steps fail: a journal that cannot open stops
 * before the provider starter runs, a provider that cannot start fails after the journal opened,
 * and this platform's start refuses in every case. A fake provider process shows a failing journal
 * upkeep closing the client. The proof output test checks that the proof lines come in sequence
 * and all land before the closed event.
 */
#include "cmd/zelk/follow_screen.h"

#include <gtest/gtest.h>

#include <sstream>

#include "caps/screen/fake_provider_test.h"
#include "flow/output.h"
#include "loop/loop.h"
#include "testkit/temp_dir.h"
#include "testkit/wait.h"

namespace zelk::cmd {
namespace {

namespace screen = caps::screen;
using namespace std::chrono_literals;

TEST(NativeScreenTest, JournalThenProviderFailures) {
  node::Node n(node::Config{});
  int started = 0;
  ProviderStarter start = [&](node::Node&, screen::Audit) -> base::Result<std::shared_ptr<screen::Client>> {
    started++;
    return screen::ErrAccess;
  };
  // The starter counts its calls, so `started` staying 0 shows that the journal's failure comes
  // first.
  auto noJournal = StartNativeScreenUsing(
      n, [] { return base::Result<std::shared_ptr<screen::Journal>>(screen::ErrAccess); }, start, 300s);
  EXPECT_EQ(noJournal.error().Text(), "native screen audit unavailable");
  EXPECT_EQ(started, 0);

  testkit::TempDir dir("native-screen");
  JournalOpener open = [&] { return screen::Journal::Open({.Dir = dir / "own", .Companion = dir / "provider"}); };
  // The journal opens in the temp dir this time, so only the starter fails, and it runs exactly
  // once.
  auto noProvider = StartNativeScreenUsing(n, open, start, 300s);
  EXPECT_EQ(noProvider.error().Text(), "native screen peer is untrusted or unavailable");
  EXPECT_EQ(started, 1);

  // This platform refuses before any journal is opened.
  auto here = StartNativeScreen(n, nullptr);
  EXPECT_EQ(here.error().Text(), "native screen peer is untrusted or unavailable");
}

TEST(NativeScreenTest, FailedUpkeepClosesTheProvider) {
  screen::Provider p("echo");
  // A positive pid means the fake provider's process is running.
  ASSERT_GT(p.pid, 0);
  node::Node n(node::Config{});
  testkit::TempDir dir("native-screen");
  JournalOpener open = [&] { return screen::Journal::Open({.Dir = dir / "own", .Companion = dir / "provider"}); };
  ProviderStarter start = [&](node::Node& node, screen::Audit audit) {
    return loop::BlockOn(screen::StartWith(base::Context::Background(), node, audit, p.hooks(), nullptr));
  };
  // A 10 ms upkeep period makes the failing clean-up below happen within the test's wait.
  auto native = StartNativeScreenUsing(n, open, start, 10ms);
  ASSERT_TRUE(native.ok()) << native.error().Text();
  EXPECT_TRUE((*native)->Status().providerAuthenticated);
  EXPECT_FALSE((*native)->Status().granted);
  // A folder in the journal's folder fails the next clean-up.
  std::filesystem::create_directory(dir / "own/sub");
  EXPECT_TRUE(
      testkit::WaitUntil([&] { return (*native)->client->Stopped(); }, testkit::kWait, "the provider to be closed"));
  EXPECT_EQ((*native)->client->Broker()->Snapshot().Reason, "");
  // Once the client is closed, it no longer reports itself as authenticated.
  EXPECT_FALSE((*native)->Status().providerAuthenticated);
  (*native)->Close();
}

TEST(NativeScreenTest, ProofLinesEndBeforeClosed) {
  std::ostringstream os;
  {
    auto out = flow::Output::OfStream(os);
    flow::JsonLines json(out, true);
    auto proof = std::make_shared<screen::ProofObserver>();
    auto stop = StartScreenProofOutput(json, proof);
    auto begin = proof->Begin();
    begin("safety", screen::ProofChecks{true, true, true}, true);
    // stop waits for the output task, so both proof lines are written before the closed event
    // below.
    stop();
    json.Emit(flow::Event{.Kind = "closed"});
    // After closed, the JSON output accepts no more lines.
    EXPECT_FALSE(json.EmitLine("{}")) << "nothing after closed";
    out->Finish();
  }
  std::vector<std::string> lines;
  std::istringstream in(os.str());
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // Exactly three lines: the accepted check, the completion, and closed.
  ASSERT_EQ(lines.size(), 3u) << os.str();
  EXPECT_NE(lines[0].find(R"("seq":1,"stage":"check","lane":"safety","outcome":"accepted")"), std::string::npos);
  EXPECT_NE(lines[1].find(R"("seq":2,"stage":"complete")"), std::string::npos);
  EXPECT_NE(lines[2].find(R"("event":"closed")"), std::string::npos);
}

}  // namespace
}  // namespace zelk::cmd
