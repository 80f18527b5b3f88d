#include "loop/slow_reads.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>

#include "loop/loop.h"
#include "testkit/wait.h"

namespace zelk::loop {
namespace {

using namespace std::chrono_literals;

// Reads as the test steers them: keys that start with "/hung" do not answer
// until let go (at the latest when the test ends, before the reads join
// their threads); the others answer their length at once.
struct Keys {
  std::mutex mu;
  std::map<std::string, int> reads;
  std::promise<void> letGo;
  std::shared_future<void> gate = letGo.get_future().share();
  bool released = false;

  ~Keys() { release(); }
  void release() {
    std::lock_guard lock(mu);
    if (!released) letGo.set_value();
    released = true;
  }
  std::function<int(const std::string&)> fn() {
    return [this](const std::string& key) {
      {
        std::lock_guard lock(mu);
        ++reads[key];
      }
      if (key.starts_with("/hung")) gate.wait();  // deaf to everything, as a read stuck in the kernel is
      return static_cast<int>(key.size());
    };
  }
  int readsOf(const std::string& key) {
    std::lock_guard lock(mu);
    return reads[key];
  }
};

constexpr Account kOwn = Account::Uid(1000);
constexpr Account kOther = Account::Uid(5000);

std::vector<ReadRequest<>> Of(Account account, std::vector<std::string> keys) {
  std::vector<ReadRequest<>> out;
  for (std::string& k : keys) out.push_back({std::move(k), account});
  return out;
}

std::vector<ReadOutcome> Outcomes(const std::vector<ReadAnswer<int>>& got) {
  std::vector<ReadOutcome> out;
  for (const auto& a : got) out.push_back(a.outcome);
  return out;
}

// The test's reads: the keys are let go before the reads join their
// threads, however the test ends.
struct Lane {
  Lane(Keys& k, SlowReads::Bounds bounds, std::shared_ptr<Clock> clock = nullptr)
      : keys(k), reads(bounds, std::move(clock), "test-reads") {}
  ~Lane() { keys.release(); }
  Keys& keys;
  SlowReads reads;
};

// Threads of this process named `name`.
int ThreadsNamed(const std::string& name) {
  int n = 0;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    if (std::getline(comm, line) && line == name) ++n;
  }
  return n;
}

SlowReads::Bounds Small(int workers, std::size_t queue) {
  return SlowReads::Bounds{.workers = workers, .queue = queue, .perAccount = 8, .others = 32, .own = kOwn};
}

// A key that never answers costs one read: later callers give up on it
// without asking again, and read it afresh once the stuck read has returned.
TEST(SlowReadsTest, AStuckKeyIsReadOnceAndNeverQueuedAgain) {
  Keys keys;
  Lane lane(keys, Small(2, 4));
  ReadKind<int> kind(keys.fn(), 200ms, 4);

  auto first = lane.reads.Run(base::Context::Background(), kind, Of(kOther, {"/a", "/hung", "/bb"}));
  EXPECT_EQ(Outcomes(first), (std::vector{ReadOutcome::kAnswered, ReadOutcome::kOut, ReadOutcome::kAnswered}));
  EXPECT_EQ(first[0].value, 2);
  EXPECT_EQ(first[2].value, 3);
  for (int i = 0; i < 3; ++i) {
    auto again = lane.reads.Run(base::Context::Background(), kind, Of(kOther, {"/hung", "/a"}));
    EXPECT_EQ(Outcomes(again), (std::vector{ReadOutcome::kStillOut, ReadOutcome::kAnswered}));
  }
  // Another kind of read on the stuck key is not begun either.
  ReadKind<int> other(keys.fn(), 200ms);
  EXPECT_EQ(lane.reads.Run(base::Context::Background(), other, Of(kOther, {"/hung"}))[0].outcome,
            ReadOutcome::kStillOut);
  EXPECT_EQ(keys.readsOf("/hung"), 1);
  EXPECT_EQ(keys.readsOf("/a"), 4);
  EXPECT_EQ(lane.reads.InFlight(), 1u);
  EXPECT_TRUE(lane.reads.InFlight(kind, "/hung"));
  EXPECT_FALSE(lane.reads.InFlight(other, "/hung"));

  keys.release();
  ASSERT_TRUE(testkit::WaitUntil([&] { return lane.reads.InFlight() == 0; }, "the stuck read to return"));
  auto after = lane.reads.Run(base::Context::Background(), kind, Of(kOther, {"/hung"}));
  EXPECT_EQ(after[0].value, 5);
  EXPECT_EQ(keys.readsOf("/hung"), 2);
}

// Many quick reads in turn on one worker: one that hangs costs its own
// answer; the keys after it go on in another call and answer in time.
TEST(SlowReadsTest, InTurnAStuckKeyCostsOnlyItsOwnAnswer) {
  Keys keys;
  Lane lane(keys, Small(4, 8));
  ReadKind<int> kind(keys.fn(), 100ms);
  auto got = lane.reads.Run(base::Context::Background(), kind, Of(kOther, {"/a", "/hung", "/bb", "/ccc"}));
  EXPECT_EQ(Outcomes(got),
            (std::vector{ReadOutcome::kAnswered, ReadOutcome::kOut, ReadOutcome::kAnswered, ReadOutcome::kAnswered}));
  EXPECT_EQ(got[0].value, 2);
  EXPECT_FALSE(got[1].value.has_value());
  EXPECT_EQ(got[2].value, 3);
  EXPECT_EQ(got[3].value, 4);
  keys.release();
}

// A caller that shares a key with another caller's reads in turn has its
// answer once that key is back, not when the call's next, stuck key is.
TEST(SlowReadsTest, ASharedKeyAnswersItsOtherCallerAsSoonAsItIsBack) {
  Keys keys;
  std::promise<void> letA;
  std::shared_future<void> aGate = letA.get_future().share();
  // Whatever fails, the reads are let go before the callers are waited for.
  struct LetGo {
    Keys& keys;
    std::promise<void>& a;
    ~LetGo() {
      try {
        a.set_value();
      } catch (const std::future_error&) {
      }
      keys.release();
    }
  };
  Lane lane(keys, Small(2, 4));
  auto inner = keys.fn();
  ReadKind<int> kind(
      [&](const std::string& key) {
        if (key == "/a") aGate.wait();
        return inner(key);
      },
      1h);
  std::future<std::vector<ReadAnswer<int>>> first, second;
  LetGo letGo{keys, letA};
  first = std::async(std::launch::async, [&] {
    return lane.reads.Run(base::Context::Background(), kind, Of(kOther, {"/a", "/hung"}));
  });
  ASSERT_TRUE(testkit::WaitUntil([&] { return lane.reads.InFlight() == 2; }, "the first call to take up /a"));
  second = std::async(std::launch::async, [&] {
    return lane.reads.Run(base::Context::Background(), kind, Of(kOther, {"/a", "/z"}));
  });
  // Its own quick key read tells that the second caller has joined /a.
  ASSERT_TRUE(testkit::WaitUntil([&] { return keys.readsOf("/z") == 1; }, "the second caller to join"));
  letA.set_value();
  ASSERT_TRUE(testkit::WaitUntil([&] { return keys.readsOf("/hung") == 1; }, "the first call to reach /hung"));
  bool answered = second.wait_for(testkit::kWait) == std::future_status::ready;
  keys.release();
  ASSERT_TRUE(answered) << "the second caller waited for the stuck key it never asked for";
  auto got = second.get();
  EXPECT_EQ(got[0].value, 2);
  EXPECT_EQ(got[1].value, 2);
  EXPECT_EQ(keys.readsOf("/a"), 1);
  EXPECT_EQ(first.get()[0].value, 2);
}

// More keys that never answer than the lane has workers, each another
// account's: each stuck read's worker is written off at its limit, so a
// readable key after them is still read, and each stuck key is read once.
TEST(SlowReadsTest, ManyStuckReadsNeverCostTheAnswerAfterThem) {
  Keys keys;
  Lane lane(keys, Small(4, 16));
  ReadKind<int> kind(keys.fn(), 200ms, 4);
  std::vector<ReadRequest<>> requests;
  for (int i = 0; i < 24; ++i) requests.push_back({"/hung" + std::to_string(i), Account::Uid(6000 + i)});
  requests.push_back({"/good", kOther});
  auto got = lane.reads.Run(base::Context::Background(), kind, requests);
  ASSERT_EQ(got.size(), requests.size());
  for (int i = 0; i < 24; ++i) EXPECT_EQ(got[i].outcome, ReadOutcome::kOut) << i;
  EXPECT_EQ(got.back().value, 5);
  for (int i = 0; i < 24; ++i) EXPECT_EQ(keys.readsOf(requests[i].in), 1) << i;
  EXPECT_LE(lane.reads.Threads(), 4 + 24);
  keys.release();
}

// A stuck read that keeps nobody waiting is left alone; once a call waits
// for a worker, the stuck read's thread is written off (after a quarter of
// a second, however long its own callers wait for it) and a new worker
// takes the call; the written-off thread ends when its read returns.
TEST(SlowReadsTest, AStuckReadGivesUpItsWorkerOnlyWhileACallWaits) {
  Keys keys;
  Lane lane(keys, Small(1, 4));
  ReadKind<int> patient(keys.fn(), 1h);
  ReadKind<int> quick(keys.fn(), 500ms);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto stuck =
      std::async(std::launch::async, [&, ctx = ctx] { return lane.reads.Run(ctx, patient, Of(kOther, {"/hung"})); });
  ASSERT_TRUE(testkit::WaitUntil([&] { return keys.readsOf("/hung") == 1; }, "the read to hang"));
  EXPECT_TRUE(
      testkit::HoldsFor([&] { return lane.reads.Threads() == 1; }, 300ms, "nothing waits: nothing written off"));
  auto got = lane.reads.Run(base::Context::Background(), quick, Of(kOwn, {"/quick"}));
  EXPECT_EQ(got[0].value, 6);
  EXPECT_EQ(lane.reads.Threads(), 2);
  cancel.Cancel();
  EXPECT_EQ(stuck.get()[0].outcome, ReadOutcome::kOut);
  keys.release();
  EXPECT_TRUE(testkit::WaitUntil([&] { return lane.reads.Threads() == 1; }, "the written-off thread to end"));
}

// Once an account's reads hold its bound of threads, its further reads are
// not begun: they answer at once, take no worker and are not read, while
// every other account's reads are answered.
TEST(SlowReadsTest, OneAccountsStuckReadsHoldOnlyItsBound) {
  Keys keys;
  Lane lane(keys, SlowReads::Bounds{.workers = 2, .queue = 16, .perAccount = 3, .others = 8, .own = kOwn});
  ReadKind<int> kind(keys.fn(), 100ms);
  std::vector<std::string> hung;
  for (int i = 0; i < 10; ++i) hung.push_back("/hung" + std::to_string(i));
  auto got = lane.reads.Run(base::Context::Background(), kind, Of(kOther, hung));
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(got[i].outcome, i < 3 ? ReadOutcome::kOut : ReadOutcome::kNotBegun) << i;
    EXPECT_EQ(keys.readsOf(hung[i]), i < 3 ? 1 : 0) << i;
  }
  EXPECT_EQ(lane.reads.Held(kOther), 3);
  ASSERT_EQ(lane.reads.Refusing().full, std::vector{kOther});
  EXPECT_FALSE(lane.reads.Refusing().others);

