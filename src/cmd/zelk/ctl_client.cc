/*
 * Client side of the per-process control sockets. Query dials a Unix socket without blocking,
 * sends one status request line and reads up to the first newline, all under one kQueryLimit
 * deadline; ParseStatus turns that line into a Status, and Status::JSON writes one back out.
 * ListIn gathers "*.sock" files from the user's own folders and queries them in batches on
 * separate threads. Wipe removes a socket only while it holds the socket's lock file and a query
 * reports the socket stale.
 */
#include "cmd/zelk/ctl_client.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <future>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <fmt/format.h>

#include "dirs/dirs.h"
#include "flock/flock.h"
#include "json/writer.h"

namespace zelk::cmd::ctl {

const base::Error ErrStale = base::Error::New("stale: nothing answers");

namespace {

using Clock = std::chrono::steady_clock;

// Sockets queried at once: each query holds a descriptor and a thread.
constexpr std::size_t kParallelQueries = 16;

const base::Error kMalformed = base::Error::New("sent a malformed status");

// Owns one descriptor and closes it on destruction, so every early return in Query and Wipe
// releases it. Copying is deleted so the descriptor is never closed twice.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Clamped at 0 because a negative poll timeout would wait forever; a deadline already passed makes
// poll return at once.
int RemainingMs(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

// A signal restarts the wait with the remaining time recomputed, so the deadline still bounds it.
// A timeout is reported as ETIMEDOUT.
base::Error WaitFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, RemainingMs(deadline));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::FromErrno(errno, "poll");
    if (n == 0) return base::FromErrno(ETIMEDOUT, "i/o timeout");
    return {};
  }
}

std::string Text(const boost::json::object& o, std::string_view key) {
  auto it = o.find(key);
  return it != o.end() && it->value().is_string() ? std::string(it->value().get_string()) : std::string();
}

std::int64_t Int(const boost::json::object& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end()) return 0;
  if (it->value().is_int64()) return it->value().get_int64();
  if (it->value().is_uint64()) return static_cast<std::int64_t>(it->value().get_uint64());
  return 0;
}

std::vector<std::string> Texts(const boost::json::object& o, std::string_view key) {
  std::vector<std::string> out;
  auto it = o.find(key);
  if (it == o.end() || !it->value().is_array()) return out;
  for (const auto& v : it->value().get_array()) {
    if (v.is_string()) out.emplace_back(v.get_string());
  }
  return out;
}

std::optional<std::string> OptText(const boost::json::object& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end() || !it->value().is_string()) return std::nullopt;
  return std::string(it->value().get_string());
}

constexpr char kZeroTime[] = "0001-01-01T00:00:00Z";

}  // namespace

std::string Status::JSON() const {
  json::ObjectWriter w;
  if (Screen) w.FieldRaw("screen", *Screen);
  w.Field("v", V)
      .Field("pid", PID)
      .Field("mode", Mode)
      .Field("version", Version)
      .Field("started", Started.empty() ? kZeroTime : Started)
      .FieldOmitEmpty("wendle", Wendle)
      .FieldOmitEmpty("origin", Origin)
      .FieldOmitEmpty("hub", Hub)
      .FieldOmitEmpty("device", Device)
      .Field("state", State)
      .Field("since", Since.empty() ? kZeroTime : Since)
      .FieldOmitEmpty("attempt", Attempt);
  if (RetryAt) w.Field("retryAt", *RetryAt);
  w.FieldOmitEmpty("code", Code)
      .FieldOmitEmpty("error", Error)
      .Field("offers", Offers)
      .FieldOmitEmpty("ops", Ops)
      .FieldOmitEmpty("peers", Peers)
      .Field("dials", Dials)
      .Field("links", Links);
  if (LastLinked) w.Field("lastLinked", *LastLinked);
  return w.Text();
}

