// The SSH server that runs on "ssh" streams: no TCP port, no client
// authentication (whoever has linked may use it), the user's command
// runner for "exec", the shell derived from it for "shell", the "sftp"
// subsystem in-process (sftp.h), the "zelk-eval" subsystem (eval.h) and
// "direct-tcpip" forwarding through the network policy's dialer.
//
// libssh is blocking, so each SSH connection holds one worker of the
// server's own pool for its whole life; the pool's size is the session
// limit, and TryAdmit refuses a connection beyond it at once. Everything of
// one connection (its channels, their processes' pipes and terminals) is
// polled by that one worker, in libssh's non-blocking mode once the key
// exchange is done: no thread per process or channel, and no channel waits
// for another.
//
// Output goes to a channel only as far as the client's window allows; the
// rest waits, for as long as the connection lives, and the child's pipe is
// not read meanwhile, so a client that stops reading slows the command down
// instead of losing its output. What a client sends waits in libssh's
// buffer and in one bounded buffer per channel; a client that sends past
// the window it was given breaks the protocol and loses its connection.
// What a connection holds for its clients is covered with units of the
// shared budget as it grows and shrinks: a channel opens only when a first
// unit fits, and a connection that would need more than the budget has left
// ends (ENOBUFS).
//
// Each command runs in a new session and process group under a keeper
// (spawn.h) that ends everything it started when its session is over; a
// signal from the client is a real POSIX signal to that group and a death
// by signal is reported as "exit-signal". Environment requests are taken
// only for an allow-list of names (LANG, LANGUAGE, LC_*, TERM, COLORTERM,
// TZ): the runner may be what confines the page's commands (a container,
// a sandbox, another machine), and a name such as LD_PRELOAD, BASH_ENV or
// DOCKER_HOST would act on the runner itself, outside what it confines.
//
// A forward's dial runs on the event loop, never on the connection's
// worker: the connection's other channels go on meanwhile. libssh 0.10
// refuses a channel only as "administratively prohibited" without a text,
// so a refused or failed dial is told to the client that way. A channel
// that is over is let go once the client has closed it too, so a
// multiplexing client may open any number of channels in turn (at most 32
// at once).
//
// Thread-safety: every method is safe from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/result.h"
#include "base/thread_annotations.h"
#include "fence/fence_set.h"
#include "loop/clock.h"
#include "loop/task.h"
#include "loop/pool.h"
#include "policy/conn.h"
#include "policy/dialer.h"
#include "sshd/hostkey.h"

namespace zelk::link {
class DescriptorShare;
}

namespace zelk::sshd {

// "zelk runs no commands on this machine: it was started without a runner"
extern const char* const kNoRunner;

// "zelk: forwarding is not allowed from this machine: permission denied";
// matches a permission test (base::Is with EACCES).
[[nodiscard]] base::Error ErrForwardRefused();

// How many SSH connections may be served at once unless configured.
inline constexpr int kDefaultMaxSessions = 8;

// Opens the TCP connection of a "direct-tcpip" channel ("host:port",
// "[v6]:port") as a task on the event loop; `ctx` bounds it. A refusal that
// matches EACCES (a policy denial does) is "administratively prohibited" to
// the client.
using DialFunc =
    std::function<loop::Task<base::Result<policy::Conn>>(base::Context ctx, std::string network, std::string address)>;

// Takes `n` bytes from a shared budget for as long as the returned handle
// lives; null when they do not fit now.
using ReserveFunc = std::function<std::shared_ptr<void>(int64_t n)>;

// A DialFunc that refuses every forward with ErrForwardRefused().
[[nodiscard]] DialFunc RefuseAll();

// A DialFunc through the network policy's dialer (copied).
[[nodiscard]] DialFunc PolicyDialer(policy::Dialer dialer);

struct Config {
  HostKey hostKey;                  // required
  std::vector<std::string> runner;  // bash -c
  std::vector<std::string> shell;   // empty: ShellFor(runner)
  // The REPL behind the "zelk-eval" subsystem; empty: none.
  std::vector<std::string> eval;
  // How long the REPL must be silent before an evaluation is complete;
  // zero or negative: 500 ms.
  std::chrono::nanoseconds evalQuiet{0};
  DialFunc dialer;  // empty: RefuseAll()
  std::string dir;  // empty: the home folder, when known
  bool noSFTP = false;
  int maxSessions = kDefaultMaxSessions;
  // How long the key exchange may take; zero or negative: 30 s. Nothing
  // after it has a time limit: output waits for the window as long as the
  // connection lives.
  std::chrono::nanoseconds handshakeTimeout{0};
  // The folders SFTP never serves; null: the process's fence, built on
  // first use by a worker.
  std::shared_ptr<const fence::FenceSet> fence;
  // The clock of the REPL's quiet time, of a finished command's output
  // drain and of Close's wait for key exchanges; null: the steady clock.
  std::shared_ptr<loop::Clock> clock;
};

class EvalHost;
namespace internal {
class Tree;
}

// Whether an "env" request may set `name`.
[[nodiscard]] bool EnvAllowed(std::string_view name);

class Server {
 public:
  // Fails with "sshd: a host key is required" without one.
  [[nodiscard]] static base::Result<std::shared_ptr<Server>> New(Config cfg);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  const Config& config() const { return cfg_; }
  const std::vector<std::string>& shell() const { return shell_; }
  // The evaluation host; null without Config::eval.
  EvalHost* evalHost() const { return eval_.get(); }
  // The fence SFTP honours (built on first call; blocks on the file system).
  const fence::FenceSet& fence() const;

  // Takes one of the session slots; false when all are taken (or the
  // server is closed). Every true must be matched by one Leave.
  [[nodiscard]] bool TryAdmit();
  void Leave();

  // The workers that serve admitted connections.
  loop::Pool& pool() { return *pool_; }

  // Runs one SSH connection over `fd` (a connected stream socket, owned
  // from here on) until it ends; blocks. What its channels hold is reserved
  // through `reserve` (null: nothing is counted), the descriptors of their
  // forwards and processes from `descriptors` (null: a share of the
  // connection's own). "sshd: server closed" when closed.
  base::Error ServeFd(int fd, ReserveFunc reserve = nullptr,
                      std::shared_ptr<link::DescriptorShare> descriptors = nullptr);

  // Closed for good: new connections and channels are refused, every
  // running command's group is killed and key exchanges still under way are
  // ended; returns once those have let go of their workers (a few seconds
  // at most), so call it off the event loop. Established connections stay
  // until their client or link ends them.
  void Close();
  bool closed() const;

  // Process tracking for Close; used by the connections.
  bool Track(const std::shared_ptr<internal::Tree>& tree);
  void Untrack(const internal::Tree* tree);

 private:
  explicit Server(Config cfg);

  Config cfg_;
  std::vector<std::string> shell_;
  std::unique_ptr<loop::Pool> pool_;
  std::unique_ptr<EvalHost> eval_;
  std::atomic<int> admitted_{0};
  mutable base::Mutex mu_;
  bool closed_ ZELK_GUARDED_BY(mu_) = false;
  std::set<std::shared_ptr<internal::Tree>> procs_ ZELK_GUARDED_BY(mu_);
  // The sockets of connections still in their key exchange, and how many
  // workers still hold libssh state of an exchange.
  std::set<int> handshakes_ ZELK_GUARDED_BY(mu_);
  int exchanging_ ZELK_GUARDED_BY(mu_) = 0;
  base::CondVar handshakesDone_;
};

}  // namespace zelk::sshd
