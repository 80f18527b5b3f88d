#include "sshd/server.h"

#include <fcntl.h>
#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <libssh/server.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <optional>

#include <fmt/format.h>

#include "dirs/dirs.h"
#include "link/descriptors.h"
#include "loop/loop.h"
#include "policy/netip.h"
#include "policy/stream_socket.h"
#include "sshd/argv.h"
#include "sshd/eval.h"
#include "sshd/sftp.h"
#include "sshd/spawn.h"

extern char** environ;

namespace zelk::sshd {

const char* const kNoRunner = "zelk runs no commands on this machine: it was started without a runner";

namespace {

using internal::Exit;

// How long a finished process's output may stay quiet before the session
// ends without waiting for the pipe's end (a background child holding it).
constexpr auto kDrainIdle = std::chrono::seconds(2);
// Poll granularity of a connection's worker: the drain rule's tick.
constexpr int kPollMillis = 250;
// Channels one connection may have open (or being dialled); more are
// refused.
constexpr size_t kMaxChannels = 32;
// Bytes from the client held for a child that does not read its input.
// libssh grants a channel up to 1,280,000 bytes more whenever it has handed
// bytes over and less than 640,000 are granted; taking everything it holds
// at once (up to this) keeps what it can be made to hold within that.
constexpr size_t kMaxPendingInput = 2 << 20;
// What is read from a child (or a forwarded connection) at once; at most
// this much per stream waits for the client's window.
constexpr size_t kChunk = 32 * 1024;
// The most libssh may hold for one channel of what the client sent. A client
// within its window stays far below (an SFTP client with many large writes
// in flight comes nearest); one that does not has broken the protocol.
constexpr size_t kMaxClientHeld = 16 << 20;
// What a connection holds for its clients is reserved from the shared
// budget in units of this size.
constexpr int64_t kHoldUnit = 256 * 1024;
// The longest SFTP reply to anything but a READ (a part of a folder listing,
// a path's name).
constexpr uint32_t kSftpSmallReply = 128 * 1024;
constexpr auto kHandshakeTimeout = std::chrono::seconds(30);
constexpr auto kDialTimeout = std::chrono::seconds(30);
// Descriptors a forward keeps: the connection and the two copies its channel
// reads and writes.
constexpr std::size_t kForwardDescriptors = 3;
// A connection that held more than this at once gives the memory back to the
// system when it ends.
constexpr size_t kTrimAbove = 8 << 20;
// How long Close waits for key exchanges it ended to let their workers go.
constexpr auto kHandshakeExit = std::chrono::seconds(5);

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

// libssh marks its terminal accessors of queued requests deprecated in
// favour of server callbacks; those cannot keep a channel open waiting for
// its dial, so requests are taken from the queue here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
const char* ptyTerm(ssh_message m) { return ssh_message_channel_request_pty_term(m); }
int ptyCols(ssh_message m) { return ssh_message_channel_request_pty_width(m); }
int ptyRows(ssh_message m) { return ssh_message_channel_request_pty_height(m); }
#pragma GCC diagnostic pop

uint32_t be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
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

// One forward's dial, shared by the connection's worker and the loop task
// that dials.
struct Dial {
  base::Mutex mu;
  bool done ZELK_GUARDED_BY(mu) = false;       // result is there
  bool abandoned ZELK_GUARDED_BY(mu) = false;  // the connection has gone: the task cleans up
  std::optional<base::Result<policy::Conn>> result ZELK_GUARDED_BY(mu);
  // The connection's eventfd, set before the dial starts; used only while
  // not abandoned.
  int wake = -1;
  base::Canceler cancel;
  ssh_message msg = nullptr;    // the channel open, answered once dialled
  link::DescriptorSlots slots;  // for the connection and its two copies
};

loop::Task<void> runDial(DialFunc dial, base::Context ctx, std::string address, std::shared_ptr<Dial> d) {
  auto r = co_await dial(ctx, "tcp", address);
  base::MutexLock lock(d->mu);
  if (d->abandoned) {
    if (r.ok()) (void)r->Close();
    co_return;
  }
  d->result.emplace(std::move(r));
  d->done = true;
  uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(d->wake, &one, sizeof one);
}

class Conn;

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

  // A process: its tree and the parent's ends of its streams; a forward:
  // the TCP connection's descriptor duplicated into `in` and `out`.
  std::shared_ptr<internal::Tree> tree;
  int in = -1, out = -1, err = -1;
  bool pty = false;
  // The places these descriptors take in the link's share
  // (link/descriptors.h).
  link::DescriptorSlots slots;
  bool exitWatched = false;
  bool running = false;  // started and not yet released
  bool exited = false;
  Exit status;
  loop::TimePoint lastOut;  // on the server's clock

  // Client -> child.
  std::string input;  // client bytes the child has not taken yet
  bool inputEOF = false;
  bool waitingWritable = false;  // `in` is in the event set for POLLOUT
  bool inWatched = false;        // `in` is in the poll set
  bool heldBack = false;         // libssh holds client bytes not yet taken
  size_t libsshHeld = 0;         // how many, as far as known
  bool flushing = false;

  // Child -> client: what was read and waits for the window, per stream
  // (0 output, 1 standard error), and whether the stream's descriptor is
  // being watched.
  std::string outQ[2];
  bool watched[2] = {false, false};
  bool sendEOF = false;  // a forward's end of output, after the queue

  // The end: decided once (`ended`), sent once the queued output is out.
  bool ended = false;
  std::optional<Exit> closing;
  bool closeSent = false;
  bool clientClosed = false;

  // SFTP: complete requests waiting in libssh's channel buffer, counted
  // by the data callback, which leaves the bytes there for libssh's parser,
  // with the longest reply each can have.
  sftp_session sftp = nullptr;
  std::unique_ptr<Sftp> files;
  bool sftpInit = false;
  int sftpReady = 0;
  struct SftpRequest {
    uint32_t size;   // as it stands in libssh's buffer
    uint32_t reply;  // the longest reply it can have
  };
  std::deque<SftpRequest> sftpRequests;
  bool sftpTooLarge = false;

  // Forward: the TCP connection and whether a copy failed.
  policy::Conn tcp;
  bool fwdError = false;

  // Evaluation: the session's signal queue and its state in the host.
  std::deque<std::string> signals;
  std::unique_ptr<EvalSession> eval;

