// The relay's half of the debugger gate over a fake relay: a scripted
// browser that answers frame-tree reads at once, a page stream with a credit
// window, and a clock that moves only when the test moves it.
#include "caps/cdp/debugger_relay.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "caps/cdp/debugger_test_util.h"
#include "loop/loop.h"
#include "testkit/wait.h"

namespace zelk::caps::cdp {
namespace {

using namespace std::chrono_literals;
using testing::DebuggerWorld;
using testing::Methods;

// What the fake relay saw and how it behaves; every field under `mu`.
struct Shared {
  // Starts at 1 MiB (1 << 20 = 1048576 bytes), four times kMaxDebuggerPublication, so a
  // publication always fits unless a test sets `credit` to 0 to force the verifier into its credit
  // wait.
  std::mutex mu;
  std::vector<std::string> browser;             // commands written to the browser
  std::vector<std::vector<std::uint8_t>> page;  // writes to the page stream
  std::size_t credit = 1 << 20;
  bool browserFails = false;
  bool pageBusy = false;
  bool refuseReserve = false;
  int creditWaits = 0;
  int outstanding = 0;  // publication reservations not given back
  std::string killed;
  bool browserDone = false;
  // With trees {a, a, a, b}, reads 0, 1 and 2 get a, and read 3 and every later read get b. An
  // empty list means no frame-tree read is ever answered.
  std::vector<Message> trees;  // successive frame-tree answers; the last repeats
  int reads = 0;
  // An atomic outside `mu`, because `tryLockPage` swaps it after letting go of `mu`;
  // `exchange(true)` both tests and takes the lock in one step.
  std::atomic<bool> pageHeld{false};  // the page-write lock
};

// Records every command, then answers a Page.getFrameTree at once by feeding the reply to the
// guard before the write completes, so the verifier finds its answer waiting; the deadline is
// ignored.
loop::Task<bool> FakeWrite(std::shared_ptr<Shared> sh, std::shared_ptr<Guard> g, std::string m, loop::TimePoint) {
  json::Value v = testing::Parsed(m);
  const json::Value* method = v.Find("method");
  std::string answer;
  bool fails;
  {
    std::lock_guard l(sh->mu);
    sh->browser.push_back(m);
    fails = sh->browserFails;
    // A failing socket answers nothing, but the command is still recorded in `browser`.
    if (!fails && method != nullptr && method->GetString() == "Page.getFrameTree" && !sh->trees.empty()) {
      // Clamps the index to the last tree, so with three trees the fourth and every later read
      // repeat the third.
      const Message& t = sh->trees[std::min<std::size_t>(sh->reads, sh->trees.size() - 1)];
      ++sh->reads;
      // Echoes the request's id and sessionId so the guard matches the reply to its read;
      // `t.error` set gives an error reply in place of a result.
      answer = R"({"id":)" + v.Find("id")->NumberText() + R"(,"sessionId":")" + v.Find("sessionId")->GetString() +
               R"(",)" + (t.error.empty() ? R"("result":)" + t.result : R"("error":)" + t.error) + "}";
    }
  }
  if (fails) co_return false;
  // Fed to the guard only after `mu` is released, so the guard's handling never runs under the
  // fake's lock; the verdict is dropped because the verifier finds the answer through the guard.
  if (!answer.empty()) (void)g->FromBrowser(answer);
  co_return true;
}

// Counts every call in `creditWaits`, which tests use to tell that the verifier has reached its
// credit wait, then polls the credit once per fake millisecond.
loop::Task<bool> FakeWaitWritable(std::shared_ptr<Shared> sh, std::shared_ptr<loop::Clock> clock, std::size_t n,
                                  loop::TimePoint deadline, std::stop_token stop) {
  {
    std::lock_guard l(sh->mu);
    ++sh->creditWaits;
  }
  for (;;) {
    {
      std::lock_guard l(sh->mu);
      if (sh->credit >= n) co_return true;
    }
    loop::TimePoint now = clock->Now();
    // Credit is checked before stop and deadline, so credit that arrives exactly at the deadline
    // still gives true.
    if (stop.stop_requested() || now >= deadline) co_return false;
    (void)co_await clock->SleepUntil(std::min(now + 1ms, deadline), stop);
  }
}

