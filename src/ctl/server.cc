#include "ctl/server.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "ctl/admission.h"
#include "ctl/dir.h"
#include "json/writer.h"
#include "loop/cloexec.h"
#include "loop/loop.h"
#include "loop/pool.h"
#include "loop/wait.h"

namespace zelk::ctl {

namespace asio = boost::asio;
using Local = asio::local::stream_protocol;
using asio::experimental::awaitable_operators::operator||;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::chrono::seconds kLockWait{2};
// Connections waiting to be accepted; the kernel caps it at its own limit.
constexpr int kBacklog = SOMAXCONN;
constexpr std::string_view kProtoError = R"({"error":"EPROTO","v":1})";
constexpr std::string_view kUnknownOp = R"({"error":"EINVAL","v":1})";
constexpr std::string_view kHandled = R"({"ok":true,"v":1})";

// Accept failures that pass when descriptors or memory come free again;
// they must not end the control socket for the rest of the run.
bool Transient(const boost::system::error_code& ec) {
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case EINTR:
    case EAGAIN:
      return true;
    default:
      return false;
  }
}

}  // namespace

struct Server::State : std::enable_shared_from_this<State> {
  State(loop::Executor ex) : strand(std::move(ex)), acceptor(strand) {}

  std::shared_ptr<Holder> holder;
  std::function<void(const std::string&)> log;
  std::shared_ptr<loop::Clock> clock;  // of the deadlines
  std::string path;      // shown in messages
  std::string name;      // the socket's name in `dir`
  std::string lockName;  // the lock file's
  DirFd dir;             // the control folder, as it was checked
  int lockFd = -1;
  loop::Executor strand;
  Local::acceptor acceptor;  // touched on `strand` once serving

  base::Mutex mu;
  int tasks ZELK_GUARDED_BY(mu) = 0;  // the accept task and one per connection
  Admission admission{kMaxConnections};
  bool closing ZELK_GUARDED_BY(mu) = false;
  bool finished ZELK_GUARDED_BY(mu) = false;
  base::CondVar cv;  // tasks reached 0
  std::vector<std::shared_ptr<loop::Waker>> waiters ZELK_GUARDED_BY(mu);

  void Log(const std::string& line) const {
    if (log) {
      log(line);
    } else {
      std::fprintf(stderr, "%s\n", line.c_str());
    }
  }

  // Ends one counted task (and the connection of `slot`, when given).
  void Done(const std::shared_ptr<Admission::Slot>& slot) {
    if (slot) admission.Done(slot);
    base::MutexLock lock(mu);
    if (--tasks == 0) {
      cv.NotifyAll();
      loop::WakeAll(waiters);
    }
  }

  // A task for a new connection, unless the server is closing.
  bool Begin() {
    base::MutexLock lock(mu);
    if (closing) return false;
    ++tasks;
    return true;
  }

  void BeginClose() {
    {
      base::MutexLock lock(mu);
      if (closing) return;
      closing = true;
    }
    asio::post(strand, [self = shared_from_this()] {
      boost::system::error_code ignored;
      self->acceptor.close(ignored);
    });
  }

  // Under mu, once no task is left.
  void FinishLocked() ZELK_REQUIRES(mu) {
    if (finished) return;
    finished = true;
    if (unlinkat(dir.get(), name.c_str(), 0) == 0 || errno == ENOENT) (void)unlinkat(dir.get(), lockName.c_str(), 0);
    ReleaseLock(lockFd);
    lockFd = -1;
    dir = DirFd();
  }
};

