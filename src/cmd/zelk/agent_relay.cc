#include "cmd/zelk/agent_relay.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <tuple>
#include <vector>

#include "base/error.h"

namespace zelk::cmd {

base::Result<std::unique_ptr<LineRelay>> LineRelay::Start(std::shared_ptr<flow::Output> out) {
  std::unique_ptr<LineRelay> r(new LineRelay());
  r->out_ = std::move(out);
  std::tie(r->ctx_, r->cancel_) = base::WithCancel(base::Context::Background());
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return base::FromErrno(errno, "signal: pipe");
  r->readFd_ = fds[0];
  r->writeFd_ = fds[1];
  r->stopFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (r->stopFd_ < 0) return base::FromErrno(errno, "signal: eventfd");
  r->relay_ = std::thread([p = r.get()] { p->run(); });
  return r;
}

LineRelay::~LineRelay() {
  Close();
  for (int fd : {readFd_, stopFd_}) {
    if (fd >= 0) ::close(fd);
  }
}

void LineRelay::Close() {
  if (writeFd_ >= 0) {
    ::close(writeFd_);
    writeFd_ = -1;
  }
  if (relay_.joinable()) {
    cancel_.Cancel();
    uint64_t one = 1;
    (void)!::write(stopFd_, &one, sizeof one);
    relay_.join();
  }
}

void LineRelay::run() {
  std::string partial;
  std::vector<char> buf(64 * 1024);
  bool stopping = false;
  for (;;) {
    // Nothing more is taken from the pipe while the output is behind; once
    // stopping, what is left in the pipe is bounded by the pipe.
    if (!stopping && !out_->WaitRoom(ctx_)) stopping = true;
    pollfd fds[2] = {{readFd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
    // Once stopping, only what is already in the pipe is passed on.
    int n = ::poll(fds, stopping ? 1 : 2, stopping ? 0 : -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return;
    if (!stopping && (fds[1].revents & POLLIN)) stopping = true;
    if (n == 0 && stopping) return;
    if (!(fds[0].revents & (POLLIN | POLLHUP))) continue;
    ssize_t r = ::read(readFd_, buf.data(), buf.size());
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return;
    partial.append(buf.data(), static_cast<size_t>(r));
    size_t start = 0;
    for (size_t nl; (nl = partial.find('\n', start)) != std::string::npos; start = nl + 1) {
      // A signaling line is never dropped: losing one would break the
      // setup. The wait for room above keeps the output bounded.
      (void)out_->Write(partial.substr(start, nl + 1 - start), /*keep=*/true);
    }
    partial.erase(0, start);
  }
}

}  // namespace zelk::cmd