  bool queued() const { return !outQ[0].empty() || !outQ[1].empty(); }
  // What the channel holds for its client now.
  size_t held() const {
    return libsshHeld + input.size() + outQ[0].size() + outQ[1].size() + (eval ? eval->Pending() : 0);
  }
};

class Conn {
 public:
  Conn(Server* srv, ssh_session s, ssh_event ev, ReserveFunc reserve,
       std::shared_ptr<link::DescriptorShare> descriptors)
      : srv_(srv),
        s_(s),
        ev_(ev),
        reserve_(std::move(reserve)),
        descriptors_(descriptors ? std::move(descriptors) : link::DescriptorShare::New()),
        wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~Conn() {
    for (auto& d : dials_) {
      base::MutexLock lock(d->mu);
      d->abandoned = true;
      d->cancel.Cancel();
      if (d->result && d->result->ok()) (void)(*d->result)->Close();
      if (d->msg != nullptr) ssh_message_free(d->msg);
      d->msg = nullptr;
    }
    for (auto& c : chans_) reap(*c);
    reapRetired();
    for (auto& c : chans_) ssh_remove_channel_callbacks(c->ch, &c->cb);
    if (wake_ >= 0) ::close(wake_);
  }

  // Serves the connection until it ends; the error of a client that broke
  // the protocol or could not be given what it asked for.
  base::Error Run() {
    if (wake_ < 0) return base::FromErrno(errno, "sshd: eventfd");
    ssh_event_add_fd(ev_, wake_, POLLIN, &Conn::onWake, this);
    int timeout = kPollMillis;
    while (!(ssh_get_status(s_) & (SSH_CLOSED | SSH_CLOSED_ERROR)) && !fatal_) {
      if (ssh_event_dopoll(ev_, timeout) == SSH_ERROR) break;
      timeout = kPollMillis;
      messages();
      dialled();
      backlog_ = (ssh_get_poll_flags(s_) & SSH_WRITE_PENDING) != 0;
      for (auto& c : chans_) {
        if (fatal_) break;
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
        flushOut(*c);
        maybeFinish(*c);
        syncOutput(*c);
      }
      reapRetired();
      sweep();
      if (!fatal_ && !account()) {
        fatal_ = base::Wrap(base::FromErrno(ENOBUFS), "sshd: what the client sent: shared allocation limit");
      }
    }
    ssh_event_remove_fd(ev_, wake_);
    return fatal_;
  }

  // The most the connection held for its clients at once.
  size_t peak() const { return peak_; }

  // The client sent a data packet larger than the window libssh had left
  // for its channel (libssh 0.10 keeps it all the same, and tells only its
  // log: WindowWatch).
  void windowExceeded() {
    if (!fatal_) fatal_ = base::Error::New("sshd: the client sent past the window of a channel");
  }

 private:
  // Lets go of channels that are over on both sides, so that a long-lived
  // connection (a multiplexing client) is not refused once it has opened
  // kMaxChannels channels in its life. A channel is kept until the client
  // has closed it as well: libssh would otherwise go on buffering what the
  // client sends on it, out of reach of the window check.
  void sweep() {
    for (auto it = chans_.begin(); it != chans_.end();) {
      Chan& c = **it;
      bool over = c.clientClosed && (c.ended || !c.started) && !c.running && !c.pending && !c.eval &&
                  c.sftp == nullptr && c.in < 0 && c.out < 0 && c.err < 0 && !c.exitWatched;
      if (!over) {
        ++it;
        continue;
      }
      ssh_remove_channel_callbacks(c.ch, &c.cb);
      ssh_channel_free(c.ch);
      it = chans_.erase(it);
    }
  }

  Chan* find(ssh_channel ch) {
    for (auto& c : chans_) {
      if (c->ch == ch) return c.get();
    }
    return nullptr;
  }

  // Requests are taken from libssh's queue between poll rounds, in the
  // order they came: a channel open can wait for its dial while the rest
  // goes on.
  void messages() {
    while (!fatal_) {
      ssh_message m = ssh_message_get(s_);
      if (m == nullptr) return;
      if (message(m)) ssh_message_free(m);
    }
  }

  // True when done with `m`.
  bool message(ssh_message m) {
    switch (ssh_message_type(m)) {
      case SSH_REQUEST_SERVICE:
        ssh_message_service_reply_success(m);
        return true;
      case SSH_REQUEST_AUTH:
        if (ssh_message_subtype(m) == SSH_AUTH_METHOD_NONE) {
          authed_ = true;
          ssh_message_auth_reply_success(m, 0);
          return true;
        }
        ssh_message_auth_set_methods(m, SSH_AUTH_METHOD_NONE);
        ssh_message_reply_default(m);
        return true;
      case SSH_REQUEST_CHANNEL_OPEN:
        return open(m);
      case SSH_REQUEST_CHANNEL:
        request(m);
        return true;
      default:
        // Global requests (remote forwarding, keep-alives) are refused.
        ssh_message_reply_default(m);
        return true;
    }
  }

  // libssh 0.10 can refuse a channel open only with "administratively
  // prohibited" and no text: the default reply. A channel opens only when
  // the shared budget has room for a first unit of what it may hold.
  bool open(ssh_message m) {
    int type = ssh_message_subtype(m);
    bool session = type == SSH_CHANNEL_SESSION && !srv_->config().runner.empty();
    if (!authed_ || srv_->closed() || chans_.size() + dials_.size() >= kMaxChannels ||
        (!session && type != SSH_CHANNEL_DIRECT_TCPIP) || !account(kHoldUnit)) {
      ssh_message_reply_default(m);
      return true;
    }
    if (type == SSH_CHANNEL_DIRECT_TCPIP) return dial(m);
    if (ssh_channel ch = ssh_message_channel_request_open_reply_accept(m)) accept(ch);
    return true;
  }

  // Covers what the connection holds (and `extra` more) with units of the
  // shared budget, giving back what it no longer needs; false when the
  // budget has no room.
  bool account(size_t extra = 0) {
    size_t need = extra;
    for (const auto& c : chans_) need += c->held();
    peak_ = std::max(peak_, need);
    if (!reserve_) return true;
    size_t want = (need + kHoldUnit - 1) / kHoldUnit;
    // One unit to spare, so that a connection near a boundary does not
    // take and give back on every round.
    while (units_.size() > want + 1) units_.pop_back();
    while (units_.size() < want) {
      auto unit = reserve_(kHoldUnit);
      if (!unit) return false;
      units_.push_back(std::move(unit));
    }
    return true;
  }

