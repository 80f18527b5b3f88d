#include "cmd/zelk/stop.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "testkit/no_descriptors.h"

namespace zelk::cmd {
namespace {

// Blocked signals with no signalfd to read them would make the run deaf to
// interrupt: the caller must hear why instead.
TEST(SignalContextTest, NoDescriptorForTheSignalsIsAnError) {
  Stopper stopper;
  if (!testkit::kDescriptorExhaustionTestable) GTEST_SKIP() << "sanitizer checks need free descriptors";
  testkit::NoNewDescriptors full;
  ASSERT_TRUE(full.ok());
  SignalContext run(base::Context::Background(), stopper, /*keep=*/false);
  ASSERT_TRUE(run.Err());
  EXPECT_EQ(run.Err().Text(), "watch interrupt and terminate: signalfd: too many open files");
  EXPECT_EQ(base::ErrnoOf(run.Err()), EMFILE);
}

TEST(SignalContextTest, FirstSignalCancelsAndLaterOnesStayBlocked) {
  Stopper stopper;
  {
    SignalContext run(base::Context::Background(), stopper, /*keep=*/true);
    ASSERT_FALSE(run.Err()) << run.Err();
    ::kill(::getpid(), SIGTERM);
    for (int i = 0; i < 2000 && !run.ctx().Done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(run.ctx().Done());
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

}  // namespace
}  // namespace zelk::cmd
