#include "sshd/server.h"

#include <fcntl.h>
#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <libssh/server.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <list>
#include <map>
#include <optional>

#include <fmt/format.h>

#include "dirs/dirs.h"
#include "sshd/argv.h"

extern char** environ;

namespace zelk::sshd {

const char* const kNoRunner = "zelk runs no commands on this machine: it was started without a runner";

namespace {

using Clock = std::chrono::steady_clock;

// How long a finished process's output may stay quiet before the session
// ends without waiting for the pipe's end (a background child holding it).
constexpr auto kDrainIdle = std::chrono::seconds(2);
// Poll granularity of a connection's worker: the drain rule's tick.
constexpr int kPollMillis = 250;
// Channels one connection may have open; more are refused.
constexpr size_t kMaxChannels = 32;
// Bytes from the client held for a child that does not read its input.
constexpr size_t kMaxPendingInput = 1 << 20;
constexpr auto kHandshakeTimeout = std::chrono::seconds(30);

const std::map<std::string, int, std::less<>>& signalTable() {
  static const std::map<std::string, int, std::less<>> t = {
      {"ABRT", SIGABRT}, {"ALRM", SIGALRM}, {"FPE", SIGFPE},   {"HUP", SIGHUP},   {"ILL", SIGILL},
      {"INT", SIGINT},   {"KILL", SIGKILL}, {"PIPE", SIGPIPE}, {"QUIT", SIGQUIT}, {"SEGV", SIGSEGV},
      {"TERM", SIGTERM}, {"USR1", SIGUSR1}, {"USR2", SIGUSR2},
  };
  return t;
}

std::string signalName(int sig) {
  for (const auto& [name, n] : signalTable()) {
    if (n == sig) return name;
  }
  return fmt::format("SIG{}", sig);
}

std::string join(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) {
    if (!out.empty()) out += ' ';
    out += w;
  }
  return out;
}

int pidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// The environment of a child: the program's own, TERM for a terminal, then
// the session's accepted entries; a later name wins, compared without
// regard to case.
std::vector<std::string> childEnv(const std::string& term, const std::vector<std::string>& extra) {
  std::vector<std::string> all;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) all.emplace_back(*e);
  if (!term.empty()) all.push_back("TERM=" + term);
  for (const auto& e : extra) all.push_back(e);
  auto key = [](const std::string& entry) {
    std::string k = entry.substr(0, entry.find('='));
    for (auto& c : k) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return k;
  };
  std::vector<std::string> out;
  std::map<std::string, size_t> at;
  for (auto& e : all) {
    auto [it, fresh] = at.emplace(key(e), out.size());
    if (fresh) {
      out.push_back(std::move(e));
    } else {
      out[it->second] = std::move(e);
    }
  }
  return out;
}

class Conn;

struct Child {
  pid_t pid = -1;
  int pidfd = -1;
  int in = -1;   // pipe to stdin, or the terminal master (shared with out)
  int out = -1;  // stdout pipe, or the terminal master
  int err = -1;  // stderr pipe; none on a terminal
  bool pty = false;
};

struct Chan {
  Conn* conn = nullptr;
  ssh_channel ch = nullptr;
  ssh_channel_callbacks_struct cb{};
  std::vector<std::string> env;
  bool hasPty = false;
  std::string term;
  uint32_t cols = 80, rows = 24;
  bool started = false;
  std::function<void()> pending;  // the start action, run after the reply
  Child child;
  bool running = false;  // started and not yet reaped
  bool exited = false;
  int code = 0;
  int sig = 0;
  bool core = false;
  Clock::time_point lastOut;
  std::string input;  // client bytes the child has not taken yet
  bool inputEOF = false;
  bool waitingWritable = false;  // child.in is in the event set for POLLOUT
  bool inWatched = false;        // child.in is in the poll set
  bool heldBack = false;         // libssh holds client bytes not yet taken
  bool flushing = false;
  bool ended = false;
  bool clientClosed = false;
};

