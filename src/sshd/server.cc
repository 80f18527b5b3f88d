#include "sshd/server.h"

#include <fcntl.h>
#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <libssh/server.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <deque>
#include <list>
#include <map>
#include <optional>

#include <fmt/format.h>

#include "dirs/dirs.h"
#include "policy/netip.h"
#include "sshd/argv.h"
#include "sshd/eval.h"
#include "sshd/sftp.h"
#include "sshd/spawn.h"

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
constexpr auto kDialTimeout = std::chrono::seconds(30);

std::string signalName(int sig) {
  std::string name = internal::SignalName(sig);
  return name.empty() ? fmt::format("SIG{}", sig) : name;
}

std::string join(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) {
    if (!out.empty()) out += ' ';
    out += w;
  }
  return out;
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
  // What the channel carries once started: a process, the SFTP server, the
  // evaluation loop, or a forwarded TCP connection.
  enum class Kind { Process, Sftp, Eval, Forward } kind = Kind::Process;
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

  // SFTP: complete requests waiting in libssh's channel buffer, counted
  // by the data callback, which leaves the bytes there for libssh's parser.
  sftp_session sftp = nullptr;
  std::unique_ptr<Sftp> files;
  bool sftpInit = false;
  int sftpReady = 0;
  bool sftpTooLarge = false;

  // Forward: the TCP connection (its descriptor duplicated into child.in
  // and child.out) and how each copy ended.
  policy::Conn tcp;
  bool fwdError = false;

  // Evaluation: the session's signal queue and its state in the host.
  std::deque<std::string> signals;
  std::unique_ptr<EvalSession> eval;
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
    int timeout = kPollMillis;
    while (!(ssh_get_status(s_) & (SSH_CLOSED | SSH_CLOSED_ERROR))) {
      if (ssh_event_dopoll(ev_, timeout) == SSH_ERROR) break;
      timeout = kPollMillis;
      for (auto& c : chans_) {
        if (c->pending) {
          auto start = std::move(c->pending);
          c->pending = nullptr;
          start();
        }
        if (c->kind == Chan::Kind::Sftp) serveSftp(*c);
        if (c->kind == Chan::Kind::Eval) {
          stepEval(*c);
          if (c->eval) {
            int wake = c->eval->WakeMillis();
            if (wake >= 0) timeout = std::min(timeout, wake);
          }
        }
        flushInput(*c, /*pull=*/true);
        unwatchInput(*c);
        maybeFinish(*c);
      }
      reapRetired();
      sweep();
    }
  }

  // Lets go of channels that are over, so that a long-lived connection
  // (a multiplexing client) is not refused once it has opened kMaxChannels
  // channels in its life. libssh keeps a freed channel until the client's
  // close arrives, with no callbacks left to reach the Chan.
  void sweep() {
    for (auto it = chans_.begin(); it != chans_.end();) {
      Chan& c = **it;
      bool over = (c.ended || (c.clientClosed && !c.started)) && !c.running && !c.pending && !c.eval &&
                  c.sftp == nullptr && c.child.in < 0 && c.child.out < 0 && c.child.err < 0 && c.child.pidfd < 0;
      if (!over) {
        ++it;
        continue;
      }
      ssh_remove_channel_callbacks(c.ch, &c.cb);
      ssh_channel_free(c.ch);
      it = chans_.erase(it);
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
        // libssh 0.10 can refuse a channel open only with "administratively
        // prohibited" and no text: the default reply below.
        if (!authed_ || srv_->closed() || chans_.size() >= kMaxChannels) return 1;
        if (ssh_message_subtype(m) == SSH_CHANNEL_DIRECT_TCPIP) return forward(m);
        if (ssh_message_subtype(m) != SSH_CHANNEL_SESSION || srv_->config().runner.empty()) return 1;
        if (ssh_channel ch = ssh_message_channel_request_open_reply_accept(m)) accept(ch);
        return 0;
      default:
        return 1;
    }
  }

  // Dials the destination of a "direct-tcpip" open on this worker (the
  // dialer's time limit bounds the wait) and splices it with the channel;
  // 1 refuses the channel.
  int forward(ssh_message m) {
    const char* host = ssh_message_channel_request_open_destination(m);
    int port = ssh_message_channel_request_open_destination_port(m);
    if (host == nullptr || port < 0 || port > 65535) return 1;
    std::string address = policy::JoinHostPort(host, std::to_string(port));
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kDialTimeout);
    const DialFunc& dial = srv_->config().dialer;
    auto conn = dial ? dial(ctx, "tcp", address) : RefuseAll()(ctx, "tcp", address);
    cancel.Cancel();
    if (!conn.ok() || conn->fd() < 0) return 1;
    int in = ::fcntl(conn->fd(), F_DUPFD_CLOEXEC, 0);
    int out = ::fcntl(conn->fd(), F_DUPFD_CLOEXEC, 0);
    ssh_channel ch = in >= 0 && out >= 0 ? ssh_message_channel_request_open_reply_accept(m) : nullptr;
    if (ch == nullptr) {
      if (in >= 0) ::close(in);
      if (out >= 0) ::close(out);
      (void)conn->Close();
      return in >= 0 && out >= 0 ? 0 : 1;
    }
    accept(ch);
    Chan& c = *chans_.back();
    c.kind = Chan::Kind::Forward;
    c.tcp = std::move(*conn);
    c.started = true;
    c.running = true;
    c.child.in = in;
    c.child.out = out;
    c.lastOut = Clock::now();
    ssh_event_add_fd(ev_, c.child.out, POLLIN, &Conn::onOut, &c);
    return 0;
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
    if (c.kind == Chan::Kind::Sftp) return c.conn->countSftp(c, static_cast<uint8_t*>(data), len);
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
    if (c.running && !c.exited && c.child.pid > 0) ::kill(-c.child.pid, SIGHUP);
  }

  static void onSignal(ssh_session, ssh_channel, const char* name, void* ud) {
    Chan& c = chan(ud);
    std::string_view n = name != nullptr ? name : "";
    if (n.starts_with("SIG")) n.remove_prefix(3);
    if (c.kind == Chan::Kind::Eval || (c.kind == Chan::Kind::Process && !c.started)) {
      // Waits for the session's next evaluation; further ones are dropped.
      if (c.signals.size() < EvalSession::kMaxSignals) c.signals.emplace_back(n);
      return;
    }
    if (c.child.pid <= 0) return;
    int sig = internal::SignalNumber(n);
    if (sig == 0) return;
    if (c.running && !c.exited) ::kill(-c.child.pid, sig);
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
    // A forwarded channel takes no requests at all.
    if (c.kind == Chan::Kind::Forward) return -1;
    if (n.empty() || n.find('=') != std::string_view::npos || !EnvAllowed(n)) return -1;
    c.env.push_back(std::string(n) + "=" + (value != nullptr ? value : ""));
    return 0;
  }

  static int onSubsystem(ssh_session, ssh_channel, const char* name, void* ud) {
    Chan& c = chan(ud);
    std::string_view n = name != nullptr ? name : "";
    if (c.started) return -1;
    if (n == "sftp" && !c.conn->srv_->config().noSFTP) {
      c.started = true;
      c.kind = Chan::Kind::Sftp;
      c.pending = [&c] { c.conn->startSftp(c); };
      return 0;
    }
    if (n == "zelk-eval") {
      c.started = true;
      c.kind = Chan::Kind::Eval;
      c.pending = [&c] { c.conn->startEval(c); };
      return 0;
    }
    return -1;
  }

  // Counts the complete SFTP requests at the front of the channel's buffer
  // and leaves every byte there (0 taken): libssh's parser reads them from
  // it once a whole request is there, so it never waits for more. A
  // request above the limit ends the session before libssh buffers it.
  //
  // libssh 0.10.6 ends the session on a read request above 261120 bytes
  // (OpenSSH's sftp -B 262144 sends 256 KiB): such a length is lowered to
  // what it accepts, in its buffer, before its parser sees it; the client
  // gets a short read and asks for the rest.
  int countSftp(Chan& c, uint8_t* data, uint32_t len) {
    int ready = 0;
    size_t at = 0;
    while (len - at >= 4) {
      uint32_t n = (uint32_t{data[at]} << 24) | (uint32_t{data[at + 1]} << 16) | (uint32_t{data[at + 2]} << 8) |
                   uint32_t{data[at + 3]};
      if (n == 0 || n > Sftp::kMaxPacket) {
        c.sftpTooLarge = true;
        break;
      }
      if (len - at - 4 < n) break;
      clampRead(data + at + 4, n);
      at += 4 + n;
      ++ready;
    }
    c.sftpReady = ready;
    return 0;
  }

  static uint32_t be32(const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
  }

  // `p`: one whole request of `n` bytes (type, id, handle, offset, length).
  static void clampRead(uint8_t* p, uint32_t n) {
    if (n < 1 + 4 + 4 || p[0] != SSH_FXP_READ) return;
    // A handle that claims more than the request holds is left to libssh's
    // parser to refuse.
    uint32_t handleLen = be32(p + 5);
    if (handleLen > n - 9 || n - 9 - handleLen < 8 + 4) return;
    uint8_t* length = p + 9 + handleLen + 8;
    if (be32(length) <= Sftp::kMaxRead) return;
    uint32_t v = Sftp::kMaxRead;
    for (int i = 3; i >= 0; --i, v >>= 8) length[i] = static_cast<uint8_t>(v & 0xff);
  }

  void startSftp(Chan& c) {
    c.sftp = sftp_server_new(s_, c.ch);
    if (c.sftp == nullptr) {
      fail(c, 1, fmt::format("zelk: sftp: {}", ssh_get_error(s_)));
      return;
    }
    c.files = std::make_unique<Sftp>(srv_->config().dir, srv_->fence());
  }

  // Answers every complete request; the session ends cleanly when the
  // client's input has ended, with 1 when a request cannot be parsed or
  // answered.
  void serveSftp(Chan& c) {
    if (c.sftp == nullptr || c.ended) return;
    while (c.sftpReady > 0 && !c.ended && !c.clientClosed) {
      --c.sftpReady;
      if (!c.sftpInit) {
        if (sftp_server_init(c.sftp) != 0) return exit(c, 1, 0, false);
        c.sftpInit = true;
        continue;
      }
      sftp_client_message m = sftp_get_client_message(c.sftp);
      if (m == nullptr) return exit(c, 1, 0, false);
      bool ok = c.files->Serve(m);
      sftp_client_message_free(m);
      if (!ok) return exit(c, 1, 0, false);
    }
    if (c.sftpTooLarge && c.sftpReady == 0) return exit(c, 1, 0, false);
    if ((c.inputEOF || c.clientClosed) && c.sftpReady == 0) exit(c, 0, 0, false);
  }

  void startEval(Chan& c) {
    EvalHost* host = srv_->evalHost();
    if (host == nullptr) {
      fail(c, 1, "zelk: this machine has no REPL for zelk-eval");
      return;
    }
    c.eval = std::make_unique<EvalSession>(*host, ev_, [&c](bool toStderr, const char* data, size_t n) {
      if (c.ended || c.clientClosed) return;
      if (toStderr) {
        ssh_channel_write_stderr(c.ch, data, static_cast<uint32_t>(n));
      } else {
        ssh_channel_write(c.ch, data, static_cast<uint32_t>(n));
      }
    });
  }

  void stepEval(Chan& c) {
    if (!c.eval || c.ended) return;
    auto r = c.eval->Step(c.input, c.inputEOF && !c.heldBack, c.signals, c.clientClosed);
    // Input libssh holds back once the batch buffer was full.
    while (c.heldBack && c.input.size() < kMaxPendingInput && !r.ended) {
      c.heldBack = false;
      char buf[32 * 1024];
      int n = ssh_channel_read_nonblocking(c.ch, buf, sizeof buf, 0);
      if (n <= 0) break;
      c.input.append(buf, static_cast<size_t>(n));
      c.heldBack = true;
    }
    if (!r.ended) return;
    c.eval.reset();
    if (r.message.empty()) {
      exit(c, r.code, 0, false);
    } else {
      fail(c, r.code, r.message);
    }
  }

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
    freeSftp(c);
    if (c.clientClosed) return;
    ssh_channel_send_eof(c.ch);
    if (sig != 0) {
      ssh_channel_request_send_exit_signal(c.ch, signalName(sig).c_str(), core ? 1 : 0, "", "");
    } else {
      ssh_channel_request_send_exit_status(c.ch, code);
    }
    ssh_channel_close(c.ch);
  }

  void freeSftp(Chan& c) {
    c.files.reset();
    if (c.sftp != nullptr) sftp_server_free(c.sftp);
    c.sftp = nullptr;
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

    winsize ws{};
    if (c.hasPty) {
      ws.ws_col = static_cast<unsigned short>(c.cols == 0 || c.rows == 0 ? 80 : std::min<uint32_t>(c.cols, 32767));
      ws.ws_row = static_cast<unsigned short>(c.cols == 0 || c.rows == 0 ? 24 : std::min<uint32_t>(c.rows, 32767));
    }
    auto sp = internal::Spawn(args.data(), envp.data(), dir, c.hasPty ? &ws : nullptr);
    if (!sp.ok()) return sp.error();
    Child ch;
    ch.pid = sp->pid;
    ch.pidfd = sp->pidfd;
    ch.pty = sp->pty;
    ch.in = sp->in;
    ch.out = sp->out;
    ch.err = sp->err;
    ::fcntl(ch.in, F_SETFL, ::fcntl(ch.in, F_GETFL) | O_NONBLOCK);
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
        ssize_t n = c.kind == Chan::Kind::Forward
                        ? ::send(c.child.in, c.input.data(), c.input.size(), MSG_NOSIGNAL)
                        : ::write(c.child.in, c.input.data(), c.input.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) break;
        if (n <= 0) {
          c.input.clear();
          c.heldBack = false;
          if (c.kind == Chan::Kind::Forward) c.fwdError = true;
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
    if (c.inputEOF && !c.heldBack && !c.child.pty && c.child.in >= 0) {
      // The TCP peer sees the end of input; the connection stays open for
      // its answer.
      if (c.kind == Chan::Kind::Forward) ::shutdown(c.child.in, SHUT_WR);
      retire(c.child.in);
    }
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
      if (w == SSH_ERROR) {
        if (c.kind == Chan::Kind::Forward) c.fwdError = true;
        dropFd(c, fd);
      }
      return 0;
    }
    if (n < 0 && errno == EAGAIN) return 0;
    if (c.kind == Chan::Kind::Forward) {
      if (n < 0) {
        c.fwdError = true;
      } else if (!c.ended && !c.clientClosed) {
        ssh_channel_send_eof(c.ch);
      }
    }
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
    if (c.kind == Chan::Kind::Forward) return finishForward(c);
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

  // A forward ends when a copy failed, when the client closed the channel,
  // or when both directions have ended cleanly.
  void finishForward(Chan& c) {
    if (!c.running) return;
    bool done = c.fwdError || c.clientClosed || (c.child.in < 0 && c.child.out < 0);
    if (!done) return;
    stopWaitingWritable(c);
    retire(c.child.in);
    retire(c.child.out);
    (void)c.tcp.Close();
    c.running = false;
    c.ended = true;
    if (!c.clientClosed) ssh_channel_close(c.ch);
  }

  // At the connection's end: hang up whatever still runs and wait for it.
  void reap(Chan& c, bool hangup) {
    freeSftp(c);
    c.eval.reset();
    if (c.kind == Chan::Kind::Forward) {
      c.fwdError = true;
      return finishForward(c);
    }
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

base::Error ErrForwardRefused() {
  return base::Wrap(base::FromErrno(EACCES), "zelk: forwarding is not allowed from this machine");
}

DialFunc RefuseAll() {
  return [](const base::Context&, std::string_view, std::string_view) -> base::Result<policy::Conn> {
    return ErrForwardRefused();
  };
}

DialFunc PolicyDialer(policy::Dialer dialer) {
  auto d = std::make_shared<const policy::Dialer>(std::move(dialer));
  return [d](const base::Context& ctx, std::string_view network, std::string_view address) {
    return d->DialContext(ctx, network, address);
  };
}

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
      pool_(std::make_unique<loop::Pool>(cfg_.maxSessions, static_cast<size_t>(cfg_.maxSessions))) {
  if (!cfg_.dialer) cfg_.dialer = RefuseAll();
  if (!cfg_.eval.empty()) eval_ = std::make_unique<EvalHost>(cfg_.eval, cfg_.evalQuiet, cfg_.dir);
}

Server::~Server() {
  Close();
  // Connections still served hold the evaluation host; their workers end
  // with the pool.
  pool_.reset();
}

const caps::fs::FenceSet& Server::fence() const {
  return cfg_.fence ? *cfg_.fence : caps::fs::ProcessFence();
}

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
  if (eval_) eval_->Close();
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
  // A write to a REPL or process that has gone fails with EPIPE on this
  // worker instead of raising SIGPIPE; a pending one is taken at the end.
  sigset_t pipeSet, oldSet;
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipeSet, &oldSet);
  struct PipeMask {
    sigset_t set, old;
    ~PipeMask() {
      timespec zero{};
      while (::sigtimedwait(&set, nullptr, &zero) > 0) {
      }
      ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    }
  } pipeMask{pipeSet, oldSet};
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
