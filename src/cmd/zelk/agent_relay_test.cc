#include "cmd/zelk/agent_relay.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "flow/output.h"

namespace zelk::cmd {
namespace {

// Standard output whose reader has stopped: the relay stops taking lines,
// so the transport's writes wait instead of the output growing; when the
// reader comes back, every line arrives whole and in order.
TEST(LineRelayTest, AStoppedReaderHoldsTheTransportBackAndLosesNoLine) {
  int stdoutPipe[2];
  ASSERT_EQ(::pipe2(stdoutPipe, O_CLOEXEC), 0);
  auto out = flow::Output::OfDescriptor(stdoutPipe[1]);
  auto relay = LineRelay::Start(out);
  ASSERT_TRUE(relay.ok()) << relay.error().Text();
  const int w = (*relay)->Fd();
  ASSERT_EQ(::fcntl(w, F_SETFL, ::fcntl(w, F_GETFL) | O_NONBLOCK), 0);

  // The transport writes lines (each written whole: a pipe takes a line
  // this short at once or not at all) until the relay has taken nothing
  // for a second, or far more than the output may hold.
  const std::string line = std::string(999, 'x') + "\n";
  constexpr std::size_t kTried = 16 * flow::Output::kQueueLimit;
  std::size_t written = 0;
  while (written < kTried) {
    pollfd p{w, POLLOUT, 0};
    if (::poll(&p, 1, 1000) == 0) break;
    ssize_t n = ::write(w, line.data(), line.size());
    if (n > 0) written += static_cast<std::size_t>(n);
  }
  EXPECT_LT(written, 2 * flow::Output::kQueueLimit) << "the relay went on taking lines nobody reads";

  // The reader comes back: everything taken arrives, in whole lines.
  std::string got;
  std::thread reader([&] {
    char buf[65536];
    for (ssize_t n; (n = ::read(stdoutPipe[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  });
  (*relay)->Close();
  EXPECT_TRUE(out->Finish());
  relay->reset();
  out.reset();
  ::close(stdoutPipe[1]);
  reader.join();
  ::close(stdoutPipe[0]);
  EXPECT_EQ(got.size(), written);
  EXPECT_EQ(got.find_first_not_of("x\n"), std::string::npos);
}

}  // namespace
}  // namespace zelk::cmd