class Conn {
 public:
  Conn(Server* srv, ssh_session s, ssh_event ev) : srv_(srv), s_(s), ev_(ev) {}
  ~Conn() {
    for (auto& c : chans_) reap(*c, /*hangup=*/true);
    reapRetired();
  }

  // Before the key exchange: the client's first requests may arrive in
  // the same read as its last key-exchange packet.
  void Install() {
    // libssh hands channel requests to the channel callbacks only when the
    // session has server callbacks; these have none of their own, so
    // authentication and channel opens still reach onMessage.
    server_cb_.userdata = this;
    ssh_callbacks_init(&server_cb_);
    ssh_set_server_callbacks(s_, &server_cb_);
    ssh_set_message_callback(s_, &Conn::onMessage, this);
  }

  void Run() {
    while (!(ssh_get_status(s_) & (SSH_CLOSED | SSH_CLOSED_ERROR))) {
      if (ssh_event_dopoll(ev_, kPollMillis) == SSH_ERROR) break;
      for (auto& c : chans_) {
        if (c->pending) {
          auto start = std::move(c->pending);
          c->pending = nullptr;
          start();
        }
        flushInput(*c, /*pull=*/true);
        unwatchInput(*c);
        maybeFinish(*c);
      }
      reapRetired();
    }
  }

 private:
  static int onMessage(ssh_session, ssh_message m, void* ud) { return static_cast<Conn*>(ud)->message(m); }

  int message(ssh_message m) {
    switch (ssh_message_type(m)) {
      case SSH_REQUEST_SERVICE:
        ssh_message_service_reply_success(m);
        return 0;
      case SSH_REQUEST_AUTH:
        if (ssh_message_subtype(m) == SSH_AUTH_METHOD_NONE) {
          authed_ = true;
          ssh_message_auth_reply_success(m, 0);
          return 0;
        }
        ssh_message_auth_set_methods(m, SSH_AUTH_METHOD_NONE);
        return 1;
      case SSH_REQUEST_CHANNEL_OPEN:
        // libssh 0.10 can refuse a channel open only with its own reason
        // code and text: the default reply below.
        if (!authed_ || ssh_message_subtype(m) != SSH_CHANNEL_SESSION || srv_->closed() ||
            srv_->config().runner.empty() || chans_.size() >= kMaxChannels) {
          return 1;
        }
        if (ssh_channel ch = ssh_message_channel_request_open_reply_accept(m)) accept(ch);
        return 0;
      default:
        return 1;
    }
  }

  void accept(ssh_channel ch) {
    auto c = std::make_unique<Chan>();
    c->conn = this;
    c->ch = ch;
    c->cb.userdata = c.get();
    c->cb.channel_data_function = &Conn::onData;
    c->cb.channel_eof_function = &Conn::onEOF;
    c->cb.channel_close_function = &Conn::onClose;
    c->cb.channel_signal_function = &Conn::onSignal;
    c->cb.channel_pty_request_function = &Conn::onPty;
    c->cb.channel_shell_request_function = &Conn::onShell;
    c->cb.channel_pty_window_change_function = &Conn::onWindow;
    c->cb.channel_exec_request_function = &Conn::onExec;
    c->cb.channel_env_request_function = &Conn::onEnv;
    c->cb.channel_subsystem_request_function = &Conn::onSubsystem;
    ssh_callbacks_init(&c->cb);
    ssh_set_channel_callbacks(ch, &c->cb);
    chans_.push_back(std::move(c));
  }

  static Chan& chan(void* ud) { return *static_cast<Chan*>(ud); }

  static int onData(ssh_session, ssh_channel, void* data, uint32_t len, int isStderr, void* ud) {
    Chan& c = chan(ud);
    if (isStderr) return static_cast<int>(len);
    // Bytes that come between the exec reply and the start wait for the
    // child; after its end nobody reads them.
    if (!c.started || c.exited || c.ended) return static_cast<int>(len);
    // Bytes not taken stay in libssh's buffer and hold back the client's
    // window, so a child that stops reading slows its client down.
    size_t room = c.input.size() >= kMaxPendingInput ? 0 : kMaxPendingInput - c.input.size();
    size_t take = std::min<size_t>(room, len);
    c.input.append(static_cast<const char*>(data), take);
    if (take < len) c.heldBack = true;
    c.conn->flushInput(c);
    return static_cast<int>(take);
  }

