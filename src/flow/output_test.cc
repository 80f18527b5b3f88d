// The run's outputs: a reader that stops reading holds up no writer, and the
// end waits for it until its limit ends; a reader that reads gets every
// queued line and the kept last one; once the limit has ended, what the
// reader takes at once is still written and every line it does not get is
// counted; the given descriptor's flags stay as they were.
#include "flow/output.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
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

// Makes `w` full, as a reader that stopped reading leaves it: the next byte
// written would wait. `w` stays blocking, as a process's standard output
// is. The bytes written.
std::size_t Fill(int w) {
  int flags = ::fcntl(w, F_GETFL);
  ::fcntl(w, F_SETFL, flags | O_NONBLOCK);
  std::string block(4096, 'j');
  std::size_t junk = 0;
  for (ssize_t n; (n = ::write(w, block.data(), block.size())) > 0;) junk += static_cast<std::size_t>(n);
  ::fcntl(w, F_SETFL, flags);
  return junk;
}

// A pipe already full.
struct FullPipe {
  int r = -1, w = -1;
  std::size_t junk = 0;  // bytes in it before the test wrote any
  FullPipe() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    r = fds[0];
    w = fds[1];
    junk = Fill(w);
  }
  ~FullPipe() {
    if (r >= 0) ::close(r);
    ::close(w);
  }
};

// Everything `fd` holds now, without waiting for more.
std::string ReadAll(int fd) {
  std::string got;
  char buf[8192];
  for (;;) {
    pollfd pfd{fd, POLLIN, 0};
    if (::poll(&pfd, 1, 0) != 1 || (pfd.revents & POLLIN) == 0) return got;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return got;
    got.append(buf, static_cast<std::size_t>(n));
  }
}

std::string Line(int i) { return "line " + std::to_string(i) + std::string(1000, '.') + "\n"; }

// The whole lines of `text` (a last one cut short is not counted).
std::uint64_t WholeLines(const std::string& text) {
  return static_cast<std::uint64_t>(std::count(text.begin(), text.end(), '\n'));
}

TEST(OutputTest, TheEndWaitsForAReaderThatPausesAndItGetsEveryQueuedLineAndTheKeptOneLast) {
  FullPipe p;
  const int flags = ::fcntl(p.w, F_GETFL);
  auto o = Output::OfDescriptor(p.w);
  const int n = 3000;  // about three times what the queue holds
  int queued = 0;
  for (int i = 0; i < n; ++i) queued += o->Write(Line(i)) ? 1 : 0;
  EXPECT_LE(static_cast<std::size_t>(queued) * Line(0).size(), Output::kQueueLimit);
  // A writer that cannot wait loses its lines to the full queue, counted.
  EXPECT_EQ(o->Dropped(), static_cast<std::uint64_t>(n - queued));
  ASSERT_TRUE(o->Write("closed\n", /*keep=*/true));

  // The end waits for the reader, which is still away.
  std::atomic<int> finished{-1};
  std::jthread finisher([&] { finished = o->Finish() ? 1 : 0; });

  // The reader comes back, and reads at its own pace.
  std::string got;
  ASSERT_TRUE(testkit::WaitUntil(
      [&] {
        got += ReadAll(p.r);
        return finished.load() >= 0 && got.ends_with("closed\n");
      },
      "the end"));
  EXPECT_EQ(finished.load(), 1);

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
  EXPECT_EQ(count, queued);
  EXPECT_EQ(o->Dropped(), static_cast<std::uint64_t>(n - queued));
  // The descriptor the output was given, which others may share, is still
  // blocking.
  EXPECT_EQ(::fcntl(p.w, F_GETFL), flags);
}

