#include "cmd/zelk/stop.h"

#include <fcntl.h>
#include <poll.h>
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
#include <vector>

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

TEST(SignalContextTest, FirstSignalCancels) {
  Stopper stopper;
  SignalContext run(base::Context::Background(), stopper, /*keep=*/true);
  ASSERT_FALSE(run.Err()) << run.Err();
  ::kill(::getpid(), SIGTERM);
  ASSERT_TRUE(testkit::WaitUntil([&] { return run.ctx().Done(); }, "the run to be cancelled"));
  EXPECT_TRUE(stopper.Kept());
  // The signals stay blocked: only the watch reads them.
  sigset_t mine;
  pthread_sigmask(SIG_BLOCK, nullptr, &mine);
  EXPECT_TRUE(sigismember(&mine, SIGINT));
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

// Where a child half must never get on by itself: it waits for the end of
// its standard input, a pipe whose other end only the test holds (ChildRun),
// and goes when the test closes that end or dies. Until then only what the
// test sends it (a signal) ends it.
[[noreturn]] void BlockUntilTheTestEnds() {
  char c;
  for (;;) {
    ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n == 0 || (n < 0 && errno != EINTR)) break;
  }
  ::_exit(0);
}

// The child half of the test below, run by it in a process of its own: a
// run whose clean-up never ends, as when it waits for a worker stuck in a
// system call.
TEST(SignalContextTest, StuckRunChild) {
  if (std::getenv("ZELK_STOP_TEST_CHILD") == nullptr) GTEST_SKIP() << "run by ARunThatNeverStopsEndsAtTheLimit";
  Stopper stopper;
  SignalContext run(base::Context::Background(), stopper, /*keep=*/false,
                    {.stopLimit = std::chrono::milliseconds(300)});
  ASSERT_FALSE(run.Err());
  std::printf("ready\n");
  std::fflush(stdout);
  ASSERT_TRUE(WaitDone(run.ctx()));
  BlockUntilTheTestEnds();
}

// This test binary again, running only `test` with `env`=`value`, its
// standard input, output and error in pipes; the test reads its lines and
// ends it. Its input stays open until this is destroyed, then the child
// goes (BlockUntilTheTestEnds), and is killed if it has not yet.
struct ChildRun {
  pid_t pid = -1;
  int in = -1, out = -1, err = -1;
  bool reaped = false;
  std::string shown;  // the test runner's lines, then the child's