  // Starts the dial of a "direct-tcpip" open on the loop; the open is
  // answered once it is done (dialled). False: `m` is kept until then.
  bool dial(ssh_message m) {
    const char* host = ssh_message_channel_request_open_destination(m);
    int port = ssh_message_channel_request_open_destination_port(m);
    if (host == nullptr || port < 0 || port > 65535) {
      ssh_message_reply_default(m);
      return true;
    }
    auto slots = descriptors_->Take(kForwardDescriptors);
    if (!slots.ok()) {
      ssh_message_reply_default(m);
      return true;
    }
    std::string address = policy::JoinHostPort(host, std::to_string(port));
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kDialTimeout);
    auto d = std::make_shared<Dial>();
    d->slots = std::move(*slots);
    d->wake = wake_;
    d->cancel = std::move(cancel);
    d->msg = m;
    dials_.push_back(d);
    loop::Spawn(runDial(srv_->config().dialer, std::move(ctx), std::move(address), d), nullptr);
    return false;
  }

  static int onWake(socket_t fd, int, void*) {
    uint64_t n;
    [[maybe_unused]] auto r = ::read(fd, &n, sizeof n);
    return 0;
  }

  // Answers the channel opens whose dial has ended.
  void dialled() {
    for (auto it = dials_.begin(); it != dials_.end();) {
      auto d = *it;
      std::optional<base::Result<policy::Conn>> result;
      {
        base::MutexLock lock(d->mu);
        if (!d->done) {
          ++it;
          continue;
        }
        result = std::move(d->result);
      }
      it = dials_.erase(it);
      ssh_message m = std::exchange(d->msg, nullptr);
      forward(m, std::move(*result), std::move(d->slots));
      ssh_message_free(m);
    }
  }

  // Splices a dialled connection with its new channel; a failed dial
  // refuses the channel.
  void forward(ssh_message m, base::Result<policy::Conn> conn, link::DescriptorSlots slots) {
    if (!conn.ok() || conn->fd() < 0 || srv_->closed()) {
      if (conn.ok()) (void)conn->Close();
      ssh_message_reply_default(m);
      return;
    }
    int in = ::fcntl(conn->fd(), F_DUPFD_CLOEXEC, 0);
    int out = ::fcntl(conn->fd(), F_DUPFD_CLOEXEC, 0);
    ssh_channel ch = in >= 0 && out >= 0 ? ssh_message_channel_request_open_reply_accept(m) : nullptr;
    if (ch == nullptr) {
      if (in >= 0) ::close(in);
      if (out >= 0) ::close(out);
      (void)conn->Close();
      if (in < 0 || out < 0) ssh_message_reply_default(m);
      return;
    }
    Chan& c = accept(ch);
    c.kind = Chan::Kind::Forward;
    c.slots = std::move(slots);
    c.tcp = std::move(*conn);
    c.started = true;
    c.running = true;
    c.in = in;
    c.out = out;
    c.lastOut = now();
  }

  Chan& accept(ssh_channel ch) {
    auto c = std::make_unique<Chan>();
    c->conn = this;
    c->ch = ch;
    c->cb.userdata = c.get();
    c->cb.channel_data_function = &Conn::onData;
    c->cb.channel_eof_function = &Conn::onEOF;
    c->cb.channel_close_function = &Conn::onClose;
    c->cb.channel_signal_function = &Conn::onSignal;
    ssh_callbacks_init(&c->cb);
    ssh_set_channel_callbacks(ch, &c->cb);
    chans_.push_back(std::move(c));
    return *chans_.back();
  }

  // Channel requests, decided one at a time in arrival order; the start
  // action of an accepted exec, shell or subsystem runs after the reply.
  void request(ssh_message m) {
    Chan* c = find(ssh_message_channel_request_channel(m));
    bool ok = false;
    if (c != nullptr && c->kind != Chan::Kind::Forward && !c->clientClosed) {
      switch (ssh_message_subtype(m)) {
        case SSH_CHANNEL_REQUEST_PTY:
          ok = onPty(*c, ptyTerm(m), ptyCols(m), ptyRows(m));
          break;
        case SSH_CHANNEL_REQUEST_WINDOW_CHANGE:
          ok = onWindow(*c, ptyCols(m), ptyRows(m));
          break;
        case SSH_CHANNEL_REQUEST_EXEC:
          ok = onExec(*c, ssh_message_channel_request_command(m));
          break;
        case SSH_CHANNEL_REQUEST_SHELL:
          ok = onShell(*c);
          break;
        case SSH_CHANNEL_REQUEST_ENV:
          ok = onEnv(*c, ssh_message_channel_request_env_name(m), ssh_message_channel_request_env_value(m));
          break;
        case SSH_CHANNEL_REQUEST_SUBSYSTEM:
          ok = onSubsystem(*c, ssh_message_channel_request_subsystem(m));
          break;
        default:
          break;
      }
    }
    if (ok) {
      ssh_message_channel_request_reply_success(m);
    } else {
      ssh_message_reply_default(m);
    }
  }

  static Chan& chan(void* ud) { return *static_cast<Chan*>(ud); }

  // `len`: everything libssh holds from the client for this stream of the
  // channel, this packet included.
  static int onData(ssh_session, ssh_channel, void* data, uint32_t len, int isStderr, void* ud) {
    Chan& c = chan(ud);
    Conn& conn = *c.conn;
    if (isStderr) return static_cast<int>(len);
    c.libsshHeld = len;
    if (len > kMaxClientHeld) {
      if (!conn.fatal_)
        conn.fatal_ = base::Errorf("sshd: the client keeps more than {} bytes waiting on a channel", kMaxClientHeld);
      return 0;
    }
    // After the end nobody reads them.
    if (c.ended || c.exited) {
      c.libsshHeld = 0;
      return static_cast<int>(len);
    }
    if (c.kind == Chan::Kind::Sftp) return conn.countSftp(c, static_cast<uint8_t*>(data), len, true);
    // Bytes that come before the start (the request that starts the
    // channel is taken after them) wait in libssh's buffer, taken once the
    // child runs; libssh offers them again only with the next bytes, so
    // they are counted now in case they are SFTP requests. Being perhaps
    // a command's input, they are left as they are.
    if (!c.started || c.pending) {
      c.heldBack = true;
      return conn.countSftp(c, static_cast<uint8_t*>(data), len, false);
    }
    // Bytes not taken stay in libssh's buffer and hold back the client's
    // window, so a child that stops reading slows its client down.
    size_t room = c.input.size() >= kMaxPendingInput ? 0 : kMaxPendingInput - c.input.size();
    size_t take = std::min<size_t>(room, len);
    c.input.append(static_cast<const char*>(data), take);
    c.libsshHeld = len - take;
    if (take < len) c.heldBack = true;
    conn.flushInput(c);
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
    if (c.running && !c.exited && c.tree) c.tree->Signal(SIGHUP);
  }

