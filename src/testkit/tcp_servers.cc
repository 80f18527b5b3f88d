/*
 * Two loopback test servers built on a shared Poller: a nonblocking listener, an epoll set and an
 * eventfd, served by one thread. That thread passes each accepted socket to an `accepted` handler
 * and each other ready descriptor to a `ready` handler. EchoServer keeps, per connection, the
 * bytes not yet echoed, and half-closes once the peer's EOF is reached and everything is written;
 * HoldServer only waits for the peer to close. Each server's State holds its connections and,
 * declared last, its Poller, and each destructor stops the poller before closing the connections
 * that remain.
 */
#include "testkit/tcp_servers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <thread>
#include <vector>

namespace zelk::testkit {

base::Result<int> ListenLoopback(int* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return base::FromErrno(errno, "listen on 127.0.0.1: socket");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The zeroed address leaves the port at 0, so bind takes a free port, which getsockname then
  // reads back.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4096) != 0) {
    int code = errno;
    ::close(fd);
    return base::FromErrno(code, "listen on 127.0.0.1");
  }
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

namespace {

// The listener, the epoll set and the thread both servers run on. The
// handlers run on that thread; Stop ends it before the owner's state goes.
class Poller {
 public:
  ~Poller() { Stop(); }

  base::Error Start(int maxEvents, std::function<void(int)> accepted, std::function<void(int)> ready) {
    auto fd = ListenLoopback(&port_);
    if (!fd.ok()) return fd.error();
    listen_ = *fd;
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // On this failure the descriptors already opened stay in the members, and the destructor's
    // Stop closes them.
    if (epoll_ < 0 || wake_ < 0) return base::FromErrno(errno, "server: epoll");
    Add(listen_, EPOLLIN);
    Add(wake_, EPOLLIN);
    thread_ = std::jthread([this, maxEvents, accepted = std::move(accepted), ready = std::move(ready)] {
      Run(maxEvents, accepted, ready);
    });
    return {};
  }

  // Ends the thread and closes the listener. Idempotent.
  void Stop() {
    if (thread_.joinable()) {
      // Writing to the eventfd makes epoll_wait return with wake_, which ends Run. Assigning an
      // empty jthread then joins the thread, so the descriptors below are closed only after it has
      // stopped.
      uint64_t one = 1;
      (void)!::write(wake_, &one, sizeof one);
      thread_ = {};
    }
    for (int* fd : {&listen_, &wake_, &epoll_}) {
      if (*fd >= 0) ::close(*fd);
      *fd = -1;
    }
  }

  int port() const { return port_; }

  void Add(int fd, uint32_t events) { Control(EPOLL_CTL_ADD, fd, events); }
  void Modify(int fd, uint32_t events) { Control(EPOLL_CTL_MOD, fd, events); }
  void Close(int fd) {
    ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
    ::close(fd);
  }

 private:
  void Control(int op, int fd, uint32_t events) {
    epoll_event ev{};
    ev.events = events;
    ev.data.fd = fd;
    ::epoll_ctl(epoll_, op, fd, &ev);
  }

  void Run(int maxEvents, const std::function<void(int)>& accepted, const std::function<void(int)>& ready) {
    std::vector<epoll_event> events(maxEvents);
    for (;;) {
      int n = ::epoll_wait(epoll_, events.data(), events.size(), -1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return;
      for (int i = 0; i < n; ++i) {
        int fd = events[i].data.fd;
        // The wake ends the thread at once, leaving any other events of the same batch unhandled.
        if (fd == wake_) return;
        if (fd == listen_) {
          // The listener is nonblocking, so this accepts until accept4 fails, e.g. with EAGAIN.
          for (int c; (c = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK)) >= 0;) accepted(c);
          continue;
        }
        ready(fd);
      }
    }
  }

  int listen_ = -1, epoll_ = -1, wake_ = -1, port_ = 0;
  std::jthread thread_;
};

}  // namespace

// ---------------------------------------------------------------------------

struct EchoServer::State {
  struct Conn {
    std::vector<uint8_t> pending;  // read and not yet echoed
    bool eof = false;
  };

  void Drop(int fd) {
    poller.Close(fd);
    conns.erase(fd);
  }

