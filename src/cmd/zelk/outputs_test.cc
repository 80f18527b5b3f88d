// A command's outputs at its end: what was dropped is said once on
// standard error as a count of lines, also when standard output and error
// are one output; and a stop signal bounds the end of a command that never
// watched the signals (one that ended before its run began).
#include "cmd/zelk/outputs.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <utility>

#include "cmd/zelk/stop.h"
#include "testkit/wait.h"

namespace zelk::cmd {
namespace {

// Before main starts any thread, as in the program: a signal sent here
// reaches only a signal watch, never a default action. Every watch of the
// process has a short drain limit.
const bool kSignalsBlocked = (BlockStopSignals(), SetDrainLimit(std::chrono::milliseconds(100)), true);

struct Pipe {
  int r = -1, w = -1;
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    r = fds[0];
    w = fds[1];
  }
  ~Pipe() {
    if (r >= 0) ::close(r);
    ::close(w);
  }
  // Fills it, as a reader that stopped reading leaves it; `w` stays
  // blocking.
  void Fill() const {
    int flags = ::fcntl(w, F_GETFL);
    ::fcntl(w, F_SETFL, flags | O_NONBLOCK);
    std::string block(4096, 'j');
    while (::write(w, block.data(), block.size()) > 0) {
    }
    ::fcntl(w, F_SETFL, flags);
  }
  // Everything it holds now.
  std::string Take() const {
    std::string got;
    char buf[65536];
    for (;;) {
      pollfd pfd{r, POLLIN, 0};
      if (::poll(&pfd, 1, 0) != 1) return got;
      ssize_t n = ::read(r, buf, sizeof buf);
      if (n <= 0) return got;
      got.append(buf, static_cast<std::size_t>(n));
    }
  }
};

std::string Line(int i) { return "line " + std::to_string(i) + std::string(1000, '.') + "\n"; }

int Count(const std::string& text, const std::string& what) {
  int n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

TEST(FinishOutputsTest, WhatWasDroppedIsSaidOnceWithItsCount) {
  for (bool one : {false, true}) {
    SCOPED_TRACE(one ? "one output" : "two outputs");
    Pipe outPipe, errPipe;
    outPipe.Fill();
    auto out = flow::Output::OfDescriptor(outPipe.w);
    auto err = one ? out : flow::Output::OfDescriptor(errPipe.w);
    // Lines of a writer that cannot wait, about three times what the queue
    // holds, while nothing reads them.
    const int n = 3000;
    for (int i = 0; i < n; ++i) (void)out->Write(Line(i));
    ASSERT_GT(out->Dropped(), 0u);

    // The reader comes back; the end waits for it.
    std::atomic<bool> finished{false};
    std::jthread finisher([&] {
      FinishOutputs(out, err);
      finished = true;
    });
    std::string outText, errText;
    ASSERT_TRUE(testkit::WaitUntil(
        [&] {
          outText += outPipe.Take();
          errText += errPipe.Take();
          return finished.load();
        },
        "the end"));
    outText += outPipe.Take();
    errText += errPipe.Take();

    const int received = Count(outText, "line ");
    EXPECT_LT(received, n);
    const std::string said =
        "zelk: " + std::to_string(n - received) + " lines of output were dropped: nothing read them in time\n";
    if (one) {
      EXPECT_TRUE(outText.ends_with(said)) << outText.substr(outText.size() - std::min<size_t>(outText.size(), 200));
      EXPECT_EQ(Count(outText, "dropped"), 1);
    } else {
      EXPECT_EQ(errText, said);
    }
  }
}

TEST(FinishOutputsTest, AStopSignalBoundsTheEndOfACommandThatWatchedNone) {
  // The signal must be the process's first: a second ends it at once.
  static bool signalled = false;
  if (std::exchange(signalled, true)) GTEST_SKIP() << "this process has had its stop signal";
  Pipe outPipe, errPipe;
  // A reader that never reads again.
  outPipe.Fill();
  auto out = flow::Output::OfDescriptor(outPipe.w);
  auto err = flow::Output::OfDescriptor(errPipe.w);
  const int n = 10;
  for (int i = 0; i < n; ++i) ASSERT_TRUE(out->Write(Line(i), /*keep=*/true));
  std::atomic<bool> finished{false};
  std::jthread finisher([&] {
    FinishOutputs(out, err);
    finished = true;
  });
  struct Unblock {  // a failed check below must not leave the end waiting
    Pipe& p;
    ~Unblock() {
      ::close(p.r);
      p.r = -1;
    }
  } unblock{outPipe};
  ::kill(::getpid(), SIGINT);
  std::string errText;
  ASSERT_TRUE(testkit::WaitUntil(
      [&] {
        errText += errPipe.Take();
        return finished.load();
      },
      "the end"));
  errText += errPipe.Take();
  EXPECT_EQ(errText, "zelk: 10 lines of output were dropped: nothing read them in time\n");
}

}  // namespace
}  // namespace zelk::cmd