  static void onSignal(ssh_session, ssh_channel, const char* name, void* ud) {
    Chan& c = chan(ud);
    std::string_view n = name != nullptr ? name : "";
    if (n.starts_with("SIG")) n.remove_prefix(3);
    if (c.kind == Chan::Kind::Eval || (c.kind == Chan::Kind::Process && !c.running)) {
      // Waits for the session's next evaluation; further ones are dropped.
      if (c.signals.size() < EvalSession::kMaxSignals) c.signals.emplace_back(n);
      return;
    }
    int sig = internal::SignalNumber(n);
    if (sig != 0 && c.running && !c.exited && c.tree) c.tree->Signal(sig);
  }

  static bool onPty(Chan& c, const char* term, int cols, int rows) {
    if (c.started) return false;
    c.hasPty = true;
    c.term = term != nullptr ? term : "";
    c.cols = static_cast<uint32_t>(std::max(cols, 0));
    c.rows = static_cast<uint32_t>(std::max(rows, 0));
    return true;
  }

  static bool onWindow(Chan& c, int cols, int rows) {
    if (cols <= 0 || rows <= 0) return true;
    if (c.running && !c.exited && c.pty && c.out >= 0) {
      winsize ws{};
      ws.ws_col = static_cast<unsigned short>(std::min(cols, 32767));
      ws.ws_row = static_cast<unsigned short>(std::min(rows, 32767));
      ::ioctl(c.out, TIOCSWINSZ, &ws);
    } else if (!c.running && c.hasPty) {
      c.cols = static_cast<uint32_t>(cols);
      c.rows = static_cast<uint32_t>(rows);
    }
    return true;
  }

  static bool onExec(Chan& c, const char* command) {
    if (c.started) return false;
    c.started = true;
    c.pending = [&c, argv = ExecArgv(c.conn->srv_->config().runner, command != nullptr ? command : "")] {
      c.conn->start(c, argv);
    };
    return true;
  }

  static bool onShell(Chan& c) {
    if (c.started) return false;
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
    return true;
  }

  static bool onEnv(Chan& c, const char* name, const char* value) {
    std::string_view n = name != nullptr ? name : "";
    if (n.empty() || n.find('=') != std::string_view::npos || !EnvAllowed(n)) return false;
    c.env.push_back(std::string(n) + "=" + (value != nullptr ? value : ""));
    return true;
  }

  static bool onSubsystem(Chan& c, const char* name) {
    std::string_view n = name != nullptr ? name : "";
    if (c.started) return false;
    if (n == "sftp" && !c.conn->srv_->config().noSFTP) {
      c.started = true;
      c.kind = Chan::Kind::Sftp;
      c.pending = [&c] { c.conn->startSftp(c); };
      return true;
    }
    if (n == "zelk-eval") {
      c.started = true;
      c.kind = Chan::Kind::Eval;
      c.pending = [&c] { c.conn->startEval(c); };
      return true;
    }
    return false;
  }

  // Counts the complete SFTP requests at the front of the channel's buffer
  // and leaves every byte there (0 taken): libssh's parser reads them from
  // it once a whole request is there, so it never waits for more. A
  // request above the limit ends the session before libssh buffers it.
  //
  // libssh 0.10.6 ends the session on a read request above 261120 bytes
  // (OpenSSH's sftp -B 262144 sends 256 KiB): such a length is lowered to
  // what it accepts (when `clamp`), in its buffer, before its parser sees
  // it; the client gets a short read and asks for the rest.
  int countSftp(Chan& c, uint8_t* data, uint32_t len, bool clamp) {
    int ready = 0;
    size_t at = 0;
    c.sftpRequests.clear();
    while (len - at >= 4) {
      uint32_t n = be32(data + at);
      if (n == 0 || n > Sftp::kMaxPacket) {
        c.sftpTooLarge = true;
        break;
      }
      if (len - at - 4 < n) break;
      c.sftpRequests.push_back({4 + n, replyBound(data + at + 4, n, clamp)});
      at += 4 + n;
      ++ready;
    }
    c.sftpReady = ready;
    return 0;
  }

  // `p`: one whole request of `n` bytes (type, id, handle, offset, length).
  // Returns the longest reply it can have.
  static uint32_t replyBound(uint8_t* p, uint32_t n, bool clamp) {
    if (n < 1 + 4 + 4 || p[0] != SSH_FXP_READ) return kSftpSmallReply;
    // A handle that claims more than the request holds is left to libssh's
    // parser to refuse.
    uint32_t handleLen = be32(p + 5);
    if (handleLen > n - 9 || n - 9 - handleLen < 8 + 4) return kSftpSmallReply;
    uint8_t* length = p + 9 + handleLen + 8;
    uint32_t want = be32(length);
    if (want > Sftp::kMaxRead) {
      if (!clamp) return Sftp::kMaxRead + 64;
      want = Sftp::kMaxRead;
      uint32_t v = want;
      for (int i = 3; i >= 0; --i, v >>= 8) length[i] = static_cast<uint8_t>(v & 0xff);
    }
    return std::max(want + 64, uint32_t{1024});
  }

  void startSftp(Chan& c) {
    c.sftp = sftp_server_new(s_, c.ch);
    if (c.sftp == nullptr) {
      fail(c, 1, fmt::format("zelk: sftp: {}", ssh_get_error(s_)));
      return;
    }
    c.files = std::make_unique<Sftp>(srv_->config().dir, srv_->fence());
  }

