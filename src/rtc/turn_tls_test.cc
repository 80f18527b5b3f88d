// The TLS tunnel on its own: a GLib loop of the test's plays the network
// thread, and small servers of the test play the TURN server.
#include "rtc/turn_tls.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "rtc/testing/turn_server.h"
#include "testkit/wait.h"

namespace zelk::rtc::internal {
namespace {

using namespace std::chrono_literals;

// A GLib main loop on a thread of its own, as the rtc network thread runs.
class LoopThread {
 public:
  LoopThread() : context_(g_main_context_new()), loop_(g_main_loop_new(context_, FALSE)) {
    thread_ = std::thread([this] {
      g_main_context_push_thread_default(context_);
      g_main_loop_run(loop_);
      g_main_context_pop_thread_default(context_);
    });
  }
  ~LoopThread() {
    Run([this] { g_main_loop_quit(loop_); });
    thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }

  GMainContext* context() const { return context_; }

  // Runs `fn` on the loop's thread and waits for it.
  void Run(std::function<void()> fn) {
    std::promise<void> done;
    struct Call {
      std::function<void()> fn;
      std::promise<void>* done;
    } call{std::move(fn), &done};
    g_main_context_invoke(
        context_,
        [](gpointer p) -> gboolean {
          auto* c = static_cast<Call*>(p);
          c->fn();
          c->done->set_value();
          return G_SOURCE_REMOVE;
        },
        &call);
    done.get_future().wait();
  }

 private:
  GMainContext* context_;
  GMainLoop* loop_;
  std::thread thread_;
};

// A listening TCP socket on 127.0.0.1.
struct Listener {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  std::uint16_t port = 0;
  explicit Listener(bool listening = true) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    if (listening) listen(fd, 16);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~Listener() { close(fd); }
};

int Dial(std::uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
  return fd;
}

// Whether the tunnel ended `fd` (end of stream or reset) within `timeout`.
bool EndedWithin(int fd, std::chrono::milliseconds timeout) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, static_cast<int>(timeout.count())) != 1) return false;
  char c;
  return recv(fd, &c, 1, MSG_DONTWAIT) <= 0;
}

struct Lines {
  std::mutex mu;
  std::vector<std::string> lines;
  LogFunction Sink() {
    return [this](const std::string& line) {
      std::lock_guard lock(mu);
      lines.push_back(line);
    };
  }
  bool Has(const std::string& text) {
    std::lock_guard lock(mu);
    for (const auto& l : lines) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }
};

class TlsTunnelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "zelk-tls-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    ASSERT_FALSE(testing::MakeCertificates(dir_));
    auto trust = TlsTrust::Load(dir_ + "/ca.pem");
    ASSERT_TRUE(trust.ok()) << trust.error();
    trust_ = *trust;
  }
  void TearDown() override {
    loop_.Run([this] { tunnel_.reset(); });
    std::filesystem::remove_all(dir_);
  }

  // Starts the tunnel to 127.0.0.1:`port` on the loop.
  void StartTunnel(std::uint16_t port) {
    loop_.Run([&] {
      auto t = TlsTunnel::Start({.context = loop_.context(),
                                 .trust = trust_,
                                 .address = "127.0.0.1",
                                 .port = port,
                                 .host = "localhost",
                                 .log = Logger(lines_.Sink(), "ice")});
      ASSERT_TRUE(t.ok()) << t.error();
      tunnel_ = std::move(*t);
    });
    ASSERT_TRUE(tunnel_);
  }

  std::string dir_;
  std::shared_ptr<TlsTrust> trust_;
  Lines lines_;
  LoopThread loop_;
  std::unique_ptr<TlsTunnel> tunnel_;  // touched on the loop only
};

// A TLS echo server for one connection, on a thread of the test.
class EchoServer {
 public:
  explicit EchoServer(const std::string& dir) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_file(ctx_, (dir + "/server.pem").c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_use_PrivateKey_file(ctx_, (dir + "/server.key").c_str(), SSL_FILETYPE_PEM);
    thread_ = std::thread([this] { Serve(); });
  }
  ~EchoServer() {
    shutdown(listener_.fd, SHUT_RDWR);
    if (int fd = conn_.load(); fd >= 0) shutdown(fd, SHUT_RDWR);
    thread_.join();
    SSL_CTX_free(ctx_);
  }
  std::uint16_t port() const { return listener_.port; }

