#include "browser/slow_reads.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>
#include <mutex>

#include "testkit/wait.h"

namespace zelk::browser {
namespace {

using namespace std::chrono_literals;

// Port files as the test steers them: "/hung..." folders do not answer
// until let go (at the latest when the test ends, before the lane joins its
// workers); the others answer a port at once.
struct Files {
  Files(int workers, size_t queue, loop::Overrun overrun = {}) : lane(workers, queue, "test-files", overrun) {}
  ~Files() { release(); }

  std::mutex mu;
  std::map<std::string, int> reads;
  std::promise<void> letGo;
  std::shared_future<void> gate = letGo.get_future().share();
  bool released = false;
  loop::Pool lane;

  void release() {
    std::lock_guard lock(mu);
    if (!released) letGo.set_value();
    released = true;
  }

  SlowReads::ReadFunc func() {
    return [this](const std::string& folder) -> base::Result<ActivePort> {
      {
        std::lock_guard lock(mu);
        ++reads[folder];
      }
      if (folder.starts_with("/hung")) gate.wait();  // deaf to everything, as a stuck read in the kernel is
      return ActivePort{static_cast<int>(9000 + folder.size()), "/devtools/browser/x"};
    };
  }
  int readsOf(const std::string& folder) {
    std::lock_guard lock(mu);
    return reads[folder];
  }
};

// A folder that never answers costs one read, held in its own lane: later
// callers give up on it without queueing another, and read it afresh once
// the stuck read has returned.
TEST(SlowReads, AStuckReadIsWaitedForOnceAndNeverQueuedAgain) {
  Files files(2, 4);
  SlowReads reader(files.lane, files.func(), 200ms);

  auto first = reader.ReadAll(base::Context::Background(), {"/a", "/hung", "/bb"});
  ASSERT_EQ(first.size(), 3u);
  ASSERT_TRUE(first[0].ok());
  EXPECT_EQ(first[0]->port, 9002);
  ASSERT_FALSE(first[1].ok());
  EXPECT_TRUE(base::Is(first[1].error(), ErrPortFileHung)) << first[1].error();
  ASSERT_TRUE(first[2].ok());
  EXPECT_EQ(first[2]->port, 9003);

  for (int i = 0; i < 3; ++i) {
    auto again = reader.ReadAll(base::Context::Background(), {"/hung", "/a"});
    ASSERT_FALSE(again[0].ok());
    EXPECT_TRUE(base::Is(again[0].error(), ErrPortFileHung));
    EXPECT_TRUE(again[1].ok());
  }
  EXPECT_EQ(files.readsOf("/hung"), 1);
  EXPECT_EQ(files.readsOf("/a"), 4);
  EXPECT_EQ(reader.InFlight(), 1u);

  files.release();
  ASSERT_TRUE(testkit::WaitUntil([&] { return reader.InFlight() == 0; }, "the stuck read to return"));
  auto after = reader.ReadAll(base::Context::Background(), {"/hung"});
  ASSERT_TRUE(after[0].ok()) << after[0].error();
  EXPECT_EQ(files.readsOf("/hung"), 2);
}

// Stuck reads fill the lane at most; past it a folder is given up on at
// once, and nothing more is remembered.
TEST(SlowReads, AFullLaneGivesUpWithoutQueueing) {
  Files files(1, 1);
  SlowReads reader(files.lane, files.func(), 100ms);
  auto first = reader.ReadAll(base::Context::Background(), {"/hung1"});
  EXPECT_TRUE(base::Is(first[0].error(), ErrPortFileHung));
  ASSERT_TRUE(testkit::WaitUntil([&] { return files.readsOf("/hung1") == 1; }, "the worker to be stuck"));
  auto got = reader.ReadAll(base::Context::Background(), {"/hung2", "/hung3"});
  EXPECT_TRUE(base::Is(got[0].error(), ErrPortFileHung));
  EXPECT_TRUE(base::Is(got[1].error(), ErrPortFileHung));
  EXPECT_EQ(reader.InFlight(), 2u);  // the stuck read and the queued one
  files.release();
  ASSERT_TRUE(testkit::WaitUntil([&] { return reader.InFlight() == 0; }, "the reads to return"));
  EXPECT_EQ(files.readsOf("/hung3"), 0);
}

// Other calls on a folder share the same limits and memory: a folder whose
// real path cannot be looked up is given up on like a port file.
TEST(SlowReads, AnyCallOnAFolderIsBounded) {
  Files files(2, 4);
  SlowReads reader(files.lane, files.func(), 100ms);
  std::function<int(const std::string&)> look = [&](const std::string& folder) {
    if (folder.starts_with("/hung")) files.gate.wait();
    return static_cast<int>(folder.size());
  };
  auto got = reader.RunAll<int>(base::Context::Background(), "look", {"/a", "/hung"}, look);
  EXPECT_EQ(got, (std::vector<std::optional<int>>{2, std::nullopt}));
  // Another kind of call on the same folder is its own.
  EXPECT_TRUE(reader.ReadAll(base::Context::Background(), {"/a"})[0].ok());
  EXPECT_EQ(reader.InFlight(), 1u);
}

// Many quick calls made in turn on one worker: one that hangs costs its
// own answer; the keys after it go on in another call and answer in time.
// The stuck key is not asked again while it is out, by any kind of call.
TEST(SlowReads, InTurnAStuckKeyCostsOnlyItsOwnAnswer) {
  Files files(4, 8);
  SlowReads reads(files.lane, files.func(), std::chrono::hours(1));
  std::function<int(const std::string&)> look = [&](const std::string& key) {
    {
      std::lock_guard lock(files.mu);
      ++files.reads[key];
    }
    if (key.starts_with("/hung")) files.gate.wait();
    return static_cast<int>(key.size());
  };
  auto got = reads.RunInTurn<int>(base::Context::Background(), "look", {"/a", "/hung", "/bb", "/ccc"}, look, 100ms);
  ASSERT_EQ(got.size(), 4u);
  const ReadOutcome want[] = {ReadOutcome::kAnswered, ReadOutcome::kOut, ReadOutcome::kAnswered,
                              ReadOutcome::kAnswered};
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].outcome, want[i]) << i;
  EXPECT_EQ(got[0].value, 2);
  EXPECT_FALSE(got[1].value.has_value());
  EXPECT_EQ(got[2].value, 3);
  EXPECT_EQ(got[3].value, 4);

