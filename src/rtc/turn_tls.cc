#include "rtc/turn_tls.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

#include "rtc/dtls.h"

namespace zelk::rtc::internal {
namespace {

constexpr int kConnectTimeoutMs = 5000;
constexpr int kHandshakeTimeoutMs = 10000;

bool IsAddressLiteral(const std::string& host) {
  in6_addr a{};
  return inet_pton(AF_INET, host.c_str(), &a) == 1 || inet_pton(AF_INET6, host.c_str(), &a) == 1;
}

// Waits for `events` on `fd` or the stop descriptor; false on stop,
// time-out or error.
bool WaitFor(int fd, short events, int stopFd, int timeoutMs) {
  pollfd p[2] = {{fd, events, 0}, {stopFd, POLLIN, 0}};
  int rc;
  do {
    rc = poll(p, 2, timeoutMs);
  } while (rc < 0 && errno == EINTR);
  return rc > 0 && p[1].revents == 0 && (p[0].revents & (events | POLLHUP | POLLERR)) != 0;
}

bool SendAll(int fd, const char* data, std::size_t n) {
  while (n > 0) {
    ssize_t w = send(fd, data, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    data += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

}  // namespace

struct TlsTunnel::State {
  TlsTunnelOptions options;
  int listenFd = -1;
  int stopFd = -1;
  std::uint16_t port = 0;
  SSL_CTX* ctx = nullptr;
  std::jthread thread;

  ~State() {
    if (listenFd >= 0) close(listenFd);
    if (stopFd >= 0) close(stopFd);
    SSL_CTX_free(ctx);
  }

  void Run() {
    pthread_setname_np(pthread_self(), "rtc-turn-tls");
    for (;;) {
      if (!WaitFor(listenFd, POLLIN, stopFd, -1)) return;
      int client = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      Serve(client);
      close(client);
    }
  }

  // Connects to the server; -1 on failure (logged).
  int Connect() {
    sockaddr_storage ss{};
    socklen_t len = 0;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
    if (inet_pton(AF_INET, options.address.c_str(), &v4->sin_addr) == 1) {
      v4->sin_family = AF_INET;
      v4->sin_port = htons(options.port);
      len = sizeof *v4;
    } else if (inet_pton(AF_INET6, options.address.c_str(), &v6->sin6_addr) == 1) {
      v6->sin6_family = AF_INET6;
      v6->sin6_port = htons(options.port);
      len = sizeof *v6;
    } else {
      return -1;
    }
    int fd = socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    int rc = connect(fd, reinterpret_cast<sockaddr*>(&ss), len);
    if (rc < 0 && errno == EINPROGRESS) {
      int err = ETIMEDOUT;
      if (WaitFor(fd, POLLOUT, stopFd, kConnectTimeoutMs)) {
        socklen_t elen = sizeof err;
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &elen);
      }
      rc = err == 0 ? 0 : -1;
      errno = err;
    }
    if (rc < 0) {
      options.log.Logf(Level::kError, "turns server {}:{}: connect: {}", options.host, options.port,
                       std::strerror(errno));
      close(fd);
      return -1;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
  }

  // Drives a non-blocking SSL call until it completes; false on failure or
  // stop.
  template <class F>
  bool Drive(SSL* ssl, int fd, int timeoutMs, F&& call, int& result) {
    for (;;) {
      result = call();
      if (result > 0) return true;
      int err = SSL_get_error(ssl, result);
      if (err == SSL_ERROR_WANT_READ) {
        if (!WaitFor(fd, POLLIN, stopFd, timeoutMs)) return false;
      } else if (err == SSL_ERROR_WANT_WRITE) {
        if (!WaitFor(fd, POLLOUT, stopFd, timeoutMs)) return false;
      } else {
        return false;
      }
    }
  }

  void Serve(int client) {
    int server = Connect();
    if (server < 0) return;
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, server);
    if (IsAddressLiteral(options.host)) {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), options.host.c_str());
    } else {
      SSL_set_tlsext_host_name(ssl, options.host.c_str());
      SSL_set1_host(ssl, options.host.c_str());
    }
    int rc = 0;
    ERR_clear_error();
    if (!Drive(ssl, server, kHandshakeTimeoutMs, [&] { return SSL_connect(ssl); }, rc)) {
      long verify = SSL_get_verify_result(ssl);
      std::string why = verify != X509_V_OK
                            ? std::string("certificate verify failed: ") + X509_verify_cert_error_string(verify)
                            : OpenSslText();
      options.log.Logf(Level::kError, "turns server {}:{}: tls: {}", options.host, options.port, why);
      SSL_free(ssl);
      close(server);
      return;
    }
    Relay(ssl, client, server);
    SSL_free(ssl);
    close(server);
  }