  // Answers every complete request whose reply the client's window takes
  // now; the session ends cleanly when the client's input has ended, with
  // 1 when a request cannot be parsed or answered. libssh writes a reply in
  // one go, so a reply longer than the window is written with the
  // connection in blocking mode, waiting for the window as long as it takes
  // (a client may keep its window below one reply until it reads).
  void serveSftp(Chan& c) {
    if (c.sftp == nullptr || c.ended) return;
    while (c.sftpReady > 0 && !c.ended && !c.clientClosed && !backlog_) {
      uint32_t bound = c.sftpRequests.empty() ? kSftpSmallReply : c.sftpRequests.front().reply;
      bool ok = ssh_channel_window_size(c.ch) >= bound ? serveSftpOne(c) : blocking([&] { return serveSftpOne(c); });
      if (!ok) return exit(c, 1);
      backlog_ = (ssh_get_poll_flags(s_) & SSH_WRITE_PENDING) != 0;
    }
    if (c.sftpTooLarge && c.sftpReady == 0) return exit(c, 1);
    if ((c.inputEOF || c.clientClosed) && c.sftpReady == 0) exit(c, 0);
  }

  bool serveSftpOne(Chan& c) {
    --c.sftpReady;
    if (!c.sftpRequests.empty()) {
      c.libsshHeld -= std::min<size_t>(c.libsshHeld, c.sftpRequests.front().size);
      c.sftpRequests.pop_front();
    }
    if (!c.sftpInit) {
      c.sftpInit = true;
      return sftp_server_init(c.sftp) == 0;
    }
    sftp_client_message m = sftp_get_client_message(c.sftp);
    if (m == nullptr) return false;
    bool ok = c.files->Serve(m);
    sftp_client_message_free(m);
    return ok;
  }

  // Runs `fn` with the session blocking and out of the event set, so that
  // libssh's waits inside it poll the connection's socket only.
  bool blocking(const std::function<bool()>& fn) {
    ssh_event_remove_session(ev_, s_);
    ssh_set_blocking(s_, 1);
    bool ok = fn();
    ssh_set_blocking(s_, 0);
    ssh_event_add_session(ev_, s_);
    return ok;
  }

  void startEval(Chan& c) {
    EvalHost* host = srv_->evalHost();
    if (host == nullptr) {
      fail(c, 1, "zelk: this machine has no REPL for zelk-eval");
      return;
    }
    c.eval = std::make_unique<EvalSession>(
        *host, ev_,
        [&c](bool toStderr, const char* data, size_t n) {
          if (c.ended || c.clientClosed) return;
          c.outQ[toStderr ? 1 : 0].append(data, n);
          c.conn->flushOut(c);
        },
        [&c] { return c.queued() || c.conn->backlog_; });
  }

  void stepEval(Chan& c) {
    if (!c.eval || c.ended) return;
    auto r = c.eval->Step(c.input, c.inputEOF && !c.heldBack, c.signals, c.clientClosed);
    // Input libssh holds back once the batch buffer was full.
    if (c.heldBack && !r.ended) pullHeld(c);
    if (!r.ended) return;
    c.eval.reset();
    if (r.message.empty()) {
      exit(c, r.code);
    } else {
      fail(c, r.code, r.message);
    }
  }

  // Ends the session with a message on standard error.
  void fail(Chan& c, int code, const std::string& msg) {
    if (!c.ended && !c.clientClosed) c.outQ[1] += msg + (c.hasPty ? "\r\n" : "\n");
    exit(c, code);
  }

  void exit(Chan& c, int code) { finish(c, Exit{.code = code}); }

  // The channel's end, once: decided here, sent by flushOut once the output
  // that waits for the window is out.
  void finish(Chan& c, Exit status) {
    if (c.ended) return;
    c.ended = true;
    freeSftp(c);
    c.closing = status;
    flushOut(c);
  }

  // End-of-file, the status, close.
  void sendExit(Chan& c) {
    if (c.closeSent) return;
    c.closeSent = true;
    if (c.clientClosed) return;
    ssh_channel_send_eof(c.ch);
    if (c.closing->sig != 0) {
      ssh_channel_request_send_exit_signal(c.ch, signalName(c.closing->sig).c_str(), c.closing->core ? 1 : 0, "", "");
    } else {
      ssh_channel_request_send_exit_status(c.ch, c.closing->code);
    }
    ssh_channel_close(c.ch);
  }

  void freeSftp(Chan& c) {
    c.files.reset();
    if (c.sftp != nullptr) sftp_server_free(c.sftp);
    c.sftp = nullptr;
  }

  // Writes what waits for the client as far as its window allows; the end
  // of the channel follows once nothing waits.
  void flushOut(Chan& c) {
    if (writing_) return;
    writing_ = true;
    for (int s : {0, 1}) {
      while (!c.outQ[s].empty() && !c.clientClosed && !c.closeSent) {
        uint32_t room = ssh_channel_window_size(c.ch);
        if (room == 0) break;
        auto n = static_cast<uint32_t>(std::min<size_t>(room, c.outQ[s].size()));
        int w =
            s == 1 ? ssh_channel_write_stderr(c.ch, c.outQ[s].data(), n) : ssh_channel_write(c.ch, c.outQ[s].data(), n);
        if (w == SSH_ERROR) {
          // The channel is gone: what waits for it goes nowhere.
          c.outQ[0].clear();
          c.outQ[1].clear();
          if (c.kind == Chan::Kind::Forward) c.fwdError = true;
          break;
        }
        if (w <= 0) break;
        c.outQ[s].erase(0, static_cast<size_t>(w));
        c.lastOut = now();
      }
    }
    if (c.clientClosed) {
      c.outQ[0].clear();
      c.outQ[1].clear();
    }
    writing_ = false;
    if (c.queued()) return;
    if (c.sendEOF && !c.clientClosed && !c.closeSent) {
      c.sendEOF = false;
      ssh_channel_send_eof(c.ch);
    }
    if (c.closing) sendExit(c);
  }