  // Its next read answers at once; the own account's and a third one's are
  // read, in turn beside it.
  const Account third = Account::Uid(5001);
  std::vector<ReadRequest<>> mixed = {{"/x", kOther}, {"/own", kOwn}, {"/third", third}, {"/hung-more", kOther}};
  auto next = lane.reads.Run(base::Context::Background(), kind, mixed);
  EXPECT_EQ(Outcomes(next), (std::vector{ReadOutcome::kNotBegun, ReadOutcome::kAnswered, ReadOutcome::kAnswered,
                                         ReadOutcome::kNotBegun}));
  EXPECT_EQ(keys.readsOf("/x"), 0);
  EXPECT_LE(lane.reads.Threads(), 2 + 3) << "the workers and the account's stuck reads";

  keys.release();
  ASSERT_TRUE(testkit::WaitUntil([&] { return lane.reads.Held(kOther) == 0; }, "the stuck reads to return"));
  EXPECT_EQ(lane.reads.Run(base::Context::Background(), kind, Of(kOther, {"/x"}))[0].value, 2);
  EXPECT_TRUE(testkit::WaitUntil([&] { return lane.reads.Threads() == 2; }, "the written-off threads to end"));
}

// Other accounts, however many, hold at most the others' ceiling together;
// past it every other account's reads fail closed at once, while the own
// account's, root's and the typed folders' reads are still served, each
// within a bound of its own, and the lane never runs more threads than its
// ceiling.
TEST(SlowReadsTest, TheOthersCeilingLeavesTheReservedAccountsServed) {
  Keys keys;
  Lane lane(keys, SlowReads::Bounds{.workers = 2, .queue = 16, .perAccount = 2, .others = 4, .own = kOwn});
  ReadKind<int> kind(keys.fn(), 50ms);
  std::vector<ReadRequest<>> others;
  for (int i = 0; i < 6; ++i) others.push_back({"/hung-other" + std::to_string(i), Account::Uid(7000 + i)});
  auto got = lane.reads.Run(base::Context::Background(), kind, others);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(got[i].outcome, i < 4 ? ReadOutcome::kOut : ReadOutcome::kNotBegun) << i;
  EXPECT_TRUE(lane.reads.Refusing().others);
  EXPECT_EQ(lane.reads.Run(base::Context::Background(), kind, Of(Account::Uid(7100), {"/new"}))[0].outcome,
            ReadOutcome::kNotBegun);
  EXPECT_EQ(keys.readsOf("/new"), 0);

  for (Account reserved : {kOwn, Account::Uid(0), Account::Typed()}) {
    // Each fills its own bound with stuck reads, and its quick reads are
    // answered until it does.
    std::string tag = std::to_string(reserved.uid().value_or(99999));
    auto mine = lane.reads.Run(base::Context::Background(), kind,
                               Of(reserved, {"/q" + tag, "/hung-a" + tag, "/hung-b" + tag, "/hung-c" + tag}));
    EXPECT_EQ(Outcomes(mine),
              (std::vector{ReadOutcome::kAnswered, ReadOutcome::kOut, ReadOutcome::kOut, ReadOutcome::kNotBegun}))
        << tag;
  }
  EXPECT_EQ(lane.reads.Ceiling(), 2 + 4 + 3 * 2) << "the workers, the others' four and two for each reserved";
  EXPECT_LE(lane.reads.Threads(), lane.reads.Ceiling());
  keys.release();
}

