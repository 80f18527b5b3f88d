// The SSH server that runs on "ssh" streams: no TCP port, no client
// authentication (whoever has linked may use it), the user's command
// runner for "exec", the shell derived from it for "shell", the "sftp"
// subsystem in-process (sftp.h), the "zelk-eval" subsystem (eval.h) and
// "direct-tcpip" forwarding through the network policy's dialer.
//
// libssh is blocking, so each SSH connection holds one worker of the
// server's own pool for its whole life; the pool's size is the session
// limit, and TryAdmit refuses a connection beyond it at once. Everything of
// one connection (its channels, their processes' pipes, terminals and
// pidfds) is polled by that one worker: no thread per process or channel.
//
// Each command runs in a new session and process group; a signal from the
// client is a real POSIX signal to that group and a death by signal is
// reported as "exit-signal". Environment requests are taken only for an
// allow-list of names (LANG, LANGUAGE, LC_*, TERM, COLORTERM, TZ); names
// such as LD_PRELOAD or BASH_ENV are refused.
//
// A forward's dial runs on its connection's worker, so that connection's
// other channels wait for it (at most 30 s, the dial's limit); libssh 0.10
// refuses a channel only as "administratively prohibited" without a text,
// so a refused or failed dial is told to the client that way. A channel
// that is over is let go, so a multiplexing client may open any number of
// channels in turn (at most 32 at once).
//
// Thread-safety: every method is safe from any thread.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "caps/fs/fence.h"
#include "loop/pool.h"
#include "policy/conn.h"
#include "policy/dialer.h"
#include "sshd/hostkey.h"

namespace zelk::sshd {

// "zelk runs no commands on this machine: it was started without a runner"
extern const char* const kNoRunner;

// "zelk: forwarding is not allowed from this machine: permission denied";
// matches a permission test (base::Is with EACCES).
[[nodiscard]] base::Error ErrForwardRefused();

// How many SSH connections may be served at once unless configured.
inline constexpr int kDefaultMaxSessions = 8;

// Opens the TCP connection of a "direct-tcpip" channel ("host:port",
// "[v6]:port"); called on a connection's worker, so it may block until
// `ctx` ends. A refusal that matches EACCES (a policy denial does) is
// "administratively prohibited" to the client.
using DialFunc =
    std::function<base::Result<policy::Conn>(const base::Context& ctx, std::string_view network, std::string_view address)>;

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
  DialFunc dialer;                  // empty: RefuseAll()
  std::string dir;                  // empty: the home folder, when known
  bool noSFTP = false;
  int maxSessions = kDefaultMaxSessions;
  // The folders SFTP never serves; null: the process's fence, built on
  // first use by a worker.
  std::shared_ptr<const caps::fs::FenceSet> fence;
};

class EvalHost;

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
  const caps::fs::FenceSet& fence() const;

  // Takes one of the session slots; false when all are taken (or the
  // server is closed). Every true must be matched by one Leave.
  [[nodiscard]] bool TryAdmit();
  void Leave();

  // The workers that serve admitted connections.
  loop::Pool& pool() { return *pool_; }

  // Runs one SSH connection over `fd` (a connected stream socket, owned
  // from here on) until it ends; blocks. "sshd: server closed" when closed.
  base::Error ServeFd(int fd);

  // Closed for good: new connections and channels are refused and every
  // running process group is killed. Open connections stay until their
  // client or link ends them.
  void Close();
  bool closed() const;

  // Process tracking for Close; used by the connections.
  bool Track(pid_t pgid);
  void Untrack(pid_t pgid);

 private:
  explicit Server(Config cfg);

  Config cfg_;
  std::vector<std::string> shell_;
  std::unique_ptr<loop::Pool> pool_;
  std::unique_ptr<EvalHost> eval_;
  std::atomic<int> admitted_{0};
  mutable std::mutex mu_;
  bool closed_ = false;
  std::set<pid_t> procs_;
};

}  // namespace zelk::sshd