// The frames of one page write.
std::vector<std::string> Unframe(const std::vector<std::uint8_t>& b) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i + 4 <= b.size()) {
    // Four bytes big-endian: 00 00 01 02 gives n = 256 + 2 = 258.
    std::size_t n = (std::size_t{b[i]} << 24) | (std::size_t{b[i + 1]} << 16) | (std::size_t{b[i + 2]} << 8) | b[i + 3];
    // A length that runs past the buffer fails the test; the std::min below still keeps the copy
    // inside the buffer.
    EXPECT_LE(i + 4 + n, b.size());
    out.emplace_back(b.begin() + static_cast<long>(i + 4),
                     b.begin() + static_cast<long>(std::min(b.size(), i + 4 + n)));
    i += 4 + n;
  }
  // Leftover bytes shorter than a 4-byte length header stop the loop early and fail here.
  EXPECT_EQ(i, b.size());
  return out;
}

class DebuggerRelayTest : public ::testing::Test {
 protected:
  // The callbacks capture copies of the shared pointers and never `this`. PublicationSizeLimit
  // replaces `sh_` and `w_` and runs SetUp again, so the new relay's callbacks see the fresh
  // state.
  void SetUp() override {
    auto sh = sh_;
    auto g = w_.guard;
    std::shared_ptr<loop::Clock> clock = clock_;
    DebuggerRelaySettings s;
    s.guard = g;
    s.writeBrowser = [sh, g](std::string m, loop::TimePoint d) { return FakeWrite(sh, g, std::move(m), d); };
    s.tryLockPage = [sh] {
      bool busy;
      {
        std::lock_guard b(sh->mu);
        busy = sh->pageBusy;
      }
      // Busy, or already held by someone else, gives an empty lock, as the settings require, and
      // the caller must never wait for it.
      if (busy || sh->pageHeld.exchange(true)) return PageWriteLock();
      return PageWriteLock([sh] { sh->pageHeld = false; });
    };
    s.tryWrite = [sh](std::span<const std::uint8_t> bytes) -> base::Result<bool> {
      std::lock_guard l(sh->mu);
      // All or nothing: a write larger than the remaining credit writes no byte and gives false,
      // like the real stream within its window.
      if (bytes.size() > sh->credit) return false;
      sh->credit -= bytes.size();
      sh->page.emplace_back(bytes.begin(), bytes.end());
      return true;
    };
    s.waitWritable = [sh, clock](std::size_t n, loop::TimePoint d, std::stop_token stop) {
      return FakeWaitWritable(sh, clock, n, d, std::move(stop));
    };
    // Each granted reservation raises `outstanding`, and the Reservation's callback lowers it, so
    // `outstanding == 0` at a test's end means every publication reservation was given back.
    s.reserve = [sh](std::size_t) -> std::optional<Reservation> {
      std::lock_guard l(sh->mu);
      if (sh->refuseReserve) return std::nullopt;
      ++sh->outstanding;
      return Reservation{[sh] {
        std::lock_guard l(sh->mu);
        --sh->outstanding;
      }};
    };
    s.kill = [sh](std::string_view reason) {
      std::lock_guard l(sh->mu);
      // Only the first reason is kept, matching the "first reason wins" rule of `kill`.
      if (sh->killed.empty()) sh->killed = std::string(reason);
    };
    s.browserDone = [sh] {
      std::lock_guard l(sh->mu);
      return sh->browserDone;
    };
    s.setBrowserDone = [sh] {
      std::lock_guard l(sh->mu);
      sh->browserDone = true;
    };
    // Stopping `pageEnd_` ends the page stream for the relay; see NothingAfterThePageStreamEnded.
    s.pageDone = pageEnd_.get_token();
    relay_ = DebuggerRelay::New(std::move(s));
  }

  // A pause on S1 over scripts "5" and "12", held and waiting for its
  // verifier; `pad` grows the paused event.
  std::shared_ptr<DebuggerPause> Hold(const std::string& pad = "") {
    w_.Enable("S1");
    w_.Script("S1", "5");
    w_.Script("S1", "12");
    std::string extra = pad.empty() ? "" : R"(,"pad":")" + pad + R"(")";
    // The pause names both held scripts, so one verifier read is due; `extra` adds a "pad" param
    // that only makes the event longer.
    BrowserVerdict v = w_.guard->FromBrowser(DebuggerWorld::PausedEvent("S1", {"5", "12"}, "other", extra));
    EXPECT_EQ(v.debuggerReads.size(), 1u);
    // Gives null rather than indexing an empty vector when the guard did not hold the pause.
    return v.debuggerReads.empty() ? nullptr : v.debuggerReads[0];
  }

