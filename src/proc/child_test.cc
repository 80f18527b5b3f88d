// RunChild's own group: when the run's limit ends, the child goes and so
// does everything it started.
#include "proc/child.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "loop/clock.h"
#include "loop/loop.h"
#include "testkit/files.h"
#include "testkit/processes.h"
#include "testkit/temp_dir.h"
#include "testkit/wait.h"

namespace zelk::proc {
namespace {

namespace fs = std::filesystem;

TEST(RunChildTest, TheLimitEndsTheWholeGroup) {
  testkit::TempDir dir("zelk-proc");
  const std::string marker = dir / "grandchild", started = dir / "started", script = dir / "run.sh";
  testkit::WriteFile(script, "python3 -c 'import sys, time; open(sys.argv[1], \"w\").close(); time.sleep(600)' " +
                                 started + " " + marker + " &\nsleep 60\n");
  std::pair<base::Context, base::Canceler> limit = base::WithCancel(base::Context::Background());
  // The limit ends once the grandchild runs, as a time-out would.
  std::thread timer([&] {
    (void)testkit::WaitUntil([&] { return fs::exists(started); }, "the grandchild to start");
    limit.second.Expire();
  });
  std::vector<std::string> args = {script};
  Options options;
  options.ownGroup = true;
  Exit ex = loop::BlockOn(RunChild(
      base::Context::Background(), limit.first, "/bin/sh", args, Environ(), nullptr, [](std::string_view) {}, options));
  timer.join();
  EXPECT_TRUE(ex.started);
  EXPECT_TRUE(ex.timedOut);
  EXPECT_TRUE(fs::exists(started));
  EXPECT_TRUE(
      testkit::WaitUntil([&] { return testkit::ProcessesMentioning(marker).empty(); }, "the grandchild to be gone"));
  for (pid_t pid : testkit::ProcessesMentioning(marker)) ::kill(pid, SIGKILL);  // none, unless it failed
}

TEST(RunChildTest, OutputHeldByAGrandchildGetsItsGraceOnTheClock) {
  testkit::TempDir dir("zelk-proc");
  const std::string marker = dir / "holder", script = dir / "run.sh";
  // A grandchild outside the child's reach keeps the output open after the
  // child has exited: it reads a pipe this test holds the writing end of,
  // so it lives until the test lets go (or ends), no longer.
  ASSERT_EQ(::mkfifo(marker.c_str(), 0600), 0);
  const int hold = ::open(marker.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(hold, 0);
  testkit::WriteFile(script, "cat " + marker + " &\necho out\nexit 3\n");
  auto clock = std::make_shared<loop::ManualClock>();
  Options options;
  options.clock = clock;
  std::string out;
  std::atomic<bool> done{false};
  Exit ex;
  std::thread run([&] {
    ex = loop::BlockOn(RunChild(
        base::Context::Background(), base::Context::Background(), "/bin/sh", {script}, Environ(), nullptr,
        [&](std::string_view b) { out.append(b); }, options));
    done = true;
  });
  EXPECT_TRUE(testkit::WaitUntil([&] { return clock->Sleepers() >= 1; }, "the grace after the exit"));
  clock->Advance(std::chrono::seconds(2) - std::chrono::milliseconds(1));
  EXPECT_TRUE(testkit::HoldsFor([&] { return !done; }, std::chrono::milliseconds(200), "the grace not over"));
  clock->Advance(std::chrono::milliseconds(1));
  EXPECT_TRUE(testkit::WaitUntil([&] { return done.load(); }, "the run to end after its grace"));
  run.join();
  EXPECT_EQ(ex.code, 3);
  EXPECT_FALSE(ex.timedOut);
  EXPECT_EQ(out, "out\n");
  ::close(hold);  // the grandchild reads the end of its pipe and leaves
  EXPECT_TRUE(
      testkit::WaitUntil([&] { return testkit::ProcessesMentioning(marker).empty(); }, "the grandchild to be gone"));
}

// The processor-time limit holds for the child and for what it starts, here
// a busy grandchild in a session of its own (out of reach of any group
// kill): the kernel ends both, long before the run's time limit.
TEST(RunChildTest, AChildAndAllItStartsKeepToTheirProcessorTime) {
  testkit::TempDir dir("zelk-proc");
  const std::string marker = dir / "spinner", started = dir / "started", script = dir / "run.sh";
  testkit::WriteFile(script, "setsid python3 -c 'import sys\nopen(sys.argv[1], \"w\").close()\nwhile True: pass' " +
                                 started + " " + marker + " &\nwhile [ ! -e " + started +
                                 " ]; do sleep 0.05; done\nwhile :; do :; done\n");
  Options options;
  options.cpuLimit = std::chrono::seconds(1);
  std::vector<std::string> args = {script};
  // A time limit far past the processor time, only so that a failure ends.
  std::pair<base::Context, base::Canceler> limit = base::WithTimeout(base::Context::Background(), 2 * testkit::kWait);
  Exit ex = loop::BlockOn(RunChild(
      base::Context::Background(), limit.first, "/bin/sh", args, Environ(), nullptr, [](std::string_view) {}, options));
  EXPECT_TRUE(ex.started);
  EXPECT_FALSE(ex.timedOut);
  EXPECT_EQ(ex.code, -1);  // killed
  EXPECT_TRUE(fs::exists(started));
  EXPECT_TRUE(
      testkit::WaitUntil([&] { return testkit::ProcessesMentioning(marker).empty(); }, "the grandchild to be gone"));
  for (pid_t pid : testkit::ProcessesMentioning(marker)) ::kill(pid, SIGKILL);  // none, unless it failed
}

}  // namespace
}  // namespace zelk::proc