base::Result<Status> ParseStatus(std::string_view line) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(line, ec);
  if (ec || !v.is_object()) return kMalformed;
  const auto& o = v.get_object();
  Status s;
  s.V = Int(o, "v");
  s.PID = Int(o, "pid");
  // A document with any other version or without a pid is rejected before its other fields are
  // read.
  if (s.V != 1 || s.PID == 0) return kMalformed;
  if (auto it = o.find("screen"); it != o.end() && it->value().is_object()) {
    s.Screen = boost::json::serialize(it->value());
  }
  s.Mode = Text(o, "mode");
  s.Version = Text(o, "version");
  s.Started = Text(o, "started");
  s.Wendle = Text(o, "wendle");
  s.Origin = Text(o, "origin");
  s.Hub = Text(o, "hub");
  s.Device = Text(o, "device");
  s.State = Text(o, "state");
  s.Since = Text(o, "since");
  s.Attempt = Int(o, "attempt");
  s.RetryAt = OptText(o, "retryAt");
  s.Code = Text(o, "code");
  s.Error = Text(o, "error");
  s.Offers = Texts(o, "offers");
  s.Ops = Texts(o, "ops");
  s.Peers = Texts(o, "peers");
  s.Dials = Int(o, "dials");
  s.Links = Int(o, "links");
  s.LastLinked = OptText(o, "lastLinked");
  return s;
}

base::Result<Status> Query(const std::string& path) {
  auto deadline = Clock::now() + kQueryLimit;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return base::FromErrno(ENAMETOOLONG, "dial unix " + path);
  std::memcpy(addr.sun_path, path.data(), path.size());
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd.get() < 0) return base::FromErrno(errno, "socket");
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    int e = errno;
    // ECONNREFUSED (a file with no listener) and ENOENT (no file) both count as stale. A connect
    // still in progress is finished by waiting for writability and then reading SO_ERROR, which
    // gets the same stale test.
    if (e == ECONNREFUSED || e == ENOENT) return ErrStale;
    if (e != EINPROGRESS && e != EAGAIN) return base::FromErrno(e, "dial unix " + path);
    if (auto err = WaitFor(fd.get(), POLLOUT, deadline)) return err;
    int soErr = 0;
    socklen_t len = sizeof soErr;
    ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &soErr, &len);
    if (soErr == ECONNREFUSED || soErr == ENOENT) return ErrStale;
    if (soErr) return base::FromErrno(soErr, "dial unix " + path);
  }
  // The loop handles partial and would-block sends. MSG_NOSIGNAL makes a closed peer an error
  // instead of a SIGPIPE.
  std::string_view req = "{\"v\":1,\"op\":\"status\"}\n";
  while (!req.empty()) {
    ssize_t n = ::send(fd.get(), req.data(), req.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      if (auto err = WaitFor(fd.get(), POLLOUT, deadline)) return err;
      continue;
    }
    if (n < 0) return base::FromErrno(errno, "write unix " + path);
    req.remove_prefix(static_cast<size_t>(n));
  }
  std::string reply;
  char buf[4096];
  // Every read waits against the same deadline. The reply ends at the first newline and anything
  // after it is dropped. End of stream after some data is accepted as the reply; end of stream
  // before any data is "refused to answer".
  for (;;) {
    if (auto err = WaitFor(fd.get(), POLLIN, deadline)) return err;
    ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) return base::FromErrno(errno, "read unix " + path);
    if (n == 0) {
      if (reply.empty()) return base::Error::New("refused to answer");
      break;
    }
    reply.append(buf, static_cast<size_t>(n));
    if (size_t nl = reply.find('\n'); nl != std::string::npos) {
      reply.resize(nl);
      break;
    }
    if (reply.size() > kMaxReply) return base::Error::New("reply too long");
  }
  return ParseStatus(reply);
}

base::Result<std::vector<std::string>> SearchDirs() {
  std::vector<std::string> out;
  if (auto cache = dirs::UserCacheDir(); cache.ok()) out.push_back(*cache + "/zelk/run");
  if (auto home = dirs::HomeDir(); home.ok()) out.push_back(*home + "/.zelk-run");
  if (out.empty()) return base::Error::New("no per-user directory");
  return out;
}