  void Trees(std::vector<Message> trees) {
    std::lock_guard l(sh_->mu);
    sh_->trees = std::move(trees);
  }

  // Runs a task on the loop while time moves `step` at a time, until it
  // ends; `each` runs between steps.
  void Pump(loop::Task<void> task, std::chrono::milliseconds step = 1ms, std::function<void()> each = nullptr) {
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> f = done->get_future();
    // The completion callback fulfils the promise whatever error the task ended with; the tests
    // then check only its effects.
    loop::Spawn(std::move(task), [done](base::Error) { done->set_value(); });
    // Polls in real time every 100 µs and moves the fake clock one step after each poll. 200000
    // steps of 1 ms are 200 s of fake time, far beyond any deadline here, before the task counts
    // as hung.
    for (int i = 0; f.wait_for(100us) != std::future_status::ready; ++i) {
      ASSERT_LT(i, 200000) << "the task never ended";
      // `each` runs before the clock moves, so a test can change the fake (credit, trees, the
      // lock) between two steps of the verifier.
      if (each) each();
      clock_->Advance(step);
    }
  }

  std::vector<std::string> BrowserMethods() {
    std::lock_guard l(sh_->mu);
    return Methods(sh_->browser);
  }
  std::vector<std::vector<std::uint8_t>> PageWrites() {
    std::lock_guard l(sh_->mu);
    return sh_->page;
  }
  bool Published(const std::shared_ptr<DebuggerPause>& p) {
    // `published` is guard state and is read under the guard's lock.
    GuardLock lock(w_.guard->Mutex());
    return p->published;
  }

  // Declared before `w_` so that it exists when `w_` is built with it; members initialize in
  // declaration order.
  std::shared_ptr<loop::ManualClock> clock_ = std::make_shared<loop::ManualClock>();
  DebuggerWorld w_{clock_};
  std::shared_ptr<Shared> sh_ = std::make_shared<Shared>();
  std::stop_source pageEnd_;
  std::shared_ptr<DebuggerRelay> relay_;
};

TEST_F(DebuggerRelayTest, PublishesScriptsByIdThenThePauseInOneWrite) {
  std::shared_ptr<DebuggerPause> p = Hold();
  Trees({DebuggerWorld::Tree()});
  loop::BlockOn(relay_->Verify(p));
  std::vector<std::vector<std::uint8_t>> writes = PageWrites();
  ASSERT_EQ(writes.size(), 1u);
  std::vector<std::string> frames = Unframe(writes[0]);
  ASSERT_EQ(frames.size(), 3u);
  // "12" comes before "5" because the ids order as strings, and '1' sorts before '5'.
  EXPECT_NE(frames[0].find(R"("scriptId":"12")"), std::string::npos);
  EXPECT_NE(frames[1].find(R"("scriptId":"5")"), std::string::npos);
  EXPECT_NE(frames[2].find("Debugger.paused"), std::string::npos);
  // Only the tree read reached the browser: a published pause is not resumed by the verifier.
  EXPECT_EQ(BrowserMethods(), std::vector<std::string>{"Page.getFrameTree"});
  EXPECT_TRUE(Published(p));
  std::lock_guard l(sh_->mu);
  // After a good publication no reservation stays outstanding and the relay is not killed.
  EXPECT_EQ(sh_->outstanding, 0);
  EXPECT_EQ(sh_->killed, "");
}

TEST_F(DebuggerRelayTest, WaitsForAnIframeToCommit) {
  std::shared_ptr<DebuggerPause> p = Hold();
  Message blank = DebuggerWorld::Tree(DebuggerWorld::Child("F1", "about:blank", ""));
  // Three reads see an iframe still at about:blank with no origin, which counts as unsettled; the
  // fourth sees it committed.
  Trees({blank, blank, blank, DebuggerWorld::Tree(DebuggerWorld::Child("F1", "https://a.test/", "https://a.test"))});
  // Pump is needed because the waits between reads run on the fake clock.
  Pump(relay_->Verify(p));
  EXPECT_EQ(PageWrites().size(), 1u);
  EXPECT_TRUE(Published(p));
  std::lock_guard l(sh_->mu);
  // Four reads mean the verifier read again until the tree settled and then published.
  EXPECT_EQ(sh_->reads, 4);
}