  ChildRun(const char* test, const char* env, const std::string& value) {
    int i[2], o[2], e[2];
    if (::pipe2(i, O_CLOEXEC) != 0) return;
    if (::pipe2(o, O_CLOEXEC) != 0) {
      for (int fd : i) ::close(fd);
      return;
    }
    if (::pipe2(e, O_CLOEXEC) != 0) {
      for (int fd : {i[0], i[1], o[0], o[1]}) ::close(fd);
      return;
    }
    pid = ::fork();
    if (pid == 0) {
      ::dup2(i[0], 0);
      ::dup2(o[1], 1);
      ::dup2(e[1], 2);
      ::setenv(env, value.c_str(), 1);
      const std::string filter = std::string("--gtest_filter=") + test;
      ::execl("/proc/self/exe", "stop_test", filter.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(i[0]);
    ::close(o[1]);
    ::close(e[1]);
    in = i[1];
    out = o[0];
    err = e[0];
  }
  ~ChildRun() {
    for (int fd : {in, out, err}) {
      if (fd >= 0) ::close(fd);
    }
    if (pid > 0 && !reaped) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  // Reads its standard output until a whole line `line`; false when it
  // ended first.
  bool Await(const std::string& line) {
    char ch;
    while (shown.find("\n" + line + "\n") == std::string::npos && ::read(out, &ch, 1) == 1) shown += ch;
    return shown.find("\n" + line + "\n") != std::string::npos;
  }
  // Its exit status once it ends; killed, and -1, when it has not ended in
  // time.
  int End() {
    int status = -1;
    reaped = true;
    if (testkit::WaitUntil([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, "the process to end")) {
      return status;
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return -1;
  }
  // What it wrote to standard error (read to its end).
  std::string Said() {
    std::string said;
    char buf[4096];
    for (ssize_t n; (n = ::read(err, buf, sizeof buf)) > 0;) said.append(buf, static_cast<size_t>(n));
    return said;
  }
};

TEST(SignalContextTest, ARunThatNeverStopsEndsAtTheLimit) {
  ChildRun child("SignalContextTest.StuckRunChild", "ZELK_STOP_TEST_CHILD", "1");
  ASSERT_GT(child.pid, 0);
  ASSERT_TRUE(child.Await("ready")) << child.shown;
  ::kill(child.pid, SIGINT);
  int status = child.End();
  ASSERT_NE(status, -1) << "the process did not end";
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  const std::string said = child.Said();
  EXPECT_NE(said.find("zelk: still stopping 300ms after the signal; exiting now\n"), std::string::npos) << said;
}

// A signal that comes after one run has ended and before the next is made
// stops the next as soon as it is made, as it would have stopped the first.
TEST(SignalContextTest, ASignalBetweenTwoRunsStopsTheNext) {
  {
    Stopper first;
    SignalContext run(base::Context::Background(), first, /*keep=*/false);
    ASSERT_FALSE(run.Err());
  }
  ::kill(::getpid(), SIGINT);
  // Read by the first run's watch, which outlives it.
  ASSERT_TRUE(testkit::WaitUntil(
      [] {
        sigset_t pending;
        sigpending(&pending);
        return !sigismember(&pending, SIGINT);
      },
      "the signal to be read"));
  Stopper next;
  SignalContext run(base::Context::Background(), next, /*keep=*/false);
  ASSERT_FALSE(run.Err());
  EXPECT_TRUE(WaitDone(run.ctx()));
}

// The child half of the test below, run by it in a process of its own. It
// says each step on standard output.
TEST(SignalContextTest, SecondSignalChild) {
  const char* mode = std::getenv("ZELK_STOP_TEST_SECOND");
  if (mode == nullptr) GTEST_SKIP() << "run by ASecondSignalEndsTheProcessAtOnce";
  const std::string m = mode;
  auto say = [](const char* line) {
    std::printf("%s\n", line);
    std::fflush(stdout);
  };
  SetDrainLimit(std::chrono::milliseconds(200));
  auto [parent, endRun] = base::WithCancel(base::Context::Background());
  {
    Stopper stopper;
    SignalContext run(parent, stopper, /*keep=*/false, {.interruptCode = 7, .stopLimit = std::chrono::minutes(1)});
    ASSERT_FALSE(run.Err());
    say("ready");
    if (m == "by-itself") endRun.Cancel();
    ASSERT_TRUE(WaitDone(run.ctx()));
    // A clean-up that never ends.
    if (m == "clean-up") BlockUntilTheTestEnds();
    // A command that writes out its outputs before its SignalContext goes.
    if (m == "outputs-first") {
      base::Context drain = DrainContext();
      ASSERT_TRUE(testkit::WaitUntil([&] { return drain.Done(); }, std::chrono::minutes(1), "the drain limit"));
      say("drain limit");
      BlockUntilTheTestEnds();
    }
  }
  say("ended");
  // The drain's limit runs from the signal, or from the end of the run when
  // the signal came first; it never runs out without one.
  base::Context drain = DrainContext();
  ASSERT_TRUE(testkit::WaitUntil([&] { return drain.Done(); }, std::chrono::minutes(1), "the drain limit"));
  say("drain limit");
  // A drain that never ends.
  BlockUntilTheTestEnds();
}

TEST(SignalContextTest, ASecondSignalEndsTheProcessAtOnce) {
  struct Case {
    std::string mode;
    std::vector<int> signals;  // sent one by one, each after the step before it
  } cases[] = {
      // Stuck in clean-up, far from the stop limit.
      {"clean-up", {SIGINT, SIGTERM}},
      // Writing out its outputs for a reader that is never done.
      {"drain", {SIGTERM, SIGINT}},
      {"drain", {SIGHUP, SIGHUP}},
      {"outputs-first", {SIGINT, SIGTERM}},
      // A run that ended by itself: the first signal limits the drain.
      {"by-itself", {SIGINT, SIGINT}},
  };
  for (const auto& c : cases) {
    ChildRun child("SignalContextTest.SecondSignalChild", "ZELK_STOP_TEST_SECOND", c.mode);
    ASSERT_GT(child.pid, 0) << c.mode;
    EXPECT_TRUE(child.Await("ready")) << c.mode << child.shown;
    if (c.mode == "by-itself") {
      EXPECT_TRUE(child.Await("ended")) << c.mode << child.shown;
      // Without a signal the drain has no limit: the child says nothing more.
      EXPECT_TRUE(testkit::HoldsFor(
          [&] {
            pollfd p{child.out, POLLIN, 0};
            return ::poll(&p, 1, 0) == 0;
          },
          std::chrono::milliseconds(300), "the drain to go on"));
    }
    ::kill(child.pid, c.signals[0]);
    if (c.mode != "clean-up") EXPECT_TRUE(child.Await("drain limit")) << c.mode << child.shown;
    ::kill(child.pid, c.signals[1]);
    int status = child.End();
    if (status == -1) {
      ADD_FAILURE() << c.mode << ": the process did not end";
    } else {
      EXPECT_TRUE(WIFEXITED(status)) << c.mode;
      EXPECT_EQ(WEXITSTATUS(status), 7) << c.mode;
    }
  }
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