  void start(Chan& c, const std::vector<std::string>& argv) {
    auto env = childEnv(c.hasPty ? c.term : "", c.env);
    if (auto err = spawn(c, argv, env)) {
      fail(c, 127, fmt::format("zelk: cannot start {}: {}", argv.empty() ? "" : argv[0], err.Text()));
      return;
    }
    c.running = true;
    c.lastOut = now();
    if (!srv_->Track(c.tree)) c.tree->Signal(SIGKILL);
    ssh_event_add_fd(ev_, c.tree->exitFd(), POLLIN, &Conn::onExit, &c);
    c.exitWatched = true;
    // libssh hands a signal over the moment it arrives and the request that
    // starts the process only between rounds: one sent right after the
    // start may have come first.
    for (const auto& s : c.signals) {
      if (int sig = internal::SignalNumber(s)) c.tree->Signal(sig);
    }
    c.signals.clear();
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
    // The keeper's three and the terminal's one, or the three pipes.
    auto slots = descriptors_->Take(c.hasPty ? 4 : 6);
    if (!slots.ok()) return slots.error();
    auto sp = internal::Spawn(args.data(), envp.data(), dir, c.hasPty ? &ws : nullptr);
    if (!sp.ok()) return sp.error();
    c.slots = std::move(*slots);
    c.tree = std::move(sp->tree);
    c.pty = sp->pty;
    c.in = sp->in;
    c.out = sp->out;
    c.err = sp->err;
    ::fcntl(c.in, F_SETFL, ::fcntl(c.in, F_GETFL) | O_NONBLOCK);
    return {};
  }

  // Stops watching and closes `fd` once the current poll round is over:
  // libssh's poll loop must not see its set change under a callback (a
  // handle moved in the set can stay locked and never be served again).
  void retire(int& fd) {
    if (fd >= 0) retired_.push_back(fd);  // removes every watch of it
    fd = -1;
  }

  void reapRetired() {
    for (auto& c : chans_) {
      if (c->in < 0) c->inWatched = false;
      if (c->out < 0) c->watched[0] = false;
      if (c->err < 0) c->watched[1] = false;
      if (c->exitWatched && (c->exited || !c->tree)) {
        if (c->tree) ssh_event_remove_fd(ev_, c->tree->exitFd());
        c->exitWatched = false;
      }
    }
    for (int fd : retired_) {
      ssh_event_remove_fd(ev_, fd);
      ::close(fd);
    }
    retired_.clear();
  }