// A loop task's read: answered, out at its limit on the lane's clock, and a
// kind whose input holds more than its key answers kStillOut while its key
// is out, without a second read.
TEST(SlowReadsTest, ALoopTasksRead) {
  Keys keys;
  auto clock = std::make_shared<ManualClock>();
  Lane lane(keys, Small(2, 4), clock);
  struct In {
    std::string dir;
    std::string tail;
  };
  auto inner = keys.fn();
  ReadKind<int, In> kind([&](const In& in) { return inner(in.dir) + static_cast<int>(in.tail.size()); },
                         [](const In& in) { return in.dir; }, 3s);
  auto read = [&](std::string dir, std::string tail) {
    return std::async(std::launch::async, [&, dir, tail] {
      return BlockOn(lane.reads.Read(kind, In{dir, tail}, Account::Typed()));
    });
  };
  auto ok = read("/ok", "xy");
  ASSERT_EQ(ok.wait_for(testkit::kWait), std::future_status::ready);
  auto answered = ok.get();
  EXPECT_EQ(answered.outcome, ReadOutcome::kAnswered);
  EXPECT_EQ(answered.value, 5);

  auto hung = read("/hung", "");
  ASSERT_TRUE(testkit::WaitUntil([&] { return keys.readsOf("/hung") == 1 && clock->Waiting() >= 1; },
                                 "the read to hang and its task to wait"));
  auto again = read("/hung", "other");
  ASSERT_EQ(again.wait_for(testkit::kWait), std::future_status::ready);
  EXPECT_EQ(again.get().outcome, ReadOutcome::kStillOut);
  EXPECT_EQ(hung.wait_for(0s), std::future_status::timeout);
  clock->Advance(3s);
  ASSERT_EQ(hung.wait_for(testkit::kWait), std::future_status::ready);
  EXPECT_EQ(hung.get().outcome, ReadOutcome::kOut);
  EXPECT_EQ(keys.readsOf("/hung"), 1);
  keys.release();
}

