// What the debugging-port guard costs a page's connects to this machine:
// sequential TCP connects to a listener on 127.0.0.1 through the policy's
// dialer, with the guard armed (its live scan of this machine's processes
// running) and, as the reference in the same run, under the same policy
// without the guard. Also the one connect that has to wait for a fresh
// process listing (the first after an idle spell) and a listing alone.
//
//   guard_bench [connects]

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "browser/guard.h"
#include "loop/loop.h"
#include "policy/dialer.h"
#include "policy/stream_socket.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Accepts and closes connections until stopped.
class Listener {
 public:
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd_, 1024) != 0) {
      std::perror("listen");
      std::exit(1);
    }
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 100) != 1) continue;
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) ::close(c);
      }
    });
  }
  ~Listener() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

zelk::loop::Task<bool> connectOnce(const zelk::policy::Dialer* d, std::string addr) {
  auto s = co_await d->AsyncDial(zelk::base::Context::Background(), "tcp", addr);
  co_return s.ok();
}

struct Run {
  double median = 0, p99 = 0, perSecond = 0;
};

Run connects(const zelk::policy::Dialer& d, const std::string& addr, int n) {
  std::vector<double> each;
  each.reserve(n);
  auto start = Clock::now();
  for (int i = 0; i < n; ++i) {
    auto t = Clock::now();
    if (!zelk::loop::BlockOn(connectOnce(&d, addr))) {
      std::fprintf(stderr, "guard_bench: connect %d failed\n", i);
      std::exit(1);
    }
    each.push_back(ms(Clock::now() - t));
  }
  double total = std::chrono::duration<double>(Clock::now() - start).count();
  std::sort(each.begin(), each.end());
  return {each[each.size() / 2], each[std::min(each.size() - 1, each.size() * 99 / 100)], n / total};
}

}  // namespace

int main(int argc, char** argv) {
  int n = argc > 1 ? std::atoi(argv[1]) : 2000;
  if (n < 1) n = 2000;
  Listener l;

  auto plain = zelk::policy::NewDialer(zelk::policy::Local({}));
  auto pol = zelk::policy::Local({});
  auto [ctx, cancel] = zelk::base::WithCancel(zelk::base::Context::Background());
  auto armed =
      zelk::loop::BlockOn(zelk::browser::Guard(ctx, pol, {}, {}, zelk::browser::Options{}, [](const std::string&) {}));
  if (armed) {
    std::fprintf(stderr, "guard_bench: %s\n", armed.Text().c_str());
    return 1;
  }
  auto guarded = zelk::policy::NewDialer(pol);

  auto t = Clock::now();
  auto listed = zelk::browser::ProcessPorts(zelk::base::Context::Background(), zelk::browser::Options{});
  double listing = ms(Clock::now() - t);
  std::printf("one process listing: %.2f ms (%zu debugging ports)\n", listing, listed.ok() ? listed->size() : 0);

  std::this_thread::sleep_for(1500ms);  // the last scan is now too old to use
  t = Clock::now();
  connects(guarded, l.addr(), 1);
  std::printf("a connect that waits for a fresh listing: %.2f ms\n", ms(Clock::now() - t));

  connects(plain, l.addr(), n / 10);  // warm-up
  auto ref = connects(plain, l.addr(), n);
  auto ours = connects(guarded, l.addr(), n);
  std::printf("%d connects to 127.0.0.1, one at a time:\n", n);
  std::printf("  without the guard: median %.3f ms, p99 %.3f ms, %.0f/s\n", ref.median, ref.p99, ref.perSecond);
  std::printf("  with the guard:    median %.3f ms, p99 %.3f ms, %.0f/s\n", ours.median, ours.p99, ours.perSecond);
  std::printf("  ratio (guard / none), median latency: %.2f\n", ours.median / ref.median);
  cancel.Cancel();
  zelk::loop::Shutdown(2s);
  return 0;
}
