#include "cmd/zelk/stop.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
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
      {SIGINT, true, false},   {SIGTERM, true, true},  {SIGHUP, true, true},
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

// The child half of the test below, run by it in a process of its own: a
// run whose clean-up never ends, as when it waits for a worker stuck in a
// system call.
TEST(SignalContextTest, StuckRunChild) {
  if (std::getenv("ZELK_STOP_TEST_CHILD") == nullptr) GTEST_SKIP() << "run by ARunThatNeverStopsEndsAtTheLimit";
  Stopper stopper;
  SignalContext run(base::Context::Background(), stopper, /*keep=*/false, std::chrono::milliseconds(300));
  ASSERT_FALSE(run.Err());
  std::printf("ready\n");
  std::fflush(stdout);
  ASSERT_TRUE(WaitDone(run.ctx()));
  std::this_thread::sleep_for(std::chrono::minutes(1));
}

TEST(SignalContextTest, ARunThatNeverStopsEndsAtTheLimit) {
  int out[2], err[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(err, O_CLOEXEC), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    ::setenv("ZELK_STOP_TEST_CHILD", "1", 1);
    ::execl("/proc/self/exe", "stop_test", "--gtest_filter=SignalContextTest.StuckRunChild",
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  std::string shown;  // the test runner's lines, then the child's
  char c;
  while (shown.find("\nready\n") == std::string::npos && ::read(out[0], &c, 1) == 1) shown += c;
  ASSERT_NE(shown.find("\nready\n"), std::string::npos) << shown;
  ::kill(pid, SIGINT);
  int status = -1;
  bool ended = testkit::WaitUntil([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, "the process to end");
  if (!ended) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    ADD_FAILURE() << "the process did not end";
  } else {
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
  }
  std::string said;
  char buf[4096];
  for (ssize_t n; (n = ::read(err[0], buf, sizeof buf)) > 0;) said.append(buf, static_cast<size_t>(n));
  EXPECT_NE(said.find("zelk: still stopping 300ms after the signal; exiting now\n"), std::string::npos) << said;
  ::close(out[0]);
  ::close(err[0]);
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
