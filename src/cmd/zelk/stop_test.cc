#include "cmd/zelk/stop.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "cmd/zelk/ctl.h"
#include "testkit/no_descriptors.h"
#include "testkit/wait.h"

namespace zelk::cmd {
namespace {

// Before main starts any thread: every thread of this test then has the
// signals blocked, as in the program, so a signal sent here reaches only
// the signalfd and never a default action.
const bool kSignalsBlocked = (BlockStopSignals(), true);

// Blocked signals with no signalfd to read them would make the run deaf to
// interrupt: the caller must hear why instead.
TEST(SignalContextTest, NoDescriptorForTheSignalsIsAnError) {
  Stopper stopper;
  if (!testkit::kDescriptorExhaustionTestable) GTEST_SKIP() << "sanitizer checks need free descriptors";
  testkit::NoNewDescriptors full;
  ASSERT_TRUE(full.ok());
  SignalContext run(base::Context::Background(), stopper, /*keep=*/false);
  ASSERT_TRUE(run.Err());
  EXPECT_EQ(run.Err().Text(), "watch interrupt, terminate and hang-up: signalfd: too many open files");
  EXPECT_EQ(base::ErrnoOf(run.Err()), EMFILE);
}

TEST(SignalContextTest, FirstSignalCancelsAndLaterOnesStayBlocked) {
  Stopper stopper;
  {
    SignalContext run(base::Context::Background(), stopper, /*keep=*/true);
    ASSERT_FALSE(run.Err()) << run.Err();
    ::kill(::getpid(), SIGTERM);
    ASSERT_TRUE(testkit::WaitUntil([&] { return run.ctx().Done(); }, "the run to be cancelled"));
    EXPECT_TRUE(stopper.Kept());
  }
  // A signal after the run ended stays pending instead of killing the process.
  ::kill(::getpid(), SIGINT);
  sigset_t pending;
  sigpending(&pending);
  EXPECT_TRUE(sigismember(&pending, SIGINT));
  sigset_t mine;
  pthread_sigmask(SIG_BLOCK, nullptr, &mine);
  EXPECT_TRUE(sigismember(&mine, SIGINT));
  // Consume it so it does not outlive this test.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  int sig = 0;
  EXPECT_EQ(sigwait(&set, &sig), 0);
}


::testing::AssertionResult WaitDone(const base::Context& ctx) {
  return testkit::WaitUntil([&] { return ctx.Done(); }, "the context to end");
}

// Drains a pending signal so that it cannot reach a later test.
void Consume(int sig) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  timespec none{0, 0};
  (void)sigtimedwait(&set, nullptr, &none);
}

TEST(SignalContextTest, WhichSignalsKeepTheBrowsers) {
  struct Case {
    int sig;
    bool keep;
    bool kept;
  } cases[] = {
      {SIGINT, true, false},  {SIGTERM, true, true},   {SIGHUP, true, true},
      {SIGTERM, false, false}, {SIGHUP, false, false},
  };
  for (const auto& c : cases) {
    Stopper stopper;
    SignalContext run(base::Context::Background(), stopper, c.keep);
    ASSERT_FALSE(run.Err()) << run.Err();
    ::kill(::getpid(), c.sig);
    EXPECT_TRUE(WaitDone(run.ctx())) << strsignal(c.sig);
    EXPECT_EQ(stopper.Kept(), c.kept) << strsignal(c.sig) << " keep=" << c.keep;
  }
}

// A run that ended by itself no longer listens: a terminate that comes
// after it must not turn its clean-up into a detach.
TEST(SignalContextTest, SignalAfterTheRunEndedChangesNothing) {
  Stopper stopper;
  auto [parent, cancelParent] = base::WithCancel(base::Context::Background());
  SignalContext run(parent, stopper, /*keep=*/true);
  ASSERT_FALSE(run.Err());
  // The run's end reaches the watch within the cancel itself.
  cancelParent.Cancel();
  ASSERT_TRUE(WaitDone(run.ctx()));
  ::kill(::getpid(), SIGTERM);
  EXPECT_TRUE(testkit::HoldsFor([&] { return !stopper.Kept(); }, std::chrono::milliseconds(200), "not detached"));
  Consume(SIGTERM);
}

TEST(StopperTest, StopAndDetach) {
  Stopper none;
  none.Stop();  // nothing set: nothing happens
  EXPECT_FALSE(none.Kept());

  Stopper s;
  int stops = 0;
  // A cancel that stops again must not lock against itself.
  s.Set([&] {
    if (++stops == 1) s.Stop();
  });
  s.Stop();
  EXPECT_EQ(stops, 2);
  stops = 0;
  ctl::Holder holder("default", "v");
  auto cut = RegisterStopper(s, holder);
  EXPECT_EQ(holder.Snapshot().ops, (std::vector<std::string>{"status", "detach", "stop"}));
  s.Set([&] { ++stops; });
  holder.Lookup("stop").handle();
  EXPECT_EQ(stops, 1);
  EXPECT_FALSE(s.Kept());
  holder.Lookup("detach").handle();
  EXPECT_EQ(stops, 2);
  EXPECT_TRUE(s.Kept());
  cut();
}

}  // namespace
}  // namespace zelk::cmd