  auto again = reads.RunInTurn<int>(base::Context::Background(), "look", {"/hung", "/a"}, look, 100ms);
  EXPECT_EQ(again[0].outcome, ReadOutcome::kOut);
  EXPECT_EQ(again[1].value, 2);
  // Another kind of call on the stuck key is given up on at once too.
  EXPECT_TRUE(base::Is(reads.ReadAll(base::Context::Background(), {"/hung"})[0].error(), ErrPortFileHung));
  EXPECT_EQ(files.readsOf("/hung"), 1);
  EXPECT_EQ(reads.InFlight(), 1u);

  files.release();
  ASSERT_TRUE(testkit::WaitUntil([&] { return reads.InFlight() == 0; }, "the stuck call to return"));
  auto after = reads.RunInTurn<int>(base::Context::Background(), "look", {"/hung"}, look, 100ms);
  EXPECT_EQ(after[0].value, 5);
}

// A caller that shares a key with another caller's call in turn has its
// answer once that key is back, not when the call's next, stuck key is.
TEST(SlowReads, ASharedKeyAnswersItsOtherCallerAsSoonAsItIsBack) {
  Files files(2, 4);
  SlowReads reads(files.lane, files.func(), std::chrono::hours(1));
  std::promise<void> letA;
  std::shared_future<void> aGate = letA.get_future().share();
  std::function<int(const std::string&)> look = [&](const std::string& key) {
    {
      std::lock_guard lock(files.mu);
      ++files.reads[key];
    }
    if (key == "/a") aGate.wait();
    if (key.starts_with("/hung")) files.gate.wait();
    return static_cast<int>(key.size());
  };
  std::future<std::vector<ReadAnswer<int>>> first, second;
  // Whatever fails, the reads are let go before the callers are waited for.
  struct LetGo {
    Files& files;
    std::promise<void>& a;
    ~LetGo() {
      try {
        a.set_value();
      } catch (const std::future_error&) {
      }
      files.release();
    }
  } letGo{files, letA};
  first = std::async(std::launch::async, [&] {
    return reads.RunInTurn<int>(base::Context::Background(), "look", {"/a", "/hung"}, look, 1h);
  });
  ASSERT_TRUE(testkit::WaitUntil([&] { return files.readsOf("/a") == 1; }, "the first call to read /a"));
  // Its own quick key read tells that the second caller has taken up /a.
  second = std::async(std::launch::async, [&] {
    return reads.RunInTurn<int>(base::Context::Background(), "look", {"/a", "/z"}, look, 1h);
  });
  ASSERT_TRUE(testkit::WaitUntil([&] { return files.readsOf("/z") == 1; }, "the second caller to join"));
  letA.set_value();
  ASSERT_TRUE(testkit::WaitUntil([&] { return files.readsOf("/hung") == 1; }, "the first call to reach /hung"));
  bool answered = second.wait_for(testkit::kWait) == std::future_status::ready;
  files.release();
  ASSERT_TRUE(answered) << "the second caller waited for the stuck key it never asked for";
  auto got = second.get();
  EXPECT_EQ(got[0].value, 2);
  EXPECT_EQ(got[1].value, 2);
  EXPECT_EQ(files.readsOf("/a"), 1);
  EXPECT_EQ(first.get()[0].value, 2);
}