  static void onEOF(ssh_session, ssh_channel, void* ud) {
    Chan& c = chan(ud);
    c.inputEOF = true;
    c.conn->flushInput(c);
  }

  static void onClose(ssh_session, ssh_channel, void* ud) {
    Chan& c = chan(ud);
    c.clientClosed = true;
    if (c.running && !c.exited) ::kill(-c.child.pid, SIGHUP);
  }

  static void onSignal(ssh_session, ssh_channel, const char* name, void* ud) {
    Chan& c = chan(ud);
    std::string_view n = name != nullptr ? name : "";
    if (n.starts_with("SIG")) n.remove_prefix(3);
    auto it = signalTable().find(n);
    if (it == signalTable().end()) return;
    if (c.running && !c.exited) ::kill(-c.child.pid, it->second);
  }

  static int onPty(ssh_session, ssh_channel, const char* term, int cols, int rows, int, int, void* ud) {
    Chan& c = chan(ud);
    if (c.started) return -1;
    c.hasPty = true;
    c.term = term != nullptr ? term : "";
    c.cols = static_cast<uint32_t>(std::max(cols, 0));
    c.rows = static_cast<uint32_t>(std::max(rows, 0));
    return 0;
  }

  static int onWindow(ssh_session, ssh_channel, int cols, int rows, int, int, void* ud) {
    Chan& c = chan(ud);
    if (cols <= 0 || rows <= 0) return 0;
    if (c.running && !c.exited && c.child.pty) {
      winsize ws{};
      ws.ws_col = static_cast<unsigned short>(std::min(cols, 32767));
      ws.ws_row = static_cast<unsigned short>(std::min(rows, 32767));
      ::ioctl(c.child.out, TIOCSWINSZ, &ws);
    } else if (!c.running && c.hasPty) {
      c.cols = static_cast<uint32_t>(cols);
      c.rows = static_cast<uint32_t>(rows);
    }
    return 0;
  }

  static int onExec(ssh_session, ssh_channel, const char* command, void* ud) {
    Chan& c = chan(ud);
    if (c.started) return -1;
    c.started = true;
    c.pending = [&c, argv = ExecArgv(c.conn->srv_->config().runner, command != nullptr ? command : "")] {
      c.conn->start(c, argv);
    };
    return 0;
  }

  static int onShell(ssh_session, ssh_channel, void* ud) {
    Chan& c = chan(ud);
    if (c.started) return -1;
    c.started = true;
    c.pending = [&c] {
      const auto& sh = c.conn->srv_->shell();
      if (sh.empty()) {
        c.conn->fail(c, 1,
                     fmt::format("zelk: no interactive shell for the runner \"{}\"; run a command instead (ssh "
                                 "<host> <command>)",
                                 join(c.conn->srv_->config().runner)));
        return;
      }
      c.conn->start(c, sh);
    };
    return 0;
  }

  static int onEnv(ssh_session, ssh_channel, const char* name, const char* value, void* ud) {
    Chan& c = chan(ud);
    std::string_view n = name != nullptr ? name : "";
    if (n.empty() || n.find('=') != std::string_view::npos || !EnvAllowed(n)) return -1;
    c.env.push_back(std::string(n) + "=" + (value != nullptr ? value : ""));
    return 0;
  }

  static int onSubsystem(ssh_session, ssh_channel, const char*, void*) { return -1; }

  // Ends the session with a message on standard error.
  void fail(Chan& c, int code, const std::string& msg) {
    std::string line = msg + (c.hasPty ? "\r\n" : "\n");
    ssh_channel_write_stderr(c.ch, line.data(), static_cast<uint32_t>(line.size()));
    exit(c, code, 0, false);
  }