namespace {

struct TaskEnd {
  std::shared_ptr<Server::State> st;
  std::shared_ptr<Admission::Slot> slot;  // none for the accept task
  ~TaskEnd() { st->Done(slot); }
};

// Runs `op` until it completes or `deadline` passes on `clock`; nullopt for
// the latter.
template <class T>
loop::Task<std::optional<T>> Within(loop::Task<T> op, loop::TimePoint deadline, std::shared_ptr<loop::Clock> clock) {
  std::vector<std::stop_token> none;
  auto due = loop::WaitAny(std::move(none), deadline, std::move(clock));
  auto got = co_await (std::move(op) || std::move(due));
  if (got.index() != 0) co_return std::nullopt;
  co_return std::move(std::get<0>(got));
}

loop::Task<std::tuple<boost::system::error_code, size_t>> ReadLine(Local::socket& sock, std::string& buf) {
  co_return co_await asio::async_read_until(sock, asio::dynamic_buffer(buf, kMaxRequestLine), '\n', kTuple);
}

loop::Task<std::tuple<boost::system::error_code, size_t>> WriteAll(Local::socket& sock, const std::string& text) {
  co_return co_await asio::async_write(sock, asio::buffer(text), kTuple);
}

// An answered op and its request, shared with the worker that runs it
// (which may go on after the connection has given up).
struct Job {
  AnswerFunc f;
  Request req;
};

loop::Task<void> AnswerConn(std::shared_ptr<Server::State> st, std::shared_ptr<Local::socket> conn,
                            std::shared_ptr<Admission::Slot> slot) {
  TaskEnd end{st, slot};
  Local::socket& sock = *conn;
  auto deadline = loop::Now(st->clock) + kConnDeadline;
  std::string buf;
  auto read = co_await Within(ReadLine(sock, buf), deadline, st->clock);
  if (!read || std::get<0>(*read) || !st->admission.Busy(slot)) co_return;
  std::string_view line(buf.data(), std::get<1>(*read));

  std::string reply;
  HandleFunc after;
  auto req = DecodeRequest(line);
  Holder::Route route;
  if (!req.ok() || req->v != 1) {
    reply = kProtoError;
  } else {
    route = st->holder->Lookup(req->op);
  }
  if (!reply.empty()) {
  } else if (route.kind == Holder::Route::kStatus) {
    reply = EncodeStatus(st->holder->Snapshot());
  } else if (route.kind == Holder::Route::kAnswered) {
    if (route.deadline) deadline = loop::Now(st->clock) + *route.deadline;
    auto job = std::make_shared<Job>(Job{std::move(route.answer), std::move(*req)});
    auto call = [job] { return job->f(job->req); };
    auto answer = co_await Within(loop::DefaultPool().Run(std::move(call)), deadline, st->clock);
    // Past the deadline, or no worker free: the client sees the connection
    // close, as for any request that cannot be answered.
    if (!answer || !answer->ok()) co_return;
    json::Value v = std::move(**answer);
    v.Set("v", json::Value::Int(1));
    reply = json::Encode(v);
  } else if (route.kind == Holder::Route::kHandled) {
    reply = kHandled;
    after = std::move(route.handle);
  } else {
    reply = kUnknownOp;
  }
  reply += '\n';
  (void)co_await Within(WriteAll(sock, reply), deadline, st->clock);
  boost::system::error_code ignored;
  sock.shutdown(Local::socket::shutdown_both, ignored);
  sock.close(ignored);
  // Not counted among the server's tasks: "stop" ends the run, which closes
  // this server, which must not wait for "stop".
  if (after) asio::post(loop::Default().GetExecutor(), std::move(after));
}

// Whether the connection's whole request line has arrived already: a
// client that connects and asks at once is never taken for an idle one,
// however many connections arrive behind it.
bool LineWaiting(Local::socket& sock) {
  char buf[kMaxRequestLine];
  ssize_t n = recv(sock.native_handle(), buf, sizeof buf, MSG_PEEK | MSG_DONTWAIT);
  return n > 0 && std::memchr(buf, '\n', static_cast<size_t>(n)) != nullptr;
}

bool SameUser(const Local::socket& sock) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (getsockopt(const_cast<Local::socket&>(sock).native_handle(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    return false;
  }
  return cred.uid == geteuid();
}

loop::Task<void> AcceptLoop(std::shared_ptr<Server::State> st) {
  TaskEnd end{st, nullptr};
  for (;;) {
    loop::Executor connEx = loop::NewStrand();
    auto [ec, sock] = co_await st->acceptor.async_accept(connEx, kTuple);
    loop::CloseOnExec(sock);
    if (ec) {
      if (ec == asio::error::operation_aborted || !st->acceptor.is_open()) co_return;
      if (!Transient(ec)) {
        st->Log(fmt::format("ctl: {}: accept: {}", st->path, ec.message()));
        co_return;
      }
      (void)co_await loop::Sleep(std::chrono::milliseconds(100), {}, st->clock);
      continue;
    }
    if (!SameUser(sock)) {
      st->Log(fmt::format("ctl: {}: refused a connection from another user", st->path));
      continue;
    }
    if (!st->Begin()) continue;
    // At the limit an idle connection gives way; it is closed on its own
    // strand, which ends its read.
    std::shared_ptr<Admission::Slot> evict;
    std::shared_ptr<Admission::Slot> slot = st->admission.Admit(evict, LineWaiting(sock));
    if (evict) evict->kick();
    if (!slot) {
      st->Done(nullptr);
      continue;
    }
    auto conn = std::make_shared<Local::socket>(std::move(sock));
    slot->kick = [connEx, w = std::weak_ptr<Local::socket>(conn)] {
      asio::post(connEx, [w] {
        if (auto s = w.lock()) {
          boost::system::error_code ignored;
          s->close(ignored);
        }
      });
    };
    asio::co_spawn(connEx, AnswerConn(st, std::move(conn), std::move(slot)), [](std::exception_ptr) {});
  }
}

}  // namespace

Server::Server(std::shared_ptr<State> state) : st_(std::move(state)) {}

Server::~Server() { Close(); }

const std::string& Server::Path() const { return st_->path; }

void Server::Close() {
  st_->BeginClose();
  base::MutexLock lock(st_->mu);
  while (st_->tasks != 0) st_->cv.Wait(st_->mu);
  st_->FinishLocked();
}

loop::Task<void> Server::AsyncClose() {
  auto st = st_;
  st->BeginClose();
  (void)co_await loop::WaitReady<bool>(st->mu, &st->waiters, {}, [&]() -> std::optional<bool> {
    st->mu.AssertHeld();  // WaitReady calls this with st->mu held
    if (st->tasks != 0) return std::nullopt;
    st->FinishLocked();
    return true;
  });
}

base::Result<std::unique_ptr<Server>> Serve(std::shared_ptr<Holder> holder, ServeOptions options) {
  std::string dir = options.dir;
  if (dir.empty()) {
    auto d = Dir();
    if (!d.ok()) return d.error();
    dir = *d;
  }
  auto st = std::make_shared<Server::State>(loop::NewStrand());
  st->holder = std::move(holder);
  st->log = std::move(options.log);
  st->clock = std::move(options.clock);
  auto opened = OpenPrivateDir(dir, [&](const std::string& line) { st->Log(line); });
  if (!opened.ok()) return opened.error();
  st->dir = std::move(*opened);
  st->name = fmt::format("{}.sock", getpid());
  st->lockName = st->name + ".lock";
  st->path = dir + "/" + st->name;
  // Bound through the checked folder's descriptor, not its path: a folder
  // swapped in meanwhile is never the one served in.
  std::string bindPath = PathVia(st->dir, dir, st->name);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (bindPath.size() >= sizeof addr.sun_path) {
    return base::Errorf("{}: path too long for a socket", st->path);
  }
  bindPath.copy(addr.sun_path, bindPath.size());

  auto lock = HoldLockAt(st->dir, st->lockName, st->path + ".lock", kLockWait, st->clock);
  if (!lock.ok()) return lock.error();
  if (!*lock) return base::Errorf("{} is locked", st->path);
  st->lockFd = **lock;
  auto fail = [&](base::Error err) -> base::Error {
    ReleaseLock(st->lockFd);
    st->lockFd = -1;
    return err;
  };

  // A leftover of an earlier process with our id.
  (void)unlinkat(st->dir.get(), st->name.c_str(), 0);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return fail(base::FromErrno(errno, "socket"));
  // The file bind creates takes its permissions from the socket, so it is
  // never open to others, not even for a moment, whatever the umask.
  (void)fchmod(fd, 0600);
  if (bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, kBacklog) != 0) {
    int e = errno;
    close(fd);
    return fail(base::FromErrno(e, "listen " + st->path));
  }
  if (fchmodat(st->dir.get(), st->name.c_str(), 0600, 0) != 0) {
    int e = errno;
    close(fd);
    (void)unlinkat(st->dir.get(), st->name.c_str(), 0);
    return fail(base::FromErrno(e, "chmod " + st->path));
  }
  boost::system::error_code ec;
  st->acceptor.assign(Local(), fd, ec);
  if (ec) {
    close(fd);
    (void)unlinkat(st->dir.get(), st->name.c_str(), 0);
    return fail(base::FromErrno(ec.value(), "listen " + st->path));
  }
  {
    base::MutexLock lock(st->mu);
    st->tasks = 1;
  }
  asio::co_spawn(st->strand, AcceptLoop(st), [](std::exception_ptr) {});
  return std::make_unique<Server>(st);
}

}  // namespace zelk::ctl