  // Writes what is pending; false when the connection failed.
  bool Flush(int fd, Conn& c) {
    size_t off = 0;
    while (off < c.pending.size()) {
      ssize_t w = ::send(fd, c.pending.data() + off, c.pending.size() - off, MSG_NOSIGNAL);
      if (w < 0) {
        if (errno == EAGAIN) break;
        return false;
      }
      off += w;
    }
    c.pending.erase(c.pending.begin(), c.pending.begin() + off);
    return true;
  }

  void Serve(int fd) {
    Conn& c = conns[fd];
    if (!Flush(fd, c)) return Drop(fd);
    // Reads only once nothing is pending. For example, 256 KiB read and 100 KiB sent before EAGAIN
    // leaves 156 KiB pending, so reading stops until EPOLLOUT.
    while (c.pending.empty() && !c.eof) {
      ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
      if (n < 0) {
        if (errno == EAGAIN) break;
        return Drop(fd);
      }
      if (n == 0) {
        c.eof = true;
        break;
      }
      // buf is one buffer for every connection; this holds only because just the poller's thread
      // calls Serve.
      c.pending.assign(buf.begin(), buf.begin() + n);
      if (!Flush(fd, c)) return Drop(fd);
    }
    if (c.eof && c.pending.empty()) {
      ::shutdown(fd, SHUT_WR);
      return Drop(fd);
    }
    // The descriptor is edge-triggered, and Serve has read or written until EAGAIN or EOF before
    // re-arming. It waits for EPOLLOUT while bytes are pending and for EPOLLIN otherwise.
    poller.Modify(fd, EPOLLET | (c.pending.empty() ? EPOLLIN : EPOLLOUT) | EPOLLRDHUP);
  }

  std::atomic<size_t> accepted{0};
  // Only the poller's thread touches these, until Stop.
  std::map<int, Conn> conns;
  std::vector<uint8_t> buf = std::vector<uint8_t>(256 * 1024);
  Poller poller;  // last: its thread ends before the state above goes
};

base::Result<std::unique_ptr<EchoServer>> EchoServer::Start() {
  auto st = std::make_unique<State>();
  State* s = st.get();
  base::Error err = s->poller.Start(
      256,
      [s](int c) {
        // The entry exists before Add, so an event that arrives for c already passes the check in
        // the ready handler.
        s->conns[c];
        s->accepted++;
        s->poller.Add(c, EPOLLIN | EPOLLET | EPOLLRDHUP);
        s->Serve(c);
      },
      [s](int fd) {
        // Events for a descriptor no longer in conns, e.g. one dropped earlier in the same batch,
        // are ignored.
        if (s->conns.count(fd)) s->Serve(fd);
      });
  if (err) return base::Wrap(err, "echo server");
  return std::unique_ptr<EchoServer>(new EchoServer(std::move(st)));
}

EchoServer::EchoServer(std::unique_ptr<State> st) : st_(std::move(st)) {}

EchoServer::~EchoServer() {
  st_->poller.Stop();
  for (auto& [fd, c] : st_->conns) ::close(fd);
}

int EchoServer::port() const { return st_->poller.port(); }
size_t EchoServer::accepted() const { return st_->accepted; }

// ---------------------------------------------------------------------------

struct HoldServer::State {
  std::atomic<long> held{0};
  std::set<int> conns;  // the poller's thread's, until Stop
  Poller poller;        // last: its thread ends before the state above goes
};

base::Result<std::unique_ptr<HoldServer>> HoldServer::Start() {
  auto st = std::make_unique<State>();
  State* s = st.get();
  base::Error err = s->poller.Start(
      512,
      [s](int c) {
        s->conns.insert(c);
        s->held = s->conns.size();
        // Only the peer's close wakes us: data is never read.
        s->poller.Add(c, EPOLLRDHUP);
      },
      [s](int fd) {
        // Only EPOLLRDHUP was asked for, plus the EPOLLHUP and EPOLLERR that epoll always reports,
        // so any event here means the peer closed or the socket failed.
        s->poller.Close(fd);
        s->conns.erase(fd);
        s->held = s->conns.size();
      });
  if (err) return base::Wrap(err, "hold server");
  return std::unique_ptr<HoldServer>(new HoldServer(std::move(st)));
}

HoldServer::HoldServer(std::unique_ptr<State> st) : st_(std::move(st)) {}

HoldServer::~HoldServer() {
  st_->poller.Stop();
  for (int fd : st_->conns) ::close(fd);
}

int HoldServer::port() const { return st_->poller.port(); }
long HoldServer::held() const { return st_->held; }

}  // namespace zelk::testkit