  // The channel's exit, once: end-of-file, the status, close.
  void exit(Chan& c, int code, int sig, bool core) {
    if (c.ended) return;
    c.ended = true;
    if (c.clientClosed) return;
    ssh_channel_send_eof(c.ch);
    if (sig != 0) {
      ssh_channel_request_send_exit_signal(c.ch, signalName(sig).c_str(), core ? 1 : 0, "", "");
    } else {
      ssh_channel_request_send_exit_status(c.ch, code);
    }
    ssh_channel_close(c.ch);
  }

  void start(Chan& c, const std::vector<std::string>& argv) {
    auto env = childEnv(c.hasPty ? c.term : "", c.env);
    auto err = spawn(c, argv, env);
    if (err) {
      fail(c, 127, fmt::format("zelk: cannot start {}: {}", argv.empty() ? "" : argv[0], err.Text()));
      return;
    }
    c.running = true;
    c.lastOut = Clock::now();
    if (!srv_->Track(c.child.pid)) ::kill(-c.child.pid, SIGKILL);
    ssh_event_add_fd(ev_, c.child.pidfd, POLLIN, &Conn::onExit, &c);
    ssh_event_add_fd(ev_, c.child.out, POLLIN, &Conn::onOut, &c);
    if (c.child.err >= 0) ssh_event_add_fd(ev_, c.child.err, POLLIN, &Conn::onErr, &c);
    flushInput(c);
  }

  base::Error spawn(Chan& c, const std::vector<std::string>& argv, const std::vector<std::string>& env) {
    if (argv.empty()) return base::Error::New("no program");
    std::vector<char*> args, envp;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    const std::string& dir = srv_->config().dir;

    // A pipe that reports the child's exec failure (closed on success).
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return base::FromErrno(errno, "pipe");
    int in[2] = {-1, -1}, out[2] = {-1, -1}, errp[2] = {-1, -1};
    int master = -1, slave = -1;
    auto cleanup = [&] {
      for (int* p : {in, out, errp, report}) {
        closeFd(p[0]);
        closeFd(p[1]);
      }
      closeFd(master);
      closeFd(slave);
    };
    if (c.hasPty) {
      winsize ws{};
      ws.ws_col = static_cast<unsigned short>(c.cols == 0 || c.rows == 0 ? 80 : std::min<uint32_t>(c.cols, 32767));
      ws.ws_row = static_cast<unsigned short>(c.cols == 0 || c.rows == 0 ? 24 : std::min<uint32_t>(c.rows, 32767));
      if (::openpty(&master, &slave, nullptr, nullptr, &ws) != 0) {
        int e = errno;
        cleanup();
        return base::FromErrno(e, "openpty");
      }
      ::fcntl(master, F_SETFD, FD_CLOEXEC);
      ::fcntl(slave, F_SETFD, FD_CLOEXEC);
    } else if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(errp, O_CLOEXEC) != 0) {
      int e = errno;
      cleanup();
      return base::FromErrno(e, "pipe");
    }
    pid_t pid = ::fork();
    if (pid < 0) {
      int e = errno;
      cleanup();
      return base::FromErrno(e, "fork");
    }
    if (pid == 0) {
      ::setsid();
      if (slave >= 0) {
        ::ioctl(slave, TIOCSCTTY, 0);
        ::dup2(slave, 0);
        ::dup2(slave, 1);
        ::dup2(slave, 2);
      } else {
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        ::dup2(errp[1], 2);
      }
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      for (int s = 1; s < NSIG; ++s) ::signal(s, SIG_DFL);
      if (!dir.empty() && ::chdir(dir.c_str()) != 0) {
        int e = errno;
        [[maybe_unused]] auto n = ::write(report[1], &e, sizeof e);
        ::_exit(127);
      }
      ::execvpe(args[0], args.data(), envp.data());
      int e = errno;
      [[maybe_unused]] auto n = ::write(report[1], &e, sizeof e);
      ::_exit(127);
    }
    closeFd(report[1]);
    int childErr = 0;
    ssize_t n;
    do {
      n = ::read(report[0], &childErr, sizeof childErr);
    } while (n < 0 && errno == EINTR);
    if (n == sizeof childErr) {
      cleanup();
      ::waitpid(pid, nullptr, 0);
      return base::FromErrno(childErr);
    }
    Child ch;
    ch.pid = pid;
    ch.pidfd = pidfdOpen(pid);
    if (ch.pidfd < 0) {
      int e = errno;
      ::kill(-pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      cleanup();
      return base::FromErrno(e, "pidfd_open");
    }
    if (slave >= 0) {
      ch.pty = true;
      ch.out = master;
      ch.in = ::dup(master);
      master = -1;
      ::fcntl(ch.in, F_SETFD, FD_CLOEXEC);
    } else {
      ch.in = in[1];
      ch.out = out[0];
      ch.err = errp[0];
      in[1] = out[0] = errp[0] = -1;
    }
    ::fcntl(ch.in, F_SETFL, ::fcntl(ch.in, F_GETFL) | O_NONBLOCK);
    cleanup();
    c.child = ch;
    return {};
  }

