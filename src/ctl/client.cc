#include "ctl/client.h"

#include <dirent.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <memory>
#include <set>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "ctl/dir.h"
#include "loop/cloexec.h"
#include "loop/loop.h"
#include "loop/wait.h"

namespace zelk::ctl {

const base::Error ErrStale = base::Error::New("stale: nothing answers");
const base::Error ErrRefused = base::Error::New("refused to answer");
const base::Error ErrMalformedStatus = base::Error::New("sent a malformed status");
const base::Error ErrMalformedReply = base::Error::New("sent a malformed reply");

namespace {

namespace asio = boost::asio;
using Local = asio::local::stream_protocol;
using asio::experimental::awaitable_operators::operator||;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::chrono::seconds kExchangeLimit{2};
// More sockets than one user runs processes; beyond it a listing stays
// bounded in descriptors and tasks.
constexpr size_t kMaxListed = 512;

struct How {
  bool staleOnConnect = false;  // connect refused or missing: ErrStale
  bool writeErrors = false;     // a failed write ends the exchange
  bool refusedOnEmpty = false;  // end of input before any byte: ErrRefused
};

base::Error FromCode(const boost::system::error_code& ec, std::string_view step) {
  if (ec == asio::error::eof) return base::ErrEOF;
  if (ec == asio::error::not_found) return base::Errorf("{}: reply longer than {} bytes", step, kMaxReply);
  if (ec.category() == boost::system::system_category()) return base::FromErrno(ec.value(), step);
  return base::Errorf("{}: {}", step, ec.message());
}

// `via` is where to connect, `path` the socket's name in messages.
loop::Task<base::Result<std::string>> Talk(Local::socket& sock, std::string via, std::string path, std::string line,
                                           How how) {
  sockaddr_un probe;
  if (via.size() >= sizeof probe.sun_path) co_return base::Errorf("dial unix {}: path too long", path);
  for (;;) {
    auto [cerr] = co_await sock.async_connect(Local::endpoint(via), kTuple);
    loop::CloseOnExec(sock);
    if (cerr) {
      if (how.staleOnConnect && (cerr.value() == ECONNREFUSED || cerr.value() == ENOENT)) co_return ErrStale;
      co_return FromCode(cerr, "dial unix " + path);
    }
    // A listener whose queue is full refuses a non-blocking connect with
    // EAGAIN, which the socket layer takes for a connect under way that
    // then "succeeds" unconnected. Try again while the queue drains; the
    // exchange's deadline ends the tries.
    sockaddr_un peer;
    socklen_t len = sizeof peer;
    if (getpeername(sock.native_handle(), reinterpret_cast<sockaddr*>(&peer), &len) == 0) break;
    boost::system::error_code ignored;
    sock.close(ignored);
    asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(10));
    co_await pause.async_wait(kTuple);
  }
  line += '\n';
  auto [werr, wn] = co_await asio::async_write(sock, asio::buffer(line), kTuple);
  if (werr && how.writeErrors) co_return FromCode(werr, "write unix " + path);
  std::string buf;
  auto [rerr, n] = co_await asio::async_read_until(sock, asio::dynamic_buffer(buf, kMaxReply), '\n', kTuple);
  if (rerr) {
    if (rerr == asio::error::eof && buf.empty() && how.refusedOnEmpty) co_return ErrRefused;
    co_return FromCode(rerr, "read unix " + path);
  }
  buf.resize(n);
  co_return buf;
}

// One request line out, one reply line back, within 2 s on `clock` and the
// context. A context's deadline, real time, counts only on the steady clock.
loop::Task<base::Result<std::string>> Exchange(base::Context ctx, std::string via, std::string path, std::string line,
                                               How how, std::shared_ptr<loop::Clock> clock) {
  if (ctx.Done()) co_return ctx.Err();
  auto deadline = loop::Now(clock) + kExchangeLimit;
  bool steady = loop::IsSteady(clock);
  if (auto d = ctx.Deadline(); steady && d && *d < deadline) deadline = *d;
  Local::socket sock(co_await asio::this_coro::executor);
  std::vector<std::stop_token> stop{ctx.StopToken()};
  auto got = co_await (Talk(sock, std::move(via), std::move(path), std::move(line), how) ||
                       loop::WaitAny(std::move(stop), deadline, std::move(clock)));
  if (got.index() == 1) {
    if (ctx.Done()) co_return ctx.Err();
    co_return std::get<1>(got) == loop::kDeadline ? base::ErrTimeout : base::ErrCanceled;
  }
  co_return std::move(std::get<0>(got));
}

std::int64_t PidOf(std::string_view name) {
  if (name.ends_with(".sock")) name.remove_suffix(5);
  std::int64_t pid = 0;
  auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
  if (ec != std::errc() || end != name.data() + name.size()) return 0;
  return pid;
}

// The queries of one listing. It holds the listed folders open until the
// last query has ended, so that no query reaches a socket through a
// descriptor number that meanwhile names something else.
struct Gather {
  base::Mutex mu;
  size_t left ZELK_GUARDED_BY(mu) = 0;
  std::vector<DirFd> dirs;  // only held open, filled before the queries start
  std::vector<Entry> entries ZELK_GUARDED_BY(mu);
  std::vector<std::string> via ZELK_GUARDED_BY(mu);  // per entry: where to connect
  std::shared_ptr<loop::Waker> done = std::make_shared<loop::Waker>();
};

loop::Task<base::Result<Status>> QueryVia(base::Context ctx, std::string via, std::string path,
                                          std::shared_ptr<loop::Clock> clock) {
  std::string request = EncodeRequest({.v = 1, .op = "status"});
  auto line = co_await Exchange(std::move(ctx), std::move(via), std::move(path), std::move(request),
                                {.staleOnConnect = true, .writeErrors = true, .refusedOnEmpty = true}, std::move(clock));
  if (!line.ok()) co_return line.error();
  auto s = DecodeStatus(*line);
  if (!s.ok() || s->v != 1 || s->pid == 0) co_return ErrMalformedStatus;
  co_return std::move(*s);
}

loop::Task<void> QueryInto(std::shared_ptr<Gather> g, size_t i, base::Context ctx, std::shared_ptr<loop::Clock> clock) {
  std::string path, via;
  {
    base::MutexLock lock(g->mu);
    path = g->entries[i].path;
    via = g->via[i];
  }
  auto s = co_await QueryVia(ctx, via, path, std::move(clock));
  base::MutexLock lock(g->mu);
  if (s.ok()) {
    g->entries[i].status = std::move(*s);
  } else {
    g->entries[i].err = s.error();
  }
  if (--g->left == 0) g->done->Wake();
}

}  // namespace