// lstat makes a symbolic link fail S_ISDIR. The 077 mask rejects any permission bit for group or
// others.
bool OwnDir(const std::string& dir) {
  struct stat st;
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  return st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

std::vector<Entry> ListIn(const std::vector<std::string>& dirList) {
  std::vector<std::string> paths;
  for (const auto& dir : dirList) {
    if (!OwnDir(dir)) continue;
    DIR* d = ::opendir(dir.c_str());
    if (!d) continue;
    std::vector<std::string> names;
    while (dirent* ent = ::readdir(d)) {
      std::string_view name = ent->d_name;
      if (name.size() > 5 && name.ends_with(".sock")) names.emplace_back(name);
    }
    ::closedir(d);
    std::sort(names.begin(), names.end());
    for (const auto& n : names) {
      std::string p = dir + "/" + n;
      if (std::find(paths.begin(), paths.end(), p) == paths.end()) paths.push_back(p);
    }
  }
  std::vector<Entry> entries(paths.size());
  // All queries of a batch start together, and all their results are collected before the next
  // batch starts. This bounds open descriptors and threads to kParallelQueries.
  for (size_t start = 0; start < paths.size(); start += kParallelQueries) {
    size_t end = std::min(paths.size(), start + kParallelQueries);
    std::vector<std::future<base::Result<Status>>> queries;
    for (size_t i = start; i < end; ++i) {
      queries.push_back(std::async(std::launch::async, [p = paths[i]] { return Query(p); }));
    }
    for (size_t i = start; i < end; ++i) {
      Entry& e = entries[i];
      e.Path = paths[i];
      // The stem is the name without ".sock": "4021.sock" gives PID 4021. "tray.sock", or a number
      // of 19 or more digits that stoll could overflow, leaves PID 0.
      std::string stem = e.Path.substr(e.Path.rfind('/') + 1);
      stem.resize(stem.size() - 5);
      if (!stem.empty() && stem.size() < 19 && std::all_of(stem.begin(), stem.end(), ::isdigit)) {
        e.PID = std::stoll(stem);
      }
      auto r = queries[i - start].get();
      if (r.ok()) e.status = std::move(*r);
      else e.Err = r.error();
    }
  }
  // stable_sort keeps folder-then-name order among equal PIDs, so the PID-0 sockets come first in
  // that order.
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.PID < b.PID; });
  return entries;
}

base::Result<std::vector<Entry>> List() {
  auto d = SearchDirs();
  if (!d.ok()) return d.error();
  return ListIn(*d);
}

base::Result<bool> Wipe(const std::string& path) {
  std::string lockPath = path + ".lock";
  // O_NOFOLLOW makes the open fail on a symbolic link at the lock path. O_CREAT gives a lockless
  // socket a lock file, which stays unless the socket is removed.
  Fd fd(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (fd.get() < 0) return base::FromErrno(errno, "open " + lockPath);
  auto locked = flock::TryLock(fd.get());
  if (!locked.ok()) return locked.error();
  if (!*locked) return false;
  struct stat held, now;
  // Compares the locked descriptor's inode with what the path names now. If the lock file was
  // replaced after the open, the lock held guards nothing, and nothing is removed.
  bool same = ::fstat(fd.get(), &held) == 0 && ::lstat(lockPath.c_str(), &now) == 0 && held.st_dev == now.st_dev &&
              held.st_ino == now.st_ino;
  bool removed = false;
  base::Error failed;
  if (same) {
    auto q = Query(path);
    // Only a stale result leads to removal; a timeout or malformed reply leaves the socket. The
    // socket goes before its lock file, and a socket already gone still counts as removed.
    if (!q.ok() && base::Is(q.error(), ErrStale)) {
      if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        failed = base::FromErrno(errno, "remove " + path);
      } else {
        ::unlink(lockPath.c_str());
        removed = true;
      }
    }
  }
  flock::Unlock(fd.get());
  if (failed) return failed;
  return removed;
}

}  // namespace zelk::cmd::ctl