TEST_F(DebuggerRelayTest, AnIframeThatNeverCommitsIsResumedAtTheDeadline) {
  std::shared_ptr<DebuggerPause> p = Hold();
  Trees({DebuggerWorld::Tree(DebuggerWorld::Child("F1", "about:blank", ""))});
  // The tree never settles, so the verifier keeps reading until the pause's deadline and then
  // resumes it unpublished.
  Pump(relay_->Verify(p), 5ms);
  EXPECT_TRUE(PageWrites().empty());
  std::vector<std::string> sent = BrowserMethods();
  // More than two commands: several tree reads came before the final resume.
  ASSERT_GT(sent.size(), 2u);
  EXPECT_EQ(sent.back(), "Debugger.resume");
  EXPECT_GE(clock_->Now(), [&] {
    GuardLock lock(w_.guard->Mutex());
    return p->deadline;
  }());
}

TEST_F(DebuggerRelayTest, ALostReadResumesUnseen) {
  std::shared_ptr<DebuggerPause> p = Hold();
  Trees({});  // the browser never answers
  // No answer ever comes, so the single read runs out its wait; the pause is resumed after exactly
  // one read, without a retry.
  Pump(relay_->Verify(p), 10ms);
  EXPECT_TRUE(PageWrites().empty());
  EXPECT_EQ(BrowserMethods(), (std::vector<std::string>{"Page.getFrameTree", "Debugger.resume"}));
}

TEST_F(DebuggerRelayTest, PublicationSizeLimit) {
  // The held events as published, framed, without padding.
  std::size_t base;
  {
    // A separate world measures the framed size of the publication with an empty pad, so the pad
    // length can be chosen to hit an exact total.
    DebuggerWorld probe;
    probe.Enable("S1");
    probe.Script("S1", "5");
    probe.Script("S1", "12");
    BrowserVerdict v = probe.guard->FromBrowser(DebuggerWorld::PausedEvent("S1", {"5", "12"}, "other", R"(,"pad":"")"));
    ASSERT_EQ(v.debuggerReads.size(), 1u);
    BrowserVerdict pub = probe.guard->PublishDebugger(v.debuggerReads[0], DebuggerWorld::Tree());
    ASSERT_EQ(pub.page.size(), 3u);
    base = 0;
    for (const std::string& m : pub.page) base += 4 + m.size();
    // The probe's publication holds reservations; they are handed back here since nothing writes
    // it.
    ReleaseReservations(pub.releases);
  }
  // Exactly 262144 framed bytes and one byte more.
  for (std::size_t total : {kMaxDebuggerPublication, kMaxDebuggerPublication + 1}) {
    SCOPED_TRACE(total);
    // Builds a fresh world, fake state and relay for each size, so the first round leaves nothing
    // behind for the second.
    TearDown();
    w_ = DebuggerWorld();
    sh_ = std::make_shared<Shared>();
    SetUp();
    // An empty pad is "" in the event; each pad byte adds one.
    std::shared_ptr<DebuggerPause> p = Hold(std::string(total - base, 'x'));
    Trees({DebuggerWorld::Tree()});
    loop::BlockOn(relay_->Verify(p));
    std::vector<std::vector<std::uint8_t>> writes = PageWrites();
    if (total == kMaxDebuggerPublication) {
      ASSERT_EQ(writes.size(), 1u);
      // At the limit the publication goes out as one write of exactly that size.
      EXPECT_EQ(writes[0].size(), total);
    } else {
      EXPECT_TRUE(writes.empty());
      // One byte over the limit: nothing is written and the pause is resumed unseen.
      EXPECT_EQ(BrowserMethods().back(), "Debugger.resume");
    }
  }
}

TEST_F(DebuggerRelayTest, WaitsForCreditThenRereadsTheTree) {
  std::shared_ptr<DebuggerPause> p = Hold();
  Trees({DebuggerWorld::Tree()});
  {
    std::lock_guard l(sh_->mu);
    sh_->credit = 0;
  }
  // Credit returns once the verifier has started waiting for it.
  Pump(relay_->Verify(p), 1ms, [this] {
    std::lock_guard l(sh_->mu);
    if (sh_->creditWaits > 0) sh_->credit = 1 << 20;
  });
  EXPECT_EQ(PageWrites().size(), 1u);
  EXPECT_TRUE(Published(p));
  std::lock_guard l(sh_->mu);
  // Two reads: the tree is read again after the credit wait, because the frames may have changed
  // while the verifier waited.
  EXPECT_EQ(sh_->reads, 2);
}