  // Writes what the client sent to the child without blocking; once the
  // child has taken it all, pulls what libssh still holds back (libssh
  // offers such bytes again only when more arrive, and the client sends no
  // more while its window is used up). `pull` only from the worker's own
  // loop, never inside a libssh callback.
  void flushInput(Chan& c, bool pull = false) {
    if (!c.running || c.exited || c.in < 0 || c.flushing) return;
    c.flushing = true;
    for (;;) {
      while (!c.input.empty()) {
        ssize_t n = c.kind == Chan::Kind::Forward ? ::send(c.in, c.input.data(), c.input.size(), MSG_NOSIGNAL)
                                                  : ::write(c.in, c.input.data(), c.input.size());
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
      if (!c.input.empty() || !c.heldBack || !pull || pullHeld(c) == 0) break;
    }
    c.flushing = false;
    if (!c.input.empty()) {
      c.waitingWritable = true;
      if (!c.inWatched) {
        c.inWatched = true;
        ssh_event_add_fd(ev_, c.in, POLLOUT, &Conn::onWritable, &c);
      }
      return;
    }
    c.waitingWritable = false;
    // A terminal's input is the master itself: the client's end-of-file
    // only stops the copying there.
    if (c.inputEOF && !c.heldBack && !c.pty && c.in >= 0) {
      // The TCP peer sees the end of input; the connection stays open for
      // its answer.
      if (c.kind == Chan::Kind::Forward) ::shutdown(c.in, SHUT_WR);
      retire(c.in);
    }
  }

  // Takes what libssh holds back for the channel, as much as fits at once:
  // libssh grants the client more window after every read, so taking all of
  // it keeps what the client can make libssh hold within one grant.
  size_t pullHeld(Chan& c) {
    size_t room = c.input.size() >= kMaxPendingInput ? 0 : kMaxPendingInput - c.input.size();
    size_t want = std::min(room, std::max(c.libsshHeld, kChunk));
    if (want == 0) return 0;
    size_t at = c.input.size();
    c.input.resize(at + want);
    int n = ssh_channel_read_nonblocking(c.ch, c.input.data() + at, static_cast<uint32_t>(want), 0);
    size_t got = n > 0 ? static_cast<size_t>(n) : 0;
    c.input.resize(at + got);
    c.libsshHeld -= std::min(c.libsshHeld, got);
    // Less than asked for: libssh has nothing more.
    c.heldBack = got == want;
    if (!c.heldBack) c.libsshHeld = 0;
    return got;
  }

  static int onWritable(socket_t, int, void* ud) {
    chan(ud).conn->flushInput(chan(ud));
    return 0;
  }

  // The descriptor leaves the poll set between rounds.
  void unwatchInput(Chan& c) {
    if (c.inWatched && !c.waitingWritable) {
      c.inWatched = false;
      if (c.in >= 0) ssh_event_remove_fd(ev_, c.in);
    }
  }

  // Watches a stream's descriptor only while nothing of it waits for the
  // client's window and the connection's socket takes what is written: a
  // child whose output cannot go out is not read, and so is held up.
  void syncOutput(Chan& c) {
    for (int s : {0, 1}) {
      int fd = s == 1 ? c.err : c.out;
      bool want = fd >= 0 && c.outQ[s].empty() && !backlog_ && !c.closeSent;
      if (want && !c.watched[s]) {
        ssh_event_add_fd(ev_, fd, POLLIN, s == 1 ? &Conn::onErr : &Conn::onOut, &c);
        c.watched[s] = true;
      } else if (!want && c.watched[s] && fd >= 0) {
        ssh_event_remove_fd(ev_, fd);
        c.watched[s] = false;
      }
    }
  }

  static int onOut(socket_t fd, int, void* ud) { return chan(ud).conn->pump(chan(ud), fd, 0); }
  static int onErr(socket_t fd, int, void* ud) { return chan(ud).conn->pump(chan(ud), fd, 1); }

  int pump(Chan& c, int fd, int stream) {
    if (fd != (stream == 1 ? c.err : c.out)) return 0;  // retired this round
    // Read again once what came before has gone out (syncOutput).
    if (!c.outQ[stream].empty()) return 0;
    char buf[kChunk];
    ssize_t n;
    do {
      n = ::read(fd, buf, sizeof buf);
    } while (n < 0 && errno == EINTR);
    if (n > 0) {
      c.lastOut = now();
      if (c.closeSent || c.clientClosed) return 0;
      c.outQ[stream].append(buf, static_cast<size_t>(n));
      flushOut(c);
      return 0;
    }
    if (n < 0 && errno == EAGAIN) return 0;
    if (c.kind == Chan::Kind::Forward) {
      if (n < 0) {
        c.fwdError = true;
      } else {
        c.sendEOF = true;
        flushOut(c);
      }
    }
    dropFd(c, fd);
    return 0;
  }

  void dropFd(Chan& c, int fd) {
    if (fd == c.out) {
      if (c.pty) {
        c.waitingWritable = false;
        retire(c.in);
      }
      retire(c.out);
    } else if (fd == c.err) {
      retire(c.err);
    }
  }

  static int onExit(socket_t, int, void* ud) {
    Chan& c = chan(ud);
    if (c.tree && !c.exited) c.conn->collect(c);
    return 0;
  }

  // Takes the exit status once the keeper has told it.
  void collect(Chan& c) {
    auto status = c.tree->TakeExit();
    if (!status) return;
    srv_->Untrack(c.tree.get());
    c.exited = true;
    c.status = *status;
    c.lastOut = now();
    c.waitingWritable = false;
    if (!c.pty) retire(c.in);
  }

  // Ends an exited process's session once its output has ended, or been
  // quiet for kDrainIdle; output that waits for the client (its window, or
  // the connection's socket) is not quiet. What is left of its tree is
  // ended.
  void maybeFinish(Chan& c) {
    if (c.kind == Chan::Kind::Forward) return finishForward(c);
    if (!c.running || !c.exited) return;
    bool drained = c.out < 0 && c.err < 0;
    if (!drained && (c.queued() || backlog_)) {
      // The quiet time counts from when output can go out again.
      c.lastOut = now();
      return;
    }
    if (!drained && now() - c.lastOut <= kDrainIdle) return;
    c.tree->Release();
    if (c.out >= 0) dropFd(c, c.out);
    if (c.err >= 0) dropFd(c, c.err);
    c.waitingWritable = false;
    retire(c.in);
    c.running = false;
    finish(c, c.status);
  }

  // A forward ends when a copy failed, when the client closed the channel,
  // or when both directions have ended cleanly and the output is out.
  void finishForward(Chan& c) {
    if (!c.running) return;
    bool done = c.fwdError || c.clientClosed || (c.in < 0 && c.out < 0 && !c.queued() && !c.sendEOF);
    if (!done) return;
    c.waitingWritable = false;
    retire(c.in);
    retire(c.out);
    (void)c.tcp.Close();
    c.running = false;
    c.ended = true;
    c.outQ[0].clear();
    c.outQ[1].clear();
    if (!c.clientClosed && !c.closeSent) {
      c.closeSent = true;
      ssh_channel_close(c.ch);
    }
  }

  // At the connection's end: hang up whatever still runs, give it a moment,
  // then end its whole tree.
  void reap(Chan& c) {
    freeSftp(c);
    c.eval.reset();
    if (c.kind == Chan::Kind::Forward) {
      c.fwdError = true;
      return finishForward(c);
    }
    if (!c.tree) return;
    if (c.exitWatched) {
      ssh_event_remove_fd(ev_, c.tree->exitFd());
      c.exitWatched = false;
    }
    if (c.running && !c.exited) {
      c.tree->Signal(SIGHUP);
      c.tree->Signal(SIGCONT);
      pollfd p{c.tree->exitFd(), POLLIN, 0};
      (void)::poll(&p, 1, 2000);
      srv_->Untrack(c.tree.get());
    }
    c.tree->Release();
    c.waitingWritable = false;
    retire(c.in);
    retire(c.out);
    retire(c.err);
    c.running = false;
  }

  loop::TimePoint now() const { return loop::Now(srv_->config().clock); }

  Server* srv_;
  ssh_session s_;
  ssh_event ev_;
  ReserveFunc reserve_;
  // Where the descriptors of its forwards and processes come from.
  const std::shared_ptr<link::DescriptorShare> descriptors_;
  int wake_ = -1;  // a dial has ended
  bool authed_ = false;
  bool writing_ = false;
  // libssh holds output the connection's socket has not taken yet.
  bool backlog_ = false;
  base::Error fatal_;
  std::list<std::unique_ptr<Chan>> chans_;
  std::list<std::shared_ptr<Dial>> dials_;
  std::vector<std::shared_ptr<void>> units_;  // units of the shared budget
  size_t peak_ = 0;                           // the most it held at once
  std::vector<int> retired_;
};

// libssh 0.10 tells a data packet past the window only to its log, whose
// callback, level and user data are the calling thread's own: while a
// connection's worker serves it, what libssh logs on that thread comes here.
class WindowWatch {
 public:
  explicit WindowWatch(Conn* conn)
      : oldCb_(ssh_get_log_callback()), oldData_(ssh_get_log_userdata()), oldLevel_(ssh_get_log_level()) {
    ssh_set_log_userdata(conn);
    ssh_set_log_callback(&WindowWatch::onLog);
    ssh_set_log_level(SSH_LOG_WARNING);
  }
  ~WindowWatch() {
    ssh_set_log_level(oldLevel_);
    ssh_set_log_callback(oldCb_);
    ssh_set_log_userdata(oldData_);
  }
  WindowWatch(const WindowWatch&) = delete;
  WindowWatch& operator=(const WindowWatch&) = delete;

 private:
  static void onLog(int, const char*, const char* text, void* ud) {
    if (text != nullptr && std::strstr(text, "too big for our window") != nullptr) {
      static_cast<Conn*>(ud)->windowExceeded();
    }
  }
  ssh_logging_callback oldCb_;
  void* oldData_;
  int oldLevel_;
};

loop::Task<base::Result<policy::Conn>> dialWith(std::shared_ptr<const policy::Dialer> d, base::Context ctx,
                                                std::string network, std::string address) {
  auto s = co_await d->AsyncDial(std::move(ctx), std::move(network), std::move(address));
  if (!s.ok()) co_return s.error();
  boost::system::error_code ec;
  int fd = s->socket.release(ec);
  if (ec) co_return base::FromErrno(ec.value(), "sshd: forwarded socket");
  co_return policy::Conn(fd, s->network);
}

}  // namespace

base::Error ErrForwardRefused() {
  return base::Wrap(base::FromErrno(EACCES), "zelk: forwarding is not allowed from this machine");
}

DialFunc RefuseAll() {
  return [](base::Context, std::string, std::string) -> loop::Task<base::Result<policy::Conn>> {
    co_return ErrForwardRefused();
  };
}