// A full queue refuses at once: the reads are not begun and nothing is
// remembered of them.
TEST(SlowReadsTest, AFullQueueAnswersAtOnce) {
  Keys keys;
  Lane lane(keys, Small(1, 1));
  ReadKind<int> kind(keys.fn(), 1h, 4);
  auto first = std::async(std::launch::async,
                          [&] { return lane.reads.Run(base::Context::Background(), kind, Of(kOther, {"/hung1"})); });
  ASSERT_TRUE(testkit::WaitUntil([&] { return keys.readsOf("/hung1") == 1; }, "the worker to be stuck"));
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 50ms);
  auto got = lane.reads.Run(ctx, kind, Of(kOther, {"/hung2", "/hung3"}));
  EXPECT_EQ(Outcomes(got), (std::vector{ReadOutcome::kNoRoom, ReadOutcome::kNoRoom}));
  EXPECT_EQ(lane.reads.InFlight(), 2u) << "the stuck read and the queued one";
  keys.release();
  ASSERT_TRUE(testkit::WaitUntil([&] { return lane.reads.InFlight() == 0; }, "the reads to return"));
  EXPECT_EQ(keys.readsOf("/hung3"), 0);
  EXPECT_EQ(first.get()[0].value, 6);
}

// A caller that ends stops waiting; the read stays in flight for the next.
TEST(SlowReadsTest, ACallerThatEndsStopsWaiting) {
  Keys keys;
  Lane lane(keys, Small(1, 1));
  ReadKind<int> kind(keys.fn(), 1h);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto got =
      std::async(std::launch::async, [&, ctx = ctx] { return lane.reads.Run(ctx, kind, Of(kOther, {"/hung"})); });
  ASSERT_TRUE(testkit::WaitUntil([&] { return keys.readsOf("/hung") == 1; }, "the read to begin"));
  cancel.Cancel();
  bool ended = got.wait_for(testkit::kWait) == std::future_status::ready;
  keys.release();
  ASSERT_TRUE(ended) << "the caller waited past its end";
  EXPECT_EQ(got.get()[0].outcome, ReadOutcome::kOut);
}

