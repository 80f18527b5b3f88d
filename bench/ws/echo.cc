// WebSocket echo through the link against the same exchange straight to
// the server: 10,000 binary messages of 1 KiB (by default) to an in-process
// Beast echo server on 127.0.0.1, in rounds of 32 messages written and then
// their echoes read (one Beast stream takes no two threads at once). Through the link the page side writes the ws
// records over a real WebRTC link pair on loopback; the node side runs the ws handler.
//
//   ws_echo_bench [--messages N] [--size BYTES] [--memory]
//
// One run measures the in-memory link and the WebRTC link (--memory: the
// in-memory one alone) and prints the WebRTC goal with its ratio.
#include <fmt/format.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "caps/ws/ws.h"
#include "link/testing/link_pair.h"
#include "link/testing/rtc_link_pair.h"
#include "policy/policy.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// Messages in flight at once, each way.
constexpr int kRound = 32;

// Echoes every message of every connection, a thread per connection.
class EchoServer {
 public:
  EchoServer() : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] {
      for (;;) {
        tcp::socket s(io_);
        boost::system::error_code ec;
        acceptor_.accept(s, ec);
        if (ec) return;
        s.set_option(tcp::no_delay(true));
        conns_.emplace_back([s = std::move(s)]() mutable {
          websocket::stream<tcp::socket> ws(std::move(s));
          boost::system::error_code e;
          ws.accept(e);
          beast::flat_buffer buf;
          while (!e) {
            ws.read(buf, e);
            if (e) break;
            ws.binary(ws.got_binary());
            ws.write(buf.data(), e);
            buf.consume(buf.size());
          }
        });
      }
    });
  }
  ~EchoServer() {
    // Wakes the blocked accept; closing alone would not.
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    boost::system::error_code ec;
    acceptor_.close(ec);
    thread_.join();
    for (auto& t : conns_) t.join();
  }
  uint16_t port() const { return port_; }

 private:
  asio::io_context io_;
  tcp::acceptor acceptor_;
  uint16_t port_ = 0;
  std::thread thread_;
  std::vector<std::thread> conns_;
};

double direct(uint16_t port, int n, size_t size) {
  asio::io_context io;
  tcp::socket s(io);
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  s.set_option(tcp::no_delay(true));
  websocket::stream<tcp::socket> ws(std::move(s));
  ws.handshake("127.0.0.1", "/");
  ws.binary(true);
  std::string msg(size, 'm');
  auto start = Clock::now();
  beast::flat_buffer buf;
  size_t got = 0;
  std::vector<double> rounds;
  for (int sent = 0; sent < n;) {
    auto r0 = Clock::now();
    int round = std::min(kRound, n - sent);
    for (int i = 0; i < round; ++i) ws.write(asio::buffer(msg));
    for (int i = 0; i < round; ++i) {
      buf.consume(buf.size());
      got += ws.read(buf);
    }
    sent += round;
  }
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  if (got != static_cast<size_t>(n) * size) std::fprintf(stderr, "direct: %zu bytes echoed\n", got);
  ws.close(websocket::close_code::normal);
  return secs;
}

bool readFull(zelk::link::Stream& s, char* p, size_t n) {
  size_t got = 0;
  while (got < n) {
    auto r = s.Read(std::span<uint8_t>(reinterpret_cast<uint8_t*>(p) + got, n - got));
    got += r.n;
    if (r.err && got < n) return false;
  }
  return true;
}

double throughLink(uint16_t port, int n, size_t size, bool memory) {
  zelk::link::Options node, page;
  node.Handlers["ws"] = zelk::caps::ws::Handler({.Dialer = zelk::policy::NewDialer(zelk::policy::Local({}))});
  auto pair = memory ? zelk::link::testing::NewMemoryLinkPair(std::move(node), std::move(page))
                     : zelk::link::testing::NewRTCLinkPair(std::move(node), std::move(page));
  if (!pair.ok()) {
    std::fprintf(stderr, "link pair: %s\n", pair.error().Text().c_str());
    std::exit(1);
  }
  auto s = pair->page->Open(zelk::base::Context::Background(),
                            fmt::format(R"({{"kind":"ws","url":"ws://127.0.0.1:{}/"}})", port));
  if (!s.ok()) {
    std::fprintf(stderr, "open: %s\n", s.error().Text().c_str());
    std::exit(1);
  }
  std::string record = zelk::caps::ws::Record(zelk::caps::ws::kBinary, std::string(size, 'm'));
  auto start = Clock::now();
  std::string in(record.size(), '\0');
  int got = 0;
  std::vector<double> rounds;
  for (int sent = 0; sent < n;) {
    auto r0 = Clock::now();
    int round = std::min(kRound, n - sent);
    for (int i = 0; i < round; ++i) (void)(*s)->Write(record);
    for (int i = 0; i < round && readFull(**s, in.data(), in.size()); ++i) ++got;
    sent += round;
    rounds.push_back(std::chrono::duration<double>(Clock::now() - r0).count() * 1000);
    if (got != sent) break;
  }
  // A round's time is its messages' latency: where a slow one comes from
  // (a timer, a lost packet) shows in the tail, steady per-message costs in
  // the middle.
  std::sort(rounds.begin(), rounds.end());
  if (!rounds.empty()) {
    std::printf("  rounds of %d through the %s link (ms): p10 %.2f  p50 %.2f  p90 %.2f  p99 %.2f  max %.2f\n", kRound,
                memory ? "memory" : "WebRTC", rounds[rounds.size() / 10], rounds[rounds.size() / 2],
                rounds[rounds.size() * 9 / 10], rounds[rounds.size() * 99 / 100], rounds.back());
  }
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  if (got != n) std::fprintf(stderr, "link: %d of %d echoed\n", got, n);
  (void)(*s)->Write(zelk::caps::ws::CloseRecord(1000, ""));
  (void)(*s)->CloseWrite();
  return secs;
}

}  // namespace

// The WebRTC link's goal, in messages per second.
constexpr double kGoalRTC = 12000;

int main(int argc, char** argv) {
  int n = 10000;
  size_t size = 1024;
  bool memoryOnly = false;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--messages") && i + 1 < argc) n = std::atoi(argv[++i]);
    else if (!std::strcmp(argv[i], "--size") && i + 1 < argc) size = std::strtoul(argv[++i], nullptr, 10);
    else if (!std::strcmp(argv[i], "--memory")) memoryOnly = true;
  }
  ::setenv("ZELK_TEST_LOOPBACK_ONLY", "1", 1);
  EchoServer server;
  double d = direct(server.port(), n, size);
  double m = throughLink(server.port(), n, size, true);
  std::printf("ws echo of %d messages of %zu bytes\n", n, size);
  std::printf("  straight to the server:  %8.1f ms  %9.0f msg/s\n", d * 1000, n / d);
  std::printf("  through the memory link: %8.1f ms  %9.0f msg/s\n", m * 1000, n / m);
  if (memoryOnly) return 0;
  double r = throughLink(server.port(), n, size, false);
  std::printf("  through the WebRTC link: %8.1f ms  %9.0f msg/s\n", r * 1000, n / r);
  std::printf("ratios (time): memory/direct %.2f  WebRTC/direct %.2f  WebRTC/memory %.2f\n", m / d, r / d, r / m);
  std::printf("goal WebRTC >= %.0f msg/s (%.2f x): %s\n", kGoalRTC, (n / r) / kGoalRTC,
              n / r >= kGoalRTC ? "met" : "NOT met");
  return 0;
}