  // Writes what the client sent to the child without blocking; once the
  // child has taken it all, pulls what libssh still holds back (libssh
  // offers such bytes again only when more arrive, and the client sends no
  // more while its window is used up).
  // Stops watching and closes `fd` once the current poll round is over:
  // libssh's poll loop must not see its set change under a callback (a
  // handle moved in the set can stay locked and never be served again).
  void retire(int& fd) {
    if (fd >= 0) retired_.push_back(fd);  // removes every watch of it
    fd = -1;
  }

  void reapRetired() {
    for (auto& c : chans_) {
      if (c->child.in < 0) c->inWatched = false;
    }
    for (int fd : retired_) {
      ssh_event_remove_fd(ev_, fd);
      ::close(fd);
    }
    retired_.clear();
  }

  // `pull` only from the worker's own loop, never inside a libssh callback.
  void flushInput(Chan& c, bool pull = false) {
    if (!c.running || c.exited || c.child.in < 0 || c.flushing) return;
    c.flushing = true;
    for (;;) {
      while (!c.input.empty()) {
        ssize_t n = ::write(c.child.in, c.input.data(), c.input.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) break;
        if (n <= 0) {
          c.input.clear();
          c.heldBack = false;
          break;
        }
        c.input.erase(0, static_cast<size_t>(n));
      }
      if (!c.input.empty() || !c.heldBack || !pull) break;
      c.heldBack = false;
      char buf[32 * 1024];
      int n = ssh_channel_read_nonblocking(c.ch, buf, sizeof buf, 0);
      if (n <= 0) break;
      c.input.append(buf, static_cast<size_t>(n));
      c.heldBack = true;
    }
    c.flushing = false;
    if (!c.input.empty()) {
      c.waitingWritable = true;
      if (!c.inWatched) {
        c.inWatched = true;
        ssh_event_add_fd(ev_, c.child.in, POLLOUT, &Conn::onWritable, &c);
      }
      return;
    }
    stopWaitingWritable(c);
    // A terminal's input is the master itself: the client's end-of-file
    // only stops the copying there.
    if (c.inputEOF && !c.heldBack && !c.child.pty) retire(c.child.in);
  }

  static int onWritable(socket_t, int, void* ud) {
    chan(ud).conn->flushInput(chan(ud));
    return 0;
  }

  // The descriptor leaves the poll set in unwatchInput, between rounds.
  void stopWaitingWritable(Chan& c) { c.waitingWritable = false; }

  void unwatchInput(Chan& c) {
    if (c.inWatched && !c.waitingWritable) {
      c.inWatched = false;
      if (c.child.in >= 0) ssh_event_remove_fd(ev_, c.child.in);
    }
  }

  static int onOut(socket_t fd, int, void* ud) { return chan(ud).conn->pump(chan(ud), fd, false); }
  static int onErr(socket_t fd, int, void* ud) { return chan(ud).conn->pump(chan(ud), fd, true); }