// Stopped with the program, the lane joins every thread but the one inside
// a read that may never return, and begins no read after: the key behind
// the stuck one in its call is not read, even once the stuck one returns.
TEST(SlowReadsTest, StopJoinsAllButTheStuckAndBeginsNoReadAfter) {
  Keys keys;
  Lane lane(keys, Small(3, 4));
  ReadKind<int> kind(keys.fn(), 1h);  // one call, in turn: nothing is handed off meanwhile
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto got = std::async(std::launch::async, [&, ctx = ctx] {
    return lane.reads.Run(ctx, kind, Of(kOther, {"/hung", "/after"}));
  });
  ASSERT_TRUE(testkit::WaitUntil([&] { return keys.readsOf("/hung") == 1; }, "the read of /hung to begin"));
  EXPECT_EQ(ThreadsNamed("test-reads"), 3);

  lane.reads.Stop();
  EXPECT_EQ(ThreadsNamed("test-reads"), 1) << "only the worker inside the stuck read is left";
  cancel.Cancel();
  EXPECT_EQ(Outcomes(got.get()), (std::vector{ReadOutcome::kOut, ReadOutcome::kNoRoom}));
  keys.release();
  ASSERT_TRUE(testkit::WaitUntil([] { return ThreadsNamed("test-reads") == 0; }, "the stuck read's thread to end"));
  EXPECT_EQ(keys.readsOf("/after"), 0);
}

}  // namespace
}  // namespace zelk::loop