  // Carries bytes both ways until either side ends.
  void Relay(SSL* ssl, int client, int server) {
    char buf[16384];
    for (;;) {
      if (SSL_pending(ssl) == 0) {
        pollfd p[3] = {{client, POLLIN, 0}, {server, POLLIN, 0}, {stopFd, POLLIN, 0}};
        int rc = poll(p, 3, -1);
        if (rc < 0 && errno == EINTR) continue;
        if (rc < 0 || p[2].revents != 0) return;
        if (p[0].revents != 0) {
          ssize_t n = recv(client, buf, sizeof buf, 0);
          if (n <= 0) return;
          int w = 0;
          if (!Drive(ssl, server, -1, [&] { return SSL_write(ssl, buf, static_cast<int>(n)); }, w)) return;
        }
        if (p[1].revents == 0) continue;
      }
      int n = SSL_read(ssl, buf, sizeof buf);
      if (n > 0) {
        if (!SendAll(client, buf, static_cast<std::size_t>(n))) return;
        continue;
      }
      int err = SSL_get_error(ssl, n);
      if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) return;
    }
  }
};

base::Result<std::unique_ptr<TlsTunnel>> TlsTunnel::Start(TlsTunnelOptions options) {
  auto s = std::make_unique<State>();
  s->options = std::move(options);
  s->ctx = SSL_CTX_new(TLS_client_method());
  if (s->ctx == nullptr) return base::Errorf("turns: new context: {}", OpenSslText());
  SSL_CTX_set_min_proto_version(s->ctx, TLS1_2_VERSION);
  SSL_CTX_set_verify(s->ctx, SSL_VERIFY_PEER, nullptr);
  int loaded = s->options.caFile.empty()
                   ? SSL_CTX_set_default_verify_paths(s->ctx)
                   : SSL_CTX_load_verify_locations(s->ctx, s->options.caFile.c_str(), nullptr);
  if (loaded != 1) return base::Errorf("turns: trust store {:?}: {}", s->options.caFile, OpenSslText());
  s->stopFd = eventfd(0, EFD_CLOEXEC);
  s->listenFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s->stopFd < 0 || s->listenFd < 0) return base::Errorf("turns: socket: {}", std::strerror(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (bind(s->listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(s->listenFd, 4) != 0 ||
      getsockname(s->listenFd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return base::Errorf("turns: listen: {}", std::strerror(errno));
  }
  s->port = ntohs(addr.sin_port);
  State* raw = s.get();
  s->thread = std::jthread([raw] { raw->Run(); });
  return std::unique_ptr<TlsTunnel>(new TlsTunnel(std::move(s)));
}

TlsTunnel::TlsTunnel(std::unique_ptr<State> state) : state_(std::move(state)) {}

TlsTunnel::~TlsTunnel() {
  std::uint64_t one = 1;
  (void)!write(state_->stopFd, &one, sizeof one);
  if (state_->thread.joinable()) state_->thread.join();
}

std::uint16_t TlsTunnel::localPort() const { return state_->port; }

}  // namespace zelk::rtc::internal
