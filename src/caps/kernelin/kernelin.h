// Kernel ingress: makes the servers the wendle page runs on its own ports
// (page-side ports) reachable from this machine as plain HTTP servers.
//
// A local client asks for http://<port>.kernel.localhost[:<listening
// port>]/...; the listener on 127.0.0.1 reads and checks the first request
// head, opens a "kernel" stream ({"kind":"kernel","port":<port>}) on the
// newest live link whose page listed "kernel-in" in its hello, sends the
// bytes read so far down it and then joins the connection and the stream
// byte for byte (tcp::Pipe). Everything after the first head, later requests
// on the connection included, passes to the page unread. Failures before
// the stream exists are answered with a short plain-text response carrying
// "X-Proxy-Error: 1".
//
// One Service is made per serving cycle: Pick the port, New, Add every link
// that comes up (listening starts with the first page that opts in), Close
// at the end.
//
// Thread-safety: every method may be called from any thread, except Close,
// which waits for the service's tasks and so must not run on a loop thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "link/descriptors.h"
#include "link/link.h"
#include "loop/wait.h"
#include "policy/netip.h"

namespace zelk::node {
class Node;
}

namespace zelk::caps::kernelin {

using LogFunc = std::function<void(const std::string& line)>;

// Ports tried, in order, when port 80 cannot be bound.
inline constexpr uint16_t kFallbackPort = 17180;
inline constexpr int kFallbackPorts = 10;
// The page's own debugging port, never forwarded.
inline constexpr uint16_t kRefusedPort = 9222;
// Kernel opens waiting on the worker pool at once; later ones wait their
// turn, so a page that is slow to answer cannot take the pool from name
// lookups.
inline constexpr int kMaxOpening = 8;
// Client connections held at once; further ones are closed on accept.
inline constexpr size_t kMaxConns = 1024;

struct Config {
  // The port to listen on (the result of Pick); 0 takes any free port.
  uint16_t Port = 0;
  // Time to read the first request head; 30 s when zero or negative.
  std::chrono::nanoseconds HeadTimeout{0};
  // Time to open the kernel stream, the page's answer included; 10 s when
  // zero or negative.
  std::chrono::nanoseconds OpenTimeout{0};
  // Debug lines, each beginning "kernel"; silent when empty.
  LogFunc Logf;
  // Status lines for the user; silent when empty.
  LogFunc Status;
};

// The port to listen on for `port`: any port but 80 unchanged; 80 when
// 127.0.0.1:80 can be bound now, else the first free fallback port, after
// the log line "cannot listen on 127.0.0.1:80 (<reason>), so kernel
// services use port <n>"; 80 when none is free.
uint16_t Pick(uint16_t port, const LogFunc& log);

// "http://<host>.kernel.localhost/" for port 80, else with ":<port>".
std::string URL(std::string_view host, uint16_t port);

namespace internal {
// Pick with the fallback ports first, first+1, ... (count of them).
uint16_t PickAmong(uint16_t port, uint16_t first, int count, const LogFunc& log);
}  // namespace internal

// Adds a hello hook to `node` that sets the hello's kernel record to `port`.
void Announce(node::Node& node, uint16_t port);

class Service : public std::enable_shared_from_this<Service> {
 public:
  // Fills in the defaults; does not listen yet.
  static std::shared_ptr<Service> New(Config cfg);
  // Closes the service when its owner forgot to.
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Lets a link join once its page's hello lists "kernel-in" (a late hello
  // is waited for on a task of its own); the first link to join starts the
  // listener. The link leaves when it ends.
  void Add(std::shared_ptr<link::Link> link);
  // Listens (once; later calls return the first outcome). A failure is
  // final and reported once through Status.
  base::Error Listen();
  // The listening address; nullopt before listening or after a failure.
  std::optional<policy::AddrPort> Addr() const;
  // Stops listening, ends pending opens, closes every connection, and
  // waits for the accept and connection tasks. Returns the error of closing
  // the listener (none when it never listened). Idempotent.
  base::Error Close();

  // Links joined and not yet ended, oldest first; for tests.
  size_t Links() const;

  struct Conn;      // one accepted client connection
  struct Listener;  // the listening socket

 private:
  explicit Service(Config cfg);

  static loop::Task<void> waitHello(std::weak_ptr<Service> self, std::shared_ptr<link::Link> link);
  static loop::Task<void> watchLink(std::weak_ptr<Service> self, std::shared_ptr<link::Link> link, base::Context ctx);
  static loop::Task<void> accept(std::shared_ptr<Service> self, std::shared_ptr<Listener> ln);
  static loop::Task<void> handle(std::shared_ptr<Service> self, std::shared_ptr<Conn> conn);
  loop::Task<base::Result<std::shared_ptr<link::Stream>>> open(std::shared_ptr<link::Link> link, uint16_t port,
                                                               bool& deadlinePassed);

  // Records a connection; false when the service is closed or full.
  bool track(const std::shared_ptr<Conn>& c, std::string* why);
  void untrack(const std::shared_ptr<Conn>& c);
  std::shared_ptr<link::Link> current();
  void remove(const std::shared_ptr<link::Link>& link);
  void taskEnded();
  bool closing() const {
    base::MutexLock lock(mu_);
    return closed_;
  }
  void logf(const std::string& line) const {
    if (cfg_.Logf) cfg_.Logf(line);
  }
  void status(const std::string& line) const {
    if (cfg_.Status) cfg_.Status(line);
  }

  const Config cfg_;
  base::Context ctx_;
  base::Canceler cancel_;
  // The local clients' connections: a share of their own, so that local
  // programs cannot use up a page's.
  const std::shared_ptr<link::DescriptorShare> descriptors_ = link::DescriptorShare::New();

  mutable base::Mutex mu_;
  std::vector<std::shared_ptr<link::Link>> links_ ZELK_GUARDED_BY(mu_);
  std::shared_ptr<Listener> ln_ ZELK_GUARDED_BY(mu_);
  std::optional<policy::AddrPort> addr_ ZELK_GUARDED_BY(mu_);
  bool tried_ ZELK_GUARDED_BY(mu_) = false;
  base::Error err_ ZELK_GUARDED_BY(mu_);
  bool closed_ ZELK_GUARDED_BY(mu_) = false;
  std::set<std::shared_ptr<Conn>> conns_ ZELK_GUARDED_BY(mu_);
  int tasks_ ZELK_GUARDED_BY(mu_) = 0;  // the accept task and the connection tasks
  base::CondVar tasksDone_;             // tasks_ reached 0
  // Opens on the worker pool now, and the tasks waiting for a turn.
  int opening_ ZELK_GUARDED_BY(mu_) = 0;
  std::vector<std::shared_ptr<loop::Waker>> openWaiters_ ZELK_GUARDED_BY(mu_);
};

}  // namespace zelk::caps::kernelin
