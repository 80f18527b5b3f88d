#include "browser/port_files.h"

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
  Files(int workers, size_t queue) : lane(workers, queue, "test-files") {}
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

  PortFileReader::ReadFunc func() {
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
TEST(PortFileReader, AStuckReadIsWaitedForOnceAndNeverQueuedAgain) {
  Files files(2, 4);
  PortFileReader reader(files.lane, files.func(), 200ms);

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
TEST(PortFileReader, AFullLaneGivesUpWithoutQueueing) {
  Files files(1, 1);
  PortFileReader reader(files.lane, files.func(), 100ms);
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
TEST(PortFileReader, AnyCallOnAFolderIsBounded) {
  Files files(2, 4);
  PortFileReader reader(files.lane, files.func(), 100ms);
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

// A caller that ends stops waiting; the read stays in flight for the next.
TEST(PortFileReader, ACallerThatEndsStopsWaiting) {
  Files files(1, 1);
  PortFileReader reader(files.lane, files.func(), std::chrono::hours(1));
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