loop::Task<base::Result<Status>> Query(base::Context ctx, std::string path, std::shared_ptr<loop::Clock> clock) {
  std::string via = path;
  co_return co_await QueryVia(std::move(ctx), std::move(via), std::move(path), std::move(clock));
}

loop::Task<base::Result<Reply>> Call(base::Context ctx, std::string path, Request request,
                                     std::shared_ptr<loop::Clock> clock) {
  request.v = 1;
  std::string text = EncodeRequest(request);
  std::string via = path;
  auto line = co_await Exchange(std::move(ctx), std::move(via), std::move(path), std::move(text), {}, std::move(clock));
  if (!line.ok()) co_return line.error();
  auto r = DecodeReply(*line);
  if (!r.ok() || r->v != 1) co_return ErrMalformedReply;
  co_return std::move(*r);
}

loop::Task<base::Result<std::vector<Entry>>> List(base::Context ctx, std::shared_ptr<loop::Clock> clock) {
  auto dirs = SearchDirs();
  if (!dirs.ok()) co_return dirs.error();
  auto g = std::make_shared<Gather>();
  std::vector<Entry> entries;
  std::vector<std::string> via;
  std::set<std::string> seen;
  for (const std::string& dir : *dirs) {
    // Judged and read through one descriptor, and the sockets reached
    // through it too: a folder swapped in after the check is never listed.
    std::optional<DirFd> own = OpenOwnDir(dir);
    if (!own) continue;
    int listFd = fcntl(own->get(), F_DUPFD_CLOEXEC, 0);
    DIR* d = listFd < 0 ? nullptr : fdopendir(listFd);
    if (d == nullptr) {
      if (listFd >= 0) close(listFd);
      continue;
    }
    while (dirent* e = readdir(d)) {
      std::string name = e->d_name;
      if (!name.ends_with(".sock") || entries.size() >= kMaxListed) continue;
      std::string path = dir + "/" + name;
      if (!seen.insert(path).second) continue;
      entries.push_back({.path = path, .pid = PidOf(name)});
      via.push_back(PathVia(*own, dir, name));
    }
    closedir(d);
    g->dirs.push_back(std::move(*own));
  }
  const size_t n = entries.size();
  {
    base::MutexLock lock(g->mu);
    g->entries = std::move(entries);
    g->via = std::move(via);
    g->left = n;
  }
  if (n != 0) {
    for (size_t i = 0; i < n; ++i) {
      asio::co_spawn(loop::NewStrand(), QueryInto(g, i, ctx, clock), [](std::exception_ptr) {});
    }
    if (co_await g->done->Wait() != loop::kWoken) co_return base::ErrCanceled;
  }
  std::vector<Entry> out;
  {
    base::MutexLock lock(g->mu);
    out = std::move(g->entries);
  }
  std::stable_sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.pid < b.pid; });
  co_return out;
}

loop::Task<base::Result<bool>> Wipe(std::string path, std::shared_ptr<loop::Clock> clock) {
  auto lock = HoldLock(path + ".lock", std::chrono::nanoseconds::zero());
  if (!lock.ok()) co_return lock.error();
  if (!*lock) co_return false;
  int fd = **lock;
  auto s = co_await Query(base::Context::Background(), path, std::move(clock));
  base::Result<bool> out = false;
  if (!s.ok() && base::Is(s.error(), ErrStale)) {
    if (unlink(path.c_str()) != 0 && errno != ENOENT) {
      out = base::FromErrno(errno, "remove " + path);
    } else {
      (void)unlink((path + ".lock").c_str());
      out = true;
    }
  }
  ReleaseLock(fd);
  co_return out;
}

}  // namespace zelk::ctl