TEST_F(DebuggerRelayTest, CreditThatNeverComesResumesUnseen) {
  std::shared_ptr<DebuggerPause> p = Hold();
  Trees({DebuggerWorld::Tree()});
  {
    std::lock_guard l(sh_->mu);
    sh_->credit = 0;
  }
  // Credit never comes, so the wait runs until the deadline, in 5 ms steps to keep it short.
  Pump(relay_->Verify(p), 5ms);
  EXPECT_TRUE(PageWrites().empty());
  EXPECT_EQ(BrowserMethods().back(), "Debugger.resume");
  EXPECT_FALSE(Published(p));
  std::lock_guard l(sh_->mu);
  // The publication's reservations are returned even though it was abandoned.
  EXPECT_EQ(sh_->outstanding, 0);
}

TEST_F(DebuggerRelayTest, ANavigationDuringTheCreditWaitCancelsThePublication) {
  std::shared_ptr<DebuggerPause> p = Hold();
  Trees({DebuggerWorld::Tree()});
  {
    std::lock_guard l(sh_->mu);
    sh_->credit = 0;
  }
  bool moved = false;
  Pump(relay_->Verify(p), 1ms, [&] {
    {
      std::lock_guard l(sh_->mu);
      // Acts only once, and only after the credit wait began.
      if (sh_->creditWaits == 0 || moved) return;
    }
    moved = true;
    w_.Navigate("L2");  // the guard resumes the pause itself
    std::lock_guard l(sh_->mu);
    sh_->credit = 1 << 20;
  });
  EXPECT_TRUE(moved);
  // The guard already resumed the pause when the page navigated, so the verifier must neither
  // publish it nor count it as published.
  EXPECT_TRUE(PageWrites().empty());
  EXPECT_FALSE(Published(p));
  std::lock_guard l(sh_->mu);
  EXPECT_EQ(sh_->outstanding, 0);
}

TEST_F(DebuggerRelayTest, AFrameThatTurnsProtectedDuringTheCreditWaitStopsThePublication) {
  std::shared_ptr<DebuggerPause> p = Hold();
  const std::string d = testing::Domain();
  Trees({DebuggerWorld::Tree()});
  {
    std::lock_guard l(sh_->mu);
    sh_->credit = 0;
  }
  Pump(relay_->Verify(p), 1ms, [&] {
    std::lock_guard l(sh_->mu);
    // Swaps the tree only once: credit becomes nonzero at the same time, which stops any later
    // change.
    if (sh_->creditWaits == 0 || sh_->credit > 0) return;
    // The reread after the credit wait sees a protected child frame, so the guard refuses the
    // publication.
    sh_->trees = {DebuggerWorld::Tree(DebuggerWorld::Child("F1", "https://app." + d + "/", "https://app." + d))};
    sh_->credit = 1 << 20;
  });
  EXPECT_TRUE(PageWrites().empty());
  EXPECT_FALSE(Published(p));
  EXPECT_EQ(BrowserMethods().back(), "Debugger.resume");
}

TEST_F(DebuggerRelayTest, ABusyPageWriterIsNotWaitedFor) {
  std::shared_ptr<DebuggerPause> p = Hold();
  Trees({DebuggerWorld::Tree()});
  {
    std::lock_guard l(sh_->mu);
    sh_->pageBusy = true;
  }
  // Busy on the first attempt, free on the next.
  Pump(relay_->Verify(p), 1ms, [this] {
    std::lock_guard l(sh_->mu);
    if (sh_->creditWaits > 0) sh_->pageBusy = false;
  });
  EXPECT_EQ(PageWrites().size(), 1u);
  EXPECT_TRUE(Published(p));
}