  int pump(Chan& c, int fd, bool toStderr) {
    if (fd != c.child.out && fd != c.child.err) return 0;  // retired this round
    char buf[32 * 1024];
    ssize_t n;
    do {
      n = ::read(fd, buf, sizeof buf);
    } while (n < 0 && errno == EINTR);
    if (n > 0) {
      c.lastOut = Clock::now();
      if (c.ended || c.clientClosed) return 0;
      int w = toStderr ? ssh_channel_write_stderr(c.ch, buf, static_cast<uint32_t>(n))
                       : ssh_channel_write(c.ch, buf, static_cast<uint32_t>(n));
      if (w == SSH_ERROR) dropFd(c, fd);
      return 0;
    }
    if (n < 0 && errno == EAGAIN) return 0;
    dropFd(c, fd);
    return 0;
  }

  void dropFd(Chan& c, int fd) {
    if (fd == c.child.out) {
      if (c.child.pty) {
        stopWaitingWritable(c);
        retire(c.child.in);
      }
      retire(c.child.out);
    } else if (fd == c.child.err) {
      retire(c.child.err);
    }
  }

  static int onExit(socket_t, int, void* ud) {
    Chan& c = chan(ud);
    if (c.child.pidfd >= 0) c.conn->collect(c);
    return 0;
  }

  // Takes the exit status once the pidfd says the child has ended.
  void collect(Chan& c) {
    siginfo_t info{};
    if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(c.child.pidfd), &info, WEXITED | WNOHANG) != 0 ||
        info.si_pid == 0) {
      return;
    }
    srv_->Untrack(c.child.pid);
    retire(c.child.pidfd);
    c.exited = true;
    if (info.si_code == CLD_EXITED) {
      c.code = info.si_status;
    } else {
      c.sig = info.si_status;
      c.core = info.si_code == CLD_DUMPED;
    }
    c.lastOut = Clock::now();
    stopWaitingWritable(c);
    if (!c.child.pty) retire(c.child.in);
  }

  // Ends an exited process's session once its output has ended or been
  // quiet for kDrainIdle; what is left of its group is killed.
  void maybeFinish(Chan& c) {
    if (!c.running || !c.exited) return;
    bool drained = c.child.out < 0 && c.child.err < 0;
    if (!drained && Clock::now() - c.lastOut <= kDrainIdle) return;
    ::kill(-c.child.pid, SIGKILL);
    if (c.child.out >= 0) dropFd(c, c.child.out);
    if (c.child.err >= 0) dropFd(c, c.child.err);
    stopWaitingWritable(c);
    retire(c.child.in);
    c.running = false;
    exit(c, c.code, c.sig, c.core);
  }

  // At the connection's end: hang up whatever still runs and wait for it.
  void reap(Chan& c, bool hangup) {
    if (!c.running) return;
    if (!c.exited) {
      ::kill(-c.child.pid, hangup ? SIGHUP : SIGKILL);
      ::kill(-c.child.pid, SIGCONT);
      pollfd p{c.child.pidfd, POLLIN, 0};
      if (::poll(&p, 1, 2000) <= 0) ::kill(-c.child.pid, SIGKILL);
      siginfo_t info{};
      ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(c.child.pidfd), &info, WEXITED);
      srv_->Untrack(c.child.pid);
    }
    ::kill(-c.child.pid, SIGKILL);
    stopWaitingWritable(c);
    retire(c.child.pidfd);
    retire(c.child.in);
    retire(c.child.out);
    retire(c.child.err);
    c.running = false;
  }

  Server* srv_;
  ssh_session s_;
  ssh_event ev_;
  bool authed_ = false;
  ssh_server_callbacks_struct server_cb_{};
  std::list<std::unique_ptr<Chan>> chans_;
  std::vector<int> retired_;
};

}  // namespace

bool EnvAllowed(std::string_view name) {
  static constexpr std::string_view kNames[] = {"LANG", "LANGUAGE", "TERM", "COLORTERM", "TZ"};
  for (auto n : kNames) {
    if (name == n) return true;
  }
  return name.starts_with("LC_") && name.size() > 3;
}

