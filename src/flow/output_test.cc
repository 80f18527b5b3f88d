// The run's outputs: a reader that stops reading holds up no writer and no
// end, a reader that reads gets every queued line and the kept last one, and
// the given descriptor's flags stay as they were.
#include "flow/output.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "testkit/temp_dir.h"
#include "testkit/wait.h"

namespace zelk::flow {
namespace {

using namespace std::chrono_literals;

// A pipe already full, as a reader that stopped reading leaves it: the next
// byte written would wait. Its write end is blocking, as a process's
// standard output is.
struct FullPipe {
  int r = -1, w = -1;
  std::size_t junk = 0;  // bytes in it before the test wrote any
  FullPipe() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    r = fds[0];
    w = fds[1];
    int flags = ::fcntl(w, F_GETFL);
    ::fcntl(w, F_SETFL, flags | O_NONBLOCK);
    std::string block(4096, 'j');
    for (ssize_t n; (n = ::write(w, block.data(), block.size())) > 0;) junk += static_cast<std::size_t>(n);
    ::fcntl(w, F_SETFL, flags);
  }
  ~FullPipe() {
    if (r >= 0) ::close(r);
    ::close(w);
  }
};

std::string Line(int i) { return "line " + std::to_string(i) + std::string(1000, '.') + "\n"; }

TEST(OutputTest, AReaderThatStopsReadingHoldsUpNoWriterAndNoEnd) {
  FullPipe p;
  const int flags = ::fcntl(p.w, F_GETFL);
  auto clock = std::make_shared<loop::ManualClock>();
  auto o = Output::OfDescriptor(p.w, clock);
  int queued = 0;
  const int n = 3000;  // about three times what the queue holds
  for (int i = 0; i < n; ++i) queued += o->Write(Line(i)) ? 1 : 0;
  EXPECT_LE(static_cast<std::size_t>(queued) * Line(0).size(), Output::kQueueLimit);
  EXPECT_EQ(o->Dropped(), static_cast<std::uint64_t>(n - queued));
  EXPECT_TRUE(o->Write("closed\n", /*keep=*/true));

  // The end gives up once the output has taken nothing for the stall.
  std::atomic<int> finished{-1};
  std::jthread finisher([&] { finished = o->Finish(300ms) ? 1 : 0; });
  struct Unblock {  // a failed check below must not leave the end waiting
    loop::ManualClock& c;
    ~Unblock() { c.Advance(std::chrono::hours(1)); }
  } unblock{*clock};
  ASSERT_TRUE(testkit::WaitUntil([&] { return clock->Sleepers() > 0; }, "the end to wait"));
  clock->Advance(300ms);
  ASSERT_TRUE(testkit::WaitUntil([&] { return finished.load() >= 0; }, "the end to give up"));
  EXPECT_EQ(finished.load(), 0);
  EXPECT_FALSE(o->Write("after the end\n", /*keep=*/true));
  // The descriptor the output was given, which others may share, is still
  // blocking.
  EXPECT_EQ(::fcntl(p.w, F_GETFL), flags);
}

TEST(OutputTest, AReaderThatReadsGetsTheQueuedLinesInOrderAndTheKeptOneLast) {
  FullPipe p;
  auto o = Output::OfDescriptor(p.w);
  const int n = 3000;
  for (int i = 0; i < n; ++i) (void)o->Write(Line(i));
  ASSERT_TRUE(o->Write("closed\n", /*keep=*/true));

  // The reader comes back only now, and reads at its own pace.
  std::string got;
  std::stop_source stop;
  std::jthread reader([&, token = stop.get_token()] {
    char buf[8192];
    while (!token.stop_requested() && !got.ends_with("closed\n")) {
      pollfd pfd{p.r, POLLIN, 0};
      if (::poll(&pfd, 1, 100) <= 0) continue;
      ssize_t r = ::read(p.r, buf, sizeof buf);
      if (r <= 0) break;
      got.append(buf, static_cast<std::size_t>(r));
    }
  });
  EXPECT_TRUE(o->Finish(10s));
  reader.join();

  ASSERT_GE(got.size(), p.junk);
  std::istringstream lines(got.substr(p.junk));
  std::string line, last;
  int previous = -1, count = 0;
  while (std::getline(lines, line)) {
    last = line;
    if (line == "closed") break;
    ASSERT_TRUE(line.starts_with("line ")) << line.substr(0, 40);
    int i = std::stoi(line.substr(5));
    EXPECT_GT(i, previous);
    previous = i;
    ++count;
  }
  EXPECT_EQ(last, "closed");
  EXPECT_FALSE(std::getline(lines, line)) << "after the kept line: " << line.substr(0, 40);
  EXPECT_EQ(static_cast<std::uint64_t>(count) + o->Dropped(), static_cast<std::uint64_t>(n));
}

TEST(OutputTest, FinishGivesUpAtItsLimitThoughTheReaderKeepsTakingALittle) {
  FullPipe p;
  auto o = Output::OfDescriptor(p.w);
  for (int i = 0; i < 500; ++i) ASSERT_TRUE(o->Write(Line(i), /*keep=*/true));
  // A reader behind a slow link, driven by the test: it takes a kibibyte at
  // each look, so the output keeps taking bytes, and half a megabyte stays
  // queued for as long as the test looks.
  std::size_t taken = 0;
  auto takeALittle = [&] {
    char buf[1024];
    pollfd pfd{p.r, POLLIN, 0};
    if (::poll(&pfd, 1, 0) != 1) return;
    ssize_t r = ::read(p.r, buf, sizeof buf);
    if (r > 0) taken += static_cast<std::size_t>(r);
  };
  auto [limit, end] = base::WithCancel(base::Context::Background());
  std::atomic<int> finished{-1};
  std::jthread finisher([&, limit = limit] { finished = o->Finish(10min, limit) ? 1 : 0; });
  // No ASSERT before the end: the finisher's join would wait for good.
  EXPECT_TRUE(testkit::WaitUntil(
      [&] {
        takeALittle();
        return taken > p.junk + 4096;
      },
      "the reader to take some"));
  EXPECT_EQ(finished.load(), -1);
  end.Cancel();
  ASSERT_TRUE(testkit::WaitUntil(
      [&] {
        takeALittle();
        return finished.load() >= 0;
      },
      "the end to give up"));
  EXPECT_EQ(finished.load(), 0);
  EXPECT_FALSE(o->Write("after the end\n", /*keep=*/true));

  // An output that has written everything is done, whatever its limit.
  std::ostringstream os;
  auto done = Output::OfStream(os);
  ASSERT_TRUE(done->Write("all\n"));
  EXPECT_TRUE(done->Finish(10min));
  auto [ended, endNow] = base::WithCancel(base::Context::Background());
  endNow.Cancel();
  EXPECT_TRUE(done->Finish(10min, ended));
}

TEST(OutputTest, FilesStreamsAndGoneReaders) {
  // A regular file is written by the worker pool.
  testkit::TempDir dir;
  const std::string path = dir.path() + "/out.txt";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  auto file = Output::OfDescriptor(fd);
  std::string want;
  for (int i = 0; i < 100; ++i) {
    want += Line(i);
    ASSERT_TRUE(file->Write(Line(i)));
  }
  EXPECT_TRUE(file->Finish(10s));
  ::close(fd);
  std::ifstream in(path);
  std::string written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(written, want);

  // One stream given as both standard output and error is one output: its
  // lines keep the order they were written in.
  std::ostringstream os;
  auto [out, err] = Output::Pair(os, os);
  EXPECT_EQ(out, err);
  ASSERT_TRUE(out->Write("a\n"));
  ASSERT_TRUE(err->Write("b\n"));
  ASSERT_TRUE(out->Write("c\n"));
  EXPECT_TRUE(out->Finish(10s));
  EXPECT_EQ(os.str(), "a\nb\nc\n");

  // A reader that went away fails the output; its end does not wait.
  ::signal(SIGPIPE, SIG_IGN);
  FullPipe gone;
  ::close(gone.r);
  gone.r = -1;
  auto o = Output::OfDescriptor(gone.w);
  (void)o->Write("nobody reads this\n");
  EXPECT_FALSE(o->Finish(10min));
}

}  // namespace
}  // namespace zelk::flow