DialFunc PolicyDialer(policy::Dialer dialer) {
  auto d = std::make_shared<const policy::Dialer>(std::move(dialer));
  return [d](base::Context ctx, std::string network, std::string address) {
    return dialWith(d, std::move(ctx), std::move(network), std::move(address));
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
  if (!cfg_.eval.empty()) eval_ = std::make_unique<EvalHost>(cfg_.eval, cfg_.evalQuiet, cfg_.dir, cfg_.clock);
}

Server::~Server() {
  Close();
  // Connections still served hold the evaluation host; their workers end
  // with the pool.
  pool_.reset();
}

const fence::FenceSet& Server::fence() const { return cfg_.fence ? *cfg_.fence : fence::ProcessFence(); }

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
  base::MutexLock lock(mu_);
  return closed_;
}

bool Server::Track(const std::shared_ptr<internal::Tree>& tree) {
  base::MutexLock lock(mu_);
  if (closed_) return false;
  procs_.insert(tree);
  return true;
}

void Server::Untrack(const internal::Tree* tree) {
  base::MutexLock lock(mu_);
  std::erase_if(procs_, [tree](const auto& t) { return t.get() == tree; });
}

void Server::Close() {
  std::set<std::shared_ptr<internal::Tree>> snapshot;
  {
    base::MutexLock lock(mu_);
    closed_ = true;
    snapshot = procs_;
    // Their workers take the sockets off the set before they close them.
    for (int fd : handshakes_) ::shutdown(fd, SHUT_RDWR);
  }
  for (const auto& t : snapshot) t->Signal(SIGKILL);
  if (eval_) eval_->Close();
  const auto& clock = cfg_.clock;
  const bool steady = loop::IsSteady(clock);
  const auto deadline = loop::Now(clock) + kHandshakeExit;
  base::MutexLock lock(mu_);
  while (exchanging_ != 0 && loop::Now(clock) < deadline) {
    // A hand-stepped clock wakes nobody when it moves: it is looked at again
    // after a short real wait.
    handshakesDone_.WaitUntil(mu_, steady ? deadline : loop::Now(nullptr) + loop::kPollSlice);
  }
}

base::Error Server::ServeFd(int fd, ReserveFunc reserve, std::shared_ptr<link::DescriptorShare> descriptors) {
  {
    base::MutexLock lock(mu_);
    if (closed_) {
      ::close(fd);
      return base::Error::New("sshd: server closed");
    }
    handshakes_.insert(fd);
    ++exchanging_;
  }
  // While the key exchange is under way Close may shut the socket down, and
  // waits until this worker has let go of libssh's state for it.
  struct Exchange {
    Server* srv;
    int fd;
    bool listed = true, counted = true;
    // Off the list before anyone closes the socket.
    void Unlist() {
      if (!listed) return;
      listed = false;
      base::MutexLock lock(srv->mu_);
      srv->handshakes_.erase(fd);
    }
    // Over, and nothing of it is left in libssh.
    void Done() {
      Unlist();
      if (!counted) return;
      counted = false;
      base::MutexLock lock(srv->mu_);
      --srv->exchanging_;
      srv->handshakesDone_.NotifyAll();
    }
    ~Exchange() { Done(); }
  } exchange{this, fd};
  auto handshakeOver = [&] { exchange.Unlist(); };
  ssh_bind bind = ssh_bind_new();
  ssh_session s = ssh_new();
  ssh_event ev = nullptr;
  ssh_key key = nullptr;
  auto done = [&](base::Error err) {
    handshakeOver();
    if (ev != nullptr) ssh_event_free(ev);
    if (s != nullptr) {
      ssh_disconnect(s);
      ssh_free(s);
    }
    if (bind != nullptr) ssh_bind_free(bind);
    return err;
  };
  if (bind == nullptr || s == nullptr) {
    handshakeOver();
    ::close(fd);
    return done(base::Error::New("sshd: out of memory"));
  }
  if (ssh_pki_import_privkey_base64(cfg_.hostKey.privatePEM.c_str(), nullptr, nullptr, nullptr, &key) != SSH_OK ||
      ssh_bind_options_set(bind, SSH_BIND_OPTIONS_IMPORT_KEY, key) != SSH_OK ||
      ssh_bind_options_set(bind, SSH_BIND_OPTIONS_BANNER, "zelk") != SSH_OK) {
    if (key != nullptr) ssh_key_free(key);
    handshakeOver();
    ::close(fd);
    return done(base::Error::New("sshd: cannot set up the host key"));
  }
  if (ssh_bind_accept_fd(bind, s, fd) != SSH_OK) {
    handshakeOver();
    ::close(fd);
    return done(base::Errorf("sshd: accept: {}", ssh_get_error(bind)));
  }
  auto limit = cfg_.handshakeTimeout > std::chrono::nanoseconds::zero() ? cfg_.handshakeTimeout
                                                                        : std::chrono::nanoseconds(kHandshakeTimeout);
  auto setTimeout = [s](std::chrono::nanoseconds t) {
    long usec = static_cast<long>(std::chrono::duration_cast<std::chrono::microseconds>(t).count());
    long sec = usec / 1000000;
    usec %= 1000000;
    ssh_options_set(s, SSH_OPTIONS_TIMEOUT, &sec);
    ssh_options_set(s, SSH_OPTIONS_TIMEOUT_USEC, &usec);
  };
  setTimeout(limit);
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
  base::Error err;
  size_t peak = 0;
  {
    // The connection is gone before the session and its event set are.
    Conn conn(this, s, ev, std::move(reserve), std::move(descriptors));
    WindowWatch watch(&conn);
    if (ssh_handle_key_exchange(s) != SSH_OK) {
      err = base::Errorf("sshd: handshake: {}", ssh_get_error(s));
    } else {
      exchange.Done();
      // From here nothing waits with a time limit: libssh never gives up
      // on a window (the only waits left are those for an SFTP reply's
      // window).
      setTimeout(std::chrono::nanoseconds::zero());
      ssh_set_blocking(s, 0);
      if (ssh_event_add_session(ev, s) != SSH_OK) {
        err = base::Error::New("sshd: event set");
      } else {
        err = conn.Run();
        ssh_event_remove_session(ev, s);
      }
      peak = conn.peak();
    }
  }
  err = done(std::move(err));
  // The allocator keeps what a connection that held much freed, spread over
  // its arenas, until told to give it back.
  if (peak > kTrimAbove) ::malloc_trim(0);
  return err;
}

}  // namespace zelk::sshd