 private:
  void Serve() {
    // OpenSSL writes with write(2): the tunnel ending the connection first
    // must not end the test with SIGPIPE.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    int fd = accept4(listener_.fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    conn_ = fd;
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
      char buf[16384];
      for (int n; (n = SSL_read(ssl, buf, sizeof buf)) > 0;) {
        if (SSL_write(ssl, buf, n) != n) break;
      }
    }
    SSL_free(ssl);
    conn_ = -1;
    close(fd);
  }

  Listener listener_;
  SSL_CTX* ctx_ = nullptr;
  std::atomic<int> conn_{-1};
  std::thread thread_;
};

std::uint8_t PatternAt(std::size_t i) { return static_cast<std::uint8_t>(i * 13 + (i >> 12)); }

// libnice stops reading while the server keeps sending, and the server stops
// reading in turn: the tunnel must hold back instead of dropping or
// reordering, and carry everything once libnice reads again.
TEST_F(TlsTunnelTest, HoldsBackBothWaysAndLosesNothing) {
  EchoServer echo(dir_);
  StartTunnel(echo.port());
  int fd = Dial(tunnel_->localPort());
  // Written until every buffer on the way is full, then 1 MiB more.
  std::atomic<bool> blocked{false}, done{false};
  std::atomic<std::size_t> written{0};
  std::thread writer([&] {
    std::vector<std::uint8_t> chunk(65536);
    std::size_t total = 0, extra = 0;
    while (extra < (1u << 20)) {
      for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = PatternAt(total + i);
      std::size_t off = 0;
      while (off < chunk.size()) {
        ssize_t n = send(fd, chunk.data() + off, chunk.size() - off, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
          off += static_cast<std::size_t>(n);
          continue;
        }
        if (errno != EAGAIN) return;
        blocked = true;
        pollfd p{fd, POLLOUT, 0};
        if (poll(&p, 1, 60000) != 1) return;
      }
      total += chunk.size();
      written = total;
      if (blocked) extra += chunk.size();
    }
    done = true;
  });
  // Nothing is read until the writer has stood still for a while: every
  // buffer on the way, the tunnel's included, is full by then.
  EXPECT_TRUE(testkit::WaitUntil([&] { return blocked.load(); }, 60s, "the writer to block"));
  for (std::size_t seen = written + 1, i = 0; seen != written && i < 200; ++i) {
    seen = written;
    std::this_thread::sleep_for(300ms);
  }
  std::size_t got = 0, wrong = 0;
  std::vector<std::uint8_t> buf(65536);
  while (!done || got < written) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 30000) != 1) break;
    ssize_t n = recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) wrong += buf[i] != PatternAt(got + i);
    got += static_cast<std::size_t>(n);
  }
  writer.join();
  EXPECT_TRUE(done);
  EXPECT_EQ(got, written.load());
  EXPECT_EQ(wrong, 0u);
  close(fd);
}

// A server that cannot be reached or does not speak TLS: libnice's
// connection is ended at once and the log says why.
struct RefusedCase {
  const char* name;
  bool listening;  // a server that accepts, then closes without a word
  const char* logged;
};

class TlsTunnelRefusal : public TlsTunnelTest, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(TlsTunnelRefusal, EndsTheConnectionAndSaysWhy) {
  Listener server(GetParam().listening);
  StartTunnel(server.port);
  std::thread closer;
  if (GetParam().listening) {
    closer = std::thread([&] {
      int fd = accept4(server.fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) close(fd);
    });
  }
  int fd = Dial(tunnel_->localPort());
  EXPECT_TRUE(EndedWithin(fd, 10s));
  if (closer.joinable()) closer.join();
  EXPECT_TRUE(lines_.Has(GetParam().logged)) << GetParam().logged;
  close(fd);
}

INSTANTIATE_TEST_SUITE_P(Cases, TlsTunnelRefusal,
                         ::testing::Values(RefusedCase{"NothingListening", false, ": connect: Connection refused"},
                                           RefusedCase{"NotTls", true,
                                                       ": tls: connection closed during the handshake"}),
                         [](const auto& info) { return std::string(info.param.name); });

// A local program that opens connection after connection gets at most
// kMaxTunnelConnections carried; the rest are closed at once.
TEST_F(TlsTunnelTest, CarriesAtMostItsLimitAtOnce) {
  Listener silent;  // accepts (in the kernel) and never answers the handshake
  StartTunnel(silent.port);
  std::vector<int> fds;
  for (std::size_t i = 0; i < kMaxTunnelConnections; ++i) fds.push_back(Dial(tunnel_->localPort()));
  int extra = Dial(tunnel_->localPort());
  EXPECT_TRUE(EndedWithin(extra, 10s));
  for (int fd : fds) EXPECT_FALSE(EndedWithin(fd, 0ms));
  EXPECT_TRUE(lines_.Has("more than 8 connections at once"));
  for (int fd : fds) close(fd);
  close(extra);
}

}  // namespace
}  // namespace zelk::rtc::internal