TEST_F(DebuggerRelayTest, ThePublishedPauseIsResumedAtItsDeadline) {
  std::shared_ptr<DebuggerPause> p = Hold();
  Trees({DebuggerWorld::Tree()});
  loop::BlockOn(relay_->Verify(p));
  ASSERT_TRUE(Published(p));
  // A published pause is left for its deadline timer to end.
  relay_->ExpireLater(p);
  // The guard acts only on the first expiry of a pause, so the second timer sends nothing.
  relay_->ExpireLater(p);  // a second timer of the same pause does nothing more
  clock_->Advance(kDebuggerPauseLife + 1ms);
  // The timers run on the loop, so the test waits in real time for the resume.
  ASSERT_TRUE(testkit::WaitUntil([&] { return BrowserMethods().back() == "Debugger.resume"; }, "the resume"));
  // Holds for 100 ms of real time to show that the second timer added no further resume.
  EXPECT_TRUE(testkit::HoldsFor(
      [&] {
        return BrowserMethods() == std::vector<std::string>{"Page.getFrameTree", "Debugger.resume"};
      },
      100ms, "one resume"))
      << ::testing::PrintToString(BrowserMethods());
  // The page saw the pause, so the browser's resumed event is passed on to it.
  BrowserVerdict resumed = w_.guard->FromBrowser(R"({"method":"Debugger.resumed","sessionId":"S1","params":{}})");
  EXPECT_FALSE(resumed.forward.empty());
}

TEST_F(DebuggerRelayTest, StartActsOnTheGuardsVerdict) {
  w_.Enable("S1");
  w_.Script("S1", "5");
  Trees({DebuggerWorld::Tree()});
  BrowserVerdict v = w_.guard->FromBrowser(DebuggerWorld::PausedEvent("S1", {"5"}));
  ASSERT_EQ(v.debuggerReads.size(), 1u);
  std::shared_ptr<DebuggerPause> p = v.debuggerReads[0];
  // Start must both run the verifier and arm the timer from this one verdict.
  relay_->Start(v);
  ASSERT_TRUE(testkit::WaitUntil([&] { return !PageWrites().empty(); }, "the publication"));
  ASSERT_EQ(PageWrites().size(), 1u);
  EXPECT_TRUE(Published(p));
  // The timer armed from the same verdict ends the published pause.
  clock_->Advance(kDebuggerPauseLife);
  ASSERT_TRUE(testkit::WaitUntil([&] { return BrowserMethods().back() == "Debugger.resume"; }, "the resume"));
  EXPECT_EQ(BrowserMethods(), (std::vector<std::string>{"Page.getFrameTree", "Debugger.resume"}));
}

TEST_F(DebuggerRelayTest, FailuresEndTheRelay) {
  {
    // A debugger command the browser socket does not take.
    {
      std::lock_guard l(sh_->mu);
      sh_->browserFails = true;
    }
    // A failed browser write ends the relay with the socket-closed reason and marks the browser
    // side done.
    EXPECT_FALSE(loop::BlockOn(relay_->WriteDebugger(R"({"id":1,"method":"Debugger.resume"})")));
    std::lock_guard l(sh_->mu);
    EXPECT_EQ(sh_->killed, kBrowserClosedReset);
    EXPECT_TRUE(sh_->browserDone);
  }
  {
    // A publication the link's budget refuses.
    std::lock_guard l(sh_->mu);
    // Clears the first failure so that the budget failure below is seen on its own.
    sh_->browserFails = false;
    sh_->browserDone = false;
    sh_->killed.clear();
    sh_->refuseReserve = true;
  }
  std::shared_ptr<DebuggerPause> p = Hold();
  Trees({DebuggerWorld::Tree()});
  // A refused reservation kills the relay with the shared-budget reason, and nothing reaches the
  // page.
  loop::BlockOn(relay_->Verify(p));
  EXPECT_TRUE(PageWrites().empty());
  std::lock_guard l(sh_->mu);
  EXPECT_EQ(sh_->killed, kSharedBudgetReset);
}

TEST_F(DebuggerRelayTest, NothingAfterThePageStreamEnded) {
  std::shared_ptr<DebuggerPause> p = Hold();
  Trees({DebuggerWorld::Tree()});
  // The page stream ends before the verifier starts, so it returns at once without sending even
  // the tree read.
  pageEnd_.request_stop();
  loop::BlockOn(relay_->Verify(p));
  EXPECT_TRUE(PageWrites().empty());
  EXPECT_TRUE(BrowserMethods().empty());
  EXPECT_FALSE(Published(p));
}

}  // namespace
}  // namespace zelk::caps::cdp