base::Result<std::shared_ptr<Server>> Server::New(Config cfg) {
  if (cfg.hostKey.privatePEM.empty()) return base::Error::New("sshd: a host key is required");
  if (cfg.maxSessions <= 0) cfg.maxSessions = kDefaultMaxSessions;
  if (cfg.dir.empty()) {
    if (auto home = dirs::HomeDir(); home.ok()) cfg.dir = *home;
  }
  return std::shared_ptr<Server>(new Server(std::move(cfg)));
}

Server::Server(Config cfg)
    : cfg_(std::move(cfg)),
      shell_(cfg_.shell.empty() ? ShellFor(cfg_.runner) : cfg_.shell),
      pool_(std::make_unique<loop::Pool>(cfg_.maxSessions, static_cast<size_t>(cfg_.maxSessions))) {}

Server::~Server() { Close(); }

bool Server::TryAdmit() {
  if (closed()) return false;
  int n = admitted_.load();
  while (n < cfg_.maxSessions) {
    if (admitted_.compare_exchange_weak(n, n + 1)) return true;
  }
  return false;
}

void Server::Leave() { admitted_.fetch_sub(1); }

bool Server::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

bool Server::Track(pid_t pgid) {
  std::lock_guard lock(mu_);
  if (closed_) return false;
  procs_.insert(pgid);
  return true;
}

void Server::Untrack(pid_t pgid) {
  std::lock_guard lock(mu_);
  procs_.erase(pgid);
}

void Server::Close() {
  std::set<pid_t> snapshot;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    snapshot = procs_;
  }
  for (pid_t p : snapshot) ::kill(-p, SIGKILL);
}

base::Error Server::ServeFd(int fd) {
  if (closed()) {
    ::close(fd);
    return base::Error::New("sshd: server closed");
  }
  ssh_bind bind = ssh_bind_new();
  ssh_session s = ssh_new();
  ssh_event ev = nullptr;
  ssh_key key = nullptr;
  auto done = [&](base::Error err) {
    if (ev != nullptr) ssh_event_free(ev);
    if (s != nullptr) {
      ssh_disconnect(s);
      ssh_free(s);
    }
    if (bind != nullptr) ssh_bind_free(bind);
    return err;
  };
  if (bind == nullptr || s == nullptr) {
    ::close(fd);
    return done(base::Error::New("sshd: out of memory"));
  }
  if (ssh_pki_import_privkey_base64(cfg_.hostKey.privatePEM.c_str(), nullptr, nullptr, nullptr, &key) != SSH_OK ||
      ssh_bind_options_set(bind, SSH_BIND_OPTIONS_IMPORT_KEY, key) != SSH_OK ||
      ssh_bind_options_set(bind, SSH_BIND_OPTIONS_BANNER, "zelk") != SSH_OK) {
    if (key != nullptr) ssh_key_free(key);
    ::close(fd);
    return done(base::Error::New("sshd: cannot set up the host key"));
  }
  if (ssh_bind_accept_fd(bind, s, fd) != SSH_OK) {
    ::close(fd);
    return done(base::Errorf("sshd: accept: {}", ssh_get_error(bind)));
  }
  long timeout = std::chrono::duration_cast<std::chrono::seconds>(kHandshakeTimeout).count();
  ssh_options_set(s, SSH_OPTIONS_TIMEOUT, &timeout);
  ssh_set_auth_methods(s, SSH_AUTH_METHOD_NONE);
  ev = ssh_event_new();
  if (ev == nullptr) return done(base::Error::New("sshd: event set"));
  {
    Conn conn(this, s, ev);
    conn.Install();
    if (ssh_handle_key_exchange(s) != SSH_OK) return done(base::Errorf("sshd: handshake: {}", ssh_get_error(s)));
    if (ssh_event_add_session(ev, s) != SSH_OK) return done(base::Error::New("sshd: event set"));
    conn.Run();
    ssh_event_remove_session(ev, s);
  }
  return done({});
}

}  // namespace zelk::sshd