// More folders that never answer than the lane has room to queue: a
// readable folder after them is still read, and each stuck folder is read
// once.
TEST(SlowReads, ManyStuckKeysNeverCostTheAnswerAfterThem) {
  Files files(4, 16, loop::Overrun{.after = 50ms, .spares = 32});
  SlowReads reads(files.lane, files.func(), 400ms);
  std::vector<std::string> folders;
  for (int i = 0; i < 24; ++i) folders.push_back("/hung" + std::to_string(i));
  folders.push_back("/good");
  auto got = reads.ReadAll(base::Context::Background(), folders);
  ASSERT_EQ(got.size(), folders.size());
  for (int i = 0; i < 24; ++i) EXPECT_TRUE(base::Is(got[i].error(), ErrPortFileHung)) << i;
  ASSERT_TRUE(got.back().ok()) << got.back().error();
  EXPECT_EQ(got.back()->port, 9005);
  for (int i = 0; i < 24; ++i) EXPECT_EQ(files.readsOf(folders[i]), 1) << i;
}

// Calls no worker takes in time (every one is stuck) are told apart from
// calls that began and did not return.
TEST(SlowReads, InTurnCallsNoWorkerTookAreNotBegun) {
  Files files(1, 4);
  SlowReads reads(files.lane, files.func(), 100ms);
  EXPECT_TRUE(base::Is(reads.ReadAll(base::Context::Background(), {"/hung"})[0].error(), ErrPortFileHung));
  std::function<int(const std::string&)> size = [](const std::string& key) { return static_cast<int>(key.size()); };
  auto got = reads.RunInTurn<int>(base::Context::Background(), "size", {"/a", "/bb"}, size, 100ms);
  EXPECT_EQ(got[0].outcome, ReadOutcome::kNotBegun);
  EXPECT_EQ(got[1].outcome, ReadOutcome::kNotBegun);
  files.release();
  ASSERT_TRUE(testkit::WaitUntil([&] { return reads.InFlight() == 0; }, "the calls to return"));
}

// A caller that ends stops waiting; the read stays in flight for the next.
TEST(SlowReads, ACallerThatEndsStopsWaiting) {
  Files files(1, 1);
  SlowReads reader(files.lane, files.func(), std::chrono::hours(1));
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto got = std::async(std::launch::async, [&, ctx = ctx] { return reader.ReadAll(ctx, {"/hung"}); });
  ASSERT_TRUE(testkit::WaitUntil([&] { return files.readsOf("/hung") == 1; }, "the read to begin"));
  cancel.Cancel();
  bool ended = got.wait_for(testkit::kWait) == std::future_status::ready;
  files.release();
  ASSERT_TRUE(ended) << "the caller waited past its end";
  EXPECT_TRUE(base::Is(got.get()[0].error(), ErrPortFileHung));
}

}  // namespace
}  // namespace zelk::browser