// Once the limit has ended: every line queued is either received whole or
// counted as dropped; the output never waits for room again, but what its
// reader takes at once is still written, a line cut short ended first.
TEST(OutputTest, AtItsLimitTheEndCountsEveryLineTheReaderDoesNotGet) {
  auto [ended, end] = base::WithCancel(base::Context::Background());
  end.Cancel();
  const std::string after = "after the end\n";

  struct Case {
    std::string name;
    std::string text;  // written `times` times, kept
    int times;
  } cases[] = {
      // Lines a pipe takes whole or not at all.
      {"pipe", Line(0), 500},
      // A line longer than the terminal holds: it is cut.
      {"terminal", std::string(256 << 10, 'x') + "\n", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int r = -1, w = -1;
    if (c.name == "pipe") {
      int fds[2];
      ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
      r = fds[0];
      w = fds[1];
    } else {
      // The test reads the master side; raw, so bytes pass as they are.
      ASSERT_EQ(::openpty(&r, &w, nullptr, nullptr, nullptr), 0);
      termios raw;
      ::tcgetattr(w, &raw);
      ::cfmakeraw(&raw);
      ::tcsetattr(w, TCSANOW, &raw);
    }
    struct Closer {
      int r, w;
      ~Closer() {
        ::close(r);
        ::close(w);
      }
    } closer{r, w};
    const std::size_t junk = Fill(w);
    auto o = Output::OfDescriptor(w);
    for (int i = 0; i < c.times; ++i) ASSERT_TRUE(o->Write(c.text, /*keep=*/true));
    // A reader behind a slow link: it takes a little at a time, so some of
    // the queue goes out before the limit.
    std::string got;
    auto takeALittle = [&] {
      char buf[4096];
      pollfd pfd{r, POLLIN, 0};
      if (::poll(&pfd, 1, 0) != 1) return;
      ssize_t n = ::read(r, buf, sizeof buf);
      if (n > 0) got.append(buf, static_cast<std::size_t>(n));
    };
    ASSERT_TRUE(testkit::WaitUntil(
        [&] {
          takeALittle();
          return got.size() > junk + 4096;
        },
        "the reader to take some"));
    EXPECT_FALSE(o->Finish(ended));
    const std::uint64_t dropped = o->Dropped();

    // What the reader takes at once is written after the limit too (as a
    // command's count of dropped lines is), on a line of its own.
    ASSERT_TRUE(testkit::WaitUntil(
        [&] {
          got += ReadAll(r);
          pollfd pfd{w, POLLOUT, 0};
          return ::poll(&pfd, 1, 0) == 1;
        },
        "room again"));
    ASSERT_TRUE(o->Write(after, /*keep=*/true));
    EXPECT_TRUE(o->Finish(ended));
    ASSERT_TRUE(testkit::WaitUntil(
        [&] {
          got += ReadAll(r);
          return got.ends_with(after);
        },
        "the line after the end"));
    EXPECT_TRUE(got.ends_with("\n" + after)) << got.substr(got.size() - std::min<std::size_t>(got.size(), 40));
    EXPECT_EQ(o->Dropped(), dropped);
    EXPECT_FALSE(o->Failed());

    std::uint64_t whole = 0;
    for (auto at = got.find(c.text); at != std::string::npos; at = got.find(c.text, at + c.text.size())) ++whole;
    EXPECT_LT(whole, static_cast<std::uint64_t>(c.times));
    EXPECT_EQ(whole + dropped, static_cast<std::uint64_t>(c.times)) << got.size() << " bytes received";
  }
}

TEST(OutputTest, AnOutputThatCannotBeAskedWhatItTakesAtOnceDoesNotHoldTheEnd) {
  // A socket is written by blocking calls on the worker pool; its peer
  // stopped reading.
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  const std::size_t junk = Fill(sv[0]);
  auto o = Output::OfDescriptor(sv[0]);
  const int n = 200;
  for (int i = 0; i < n; ++i) ASSERT_TRUE(o->Write(Line(i), /*keep=*/true));
  auto [ended, end] = base::WithCancel(base::Context::Background());
  end.Cancel();
  // Returns with a write that may still be blocked.
  EXPECT_FALSE(o->Finish(ended));
  EXPECT_EQ(o->Dropped(), static_cast<std::uint64_t>(n));

  // The peer reads again: a blocked write ends, and what it wrote after all
  // is no longer counted as dropped.
  std::string got;
  std::jthread reader([&] {
    char buf[8192];
    for (ssize_t k; (k = ::read(sv[1], buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(k));
  });
  EXPECT_TRUE(o->Finish());
  const std::uint64_t dropped = o->Dropped();
  // No write of the output's is left to reach the descriptor once closed.
  o.reset();
  ::close(sv[0]);
  reader.join();
  ::close(sv[1]);
  ASSERT_GE(got.size(), junk);
  EXPECT_EQ(WholeLines(got.substr(junk)) + dropped, static_cast<std::uint64_t>(n));
  EXPECT_GT(dropped, 0u);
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
  EXPECT_TRUE(file->Finish());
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
  EXPECT_TRUE(out->Finish());
  EXPECT_EQ(os.str(), "a\nb\nc\n");
  // An output that has written everything is done, whatever its limit.
  auto [ended, end] = base::WithCancel(base::Context::Background());
  end.Cancel();
  EXPECT_TRUE(out->Finish(ended));

  // A reader that went away fails the output; its end does not wait, and
  // nothing is counted as dropped: nobody is left to tell.
  ::signal(SIGPIPE, SIG_IGN);
  FullPipe gone;
  ::close(gone.r);
  gone.r = -1;
  auto o = Output::OfDescriptor(gone.w);
  (void)o->Write("nobody reads this\n");
  EXPECT_FALSE(o->Finish());
  EXPECT_TRUE(o->Failed());
  EXPECT_FALSE(o->Write("nor this\n", /*keep=*/true));
  EXPECT_EQ(o->Dropped(), 0u);
}

}  // namespace
}  // namespace zelk::flow
