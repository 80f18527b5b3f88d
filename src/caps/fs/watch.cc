#include "caps/fs/watch.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <mutex>
#include <string_view>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <fmt/format.h>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>

#include "caps/fs/errno.h"
#include "fence/fence_set.h"
#include "caps/fs/mount.h"
#include "caps/fs/server.h"
#include "json/parse.h"
#include "json/writer.h"
#include "loop/loop.h"
#include "loop/pool.h"

namespace zelk::caps::fs {

namespace asio = boost::asio;

// ---------------------------------------------------------------------------
// inotify

namespace {

// No IN_DONT_FOLLOW: every watch is added through a descriptor's /proc
// entry, which must lead to the folder it names.
constexpr uint32_t kMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO |
                           IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

std::string joinRel(const std::string& dir, std::string_view name) {
  return dir.empty() ? std::string(name) : dir + "/" + std::string(name);
}

// Watch descriptors added by one walk, with their paths relative to the
// root, and whether the walk ran out of watches.
struct Added {
  std::vector<std::pair<int, std::string>> watches;
  bool full = false;
};

// Watches the open folder `dir` by its descriptor. False when no more
// watches can be had.
bool watchFolder(int fd, int dir, const std::string& rel, size_t budget, Added& out) {
  if (out.watches.size() >= budget) {
    out.full = true;
    return false;
  }
  std::string proc = "/proc/self/fd/" + std::to_string(dir);
  int wd = ::inotify_add_watch(fd, proc.c_str(), kMask);
  if (wd < 0) {
    if (errno == ENOSPC || errno == ENOMEM) {
      out.full = true;
      return false;
    }
    return true;  // unreadable: left unwatched
  }
  out.watches.emplace_back(wd, rel);
  return true;
}

// Watches `rel` (with `self`) and every directory below it, at most
// `budget` of them; each folder is opened beneath the held root with no
// link followed (one swapped for a link meanwhile is left out) and watched
// through that descriptor. Blocks on the file system: runs on the worker
// pool.
Added walk(int fd, const Root& root, const std::string& rel, bool self, size_t budget) {
  Added out;
  std::deque<std::string> todo{rel};
  while (!todo.empty()) {
    std::string dir = std::move(todo.front());
    todo.pop_front();
    Fd dfd;
    if (dir.empty()) {
      dfd.reset(::openat(root.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK));
    } else if (auto opened = OpenBeneath(root.fd(), dir, O_RDONLY | O_DIRECTORY | O_NONBLOCK); opened.ok()) {
      dfd = std::move(*opened);
    }
    if (!dfd) continue;  // gone meanwhile, a link by now, or unreadable
    if ((self || dir != rel) && !watchFolder(fd, dfd.get(), dir, budget, out)) return out;
    DIR* d = ::fdopendir(dfd.get());
    if (d == nullptr) continue;
    (void)dfd.release();
    std::unique_ptr<DIR, int (*)(DIR*)> closer(d, ::closedir);
    while (dirent* e = ::readdir(d)) {
      std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      bool isDir = e->d_type == DT_DIR;
      if (e->d_type == DT_UNKNOWN) {
        struct stat st {};
        isDir = ::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
      }
      if (isDir) todo.push_back(joinRel(dir, name));
    }
  }
  return out;
}

// One inotify instance over a root. Its descriptor is read on the loop
// (its strand); walks of new folders and the look at the root run on the
// worker pool, and the descriptor stays open until the last of them has
// let go of the watcher, so that no number is reused under them.
class Inotify : public std::enable_shared_from_this<Inotify> {
 public:
  Inotify(std::shared_ptr<const Root> root, ChangeFunc onChange, LostFunc onLost)
      : root_(std::move(root)),
        onChange_(std::move(onChange)),
        onLost_(std::move(onLost)),
        ex_(loop::NewStrand()),
        sd_(ex_),
        check_(ex_) {}

  ~Inotify() {
    if (fd_ >= 0) ::close(fd_);
  }

  // Blocks on the file system: runs on the worker pool.
  base::Error Start() {
    fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ < 0) return base::FromErrno(errno, "inotify_init1");
    const std::string& path = root_->path();
    if (auto err = root_->Current()) return base::Errorf("watch {}: {}", path, err);
    std::string proc = "/proc/self/fd/" + std::to_string(root_->fd());
    int wd = ::inotify_add_watch(fd_, proc.c_str(), kMask);
    if (wd < 0) return base::FromErrno(errno, "watch " + path);
    rootWd_ = wd;
    byWd_[wd] = "";
    byPath_[""] = wd;
    Added below = walk(fd_, *root_, "", false, kMaxWatchesPerRoot - 1);
    boost::system::error_code ec;
    sd_.assign(fd_, ec);
    if (ec) return base::Errorf("watch {}: {}", path, ec.message());
    asio::post(ex_, [self = shared_from_this(), below = std::move(below)] {
      self->record(below);
      self->wait();
      self->armCheck();
    });
    return {};
  }

  void Stop() {
    asio::post(ex_, [self = shared_from_this()] { self->shut(); });
  }

 private:
  void shut() {
    if (stopped_) return;
    stopped_ = true;
    boost::system::error_code ec;
    sd_.cancel(ec);
    // The descriptor itself closes with the watcher.
    if (sd_.is_open()) (void)sd_.release();
    check_.cancel();
  }

  void lost() {
    if (stopped_) return;
    shut();
    onLost_();
  }

  void record(const Added& added) {
    for (const auto& [wd, rel] : added.watches) {
      if (auto old = byWd_.find(wd); old != byWd_.end()) byPath_.erase(old->second);
      byWd_[wd] = rel;
      byPath_[rel] = wd;
    }
    if (added.full) full();
  }

  // A folder that appeared: it and everything below it are watched from
  // the pool; anything made in it before that is covered by the folder's
  // own change, which the page reads whole. Later events wait until the
  // walk is recorded: an event on a watch the walk has added but not yet
  // recorded could not be placed and would be lost, and with it a folder
  // made just after the walk looked (never watched, nothing below it ever
  // reported). The kernel keeps them meanwhile; a queue that overflows
  // starts the watcher over.
  void watchNew(const std::string& rel) {
    size_t budget = byWd_.size() >= kMaxWatchesPerRoot ? 0 : kMaxWatchesPerRoot - byWd_.size();
    if (budget == 0) return full();
    auto self = shared_from_this();
    bool posted = loop::DefaultPool().TryPost([self, rel, budget] {
      Added added = walk(self->fd_, *self->root_, rel, true, budget);
      asio::post(self->ex_, [self, added = std::move(added)] {
        if (!self->stopped_) self->record(added);
        self->walked();
      });
    });
    if (posted) {
      ++walking_;
    } else {
      full();
    }
  }

  // A walk was recorded: reading resumes once none is left.
  void walked() {
    if (--walking_ > 0 || !paused_ || stopped_) return;
    paused_ = false;
    if (!drain()) return;
    resume();
  }

  // Waits for more events, or pauses while walks are out.
  void resume() {
    if (walking_ > 0) {
      paused_ = true;
      return;
    }
    wait();
  }

  void full() {
    if (!fullNoted_) onChange_("", false);
    fullNoted_ = true;
  }

  void forget(const std::string& rel) {
    std::string prefix = rel + "/";
    auto under = [&](const std::string& p) { return p == rel || p.starts_with(prefix); };
    for (auto it = byPath_.lower_bound(rel); it != byPath_.end() && under(it->first);) {
      ::inotify_rm_watch(fd_, it->second);
      byWd_.erase(it->second);
      it = byPath_.erase(it);
    }
  }

  void wait() {
    if (stopped_) return;
    sd_.async_wait(asio::posix::stream_descriptor::wait_read,
                   [self = shared_from_this()](const boost::system::error_code& ec) {
                     if (self->stopped_) return;
                     if (ec) return self->lost();
                     if (!self->drain()) return;
                     self->resume();
                   });
  }

  // Handles the events read and not yet handled, up to one that starts a
  // walk; false once the watcher is lost.
  bool handleRead() {
    while (readOff_ + sizeof(inotify_event) <= readLen_) {
      auto* ev = reinterpret_cast<const inotify_event*>(read_ + readOff_);
      readOff_ += sizeof(inotify_event) + ev->len;
      if (!handle(*ev)) return false;
      if (walking_ > 0) return true;
    }
    readOff_ = readLen_ = 0;
    return true;
  }

  // Handles queued events in order until one starts a walk; the rest wait
  // until the walk is recorded. A walk sees the folders as they are when it
  // runs, and a rename or removal handled before its watches are recorded
  // would be undone by them (the watches kept under a name the folder no
  // longer has, or a removed watch recorded as live): so each event meets
  // the watches as every earlier event left them. False once the watcher
  // is lost.
  bool drain() {
    for (;;) {
      if (!handleRead()) return false;
      if (walking_ > 0) return true;
      ssize_t n = ::read(fd_, read_, sizeof read_);
      if (n < 0) {
        if (errno == EAGAIN || errno == EINTR) return true;
        lost();
        return false;
      }
      if (n == 0) return true;
      readLen_ = static_cast<size_t>(n);
      readOff_ = 0;
    }
  }

  bool handle(const inotify_event& ev) {
    // Events were dropped, perhaps a folder's creation among them: that
    // folder, and whatever is made below it later, would go unwatched and
    // unreported for good. Start over as after a loss: the hub tells the
    // page to re-read everything and restarts the watcher, whose walk
    // watches the whole tree again.
    if (ev.mask & IN_Q_OVERFLOW) {
      lost();
      return false;
    }
    auto it = byWd_.find(ev.wd);
    if (it == byWd_.end()) return true;
    if (ev.wd == rootWd_ && (ev.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_UNMOUNT))) {
      lost();
      return false;
    }
    if (ev.mask & IN_IGNORED) {
      byPath_.erase(it->second);
      byWd_.erase(it);
      return true;
    }
    if (ev.len == 0 || ev.name[0] == '\0') return true;  // the parent reports it
    std::string rel = joinRel(it->second, ev.name);
    if ((ev.mask & IN_ISDIR) && (ev.mask & IN_MOVED_FROM)) forget(rel);
    if ((ev.mask & IN_ISDIR) && (ev.mask & (IN_CREATE | IN_MOVED_TO)) && !leavesLater(ev)) watchNew(rel);
    onChange_(rel, true);
    return true;
  }

  // Whether an event read after `ev` takes its folder away from that name
  // again. Such a folder is not walked: the later event would forget what
  // the walk found, and a storm of renames would otherwise walk every name
  // it passes through, one after the other.
  bool leavesLater(const inotify_event& ev) const {
    const std::string_view name(ev.name);
    for (size_t off = readOff_; off + sizeof(inotify_event) <= readLen_;) {
      auto* later = reinterpret_cast<const inotify_event*>(read_ + off);
      off += sizeof(inotify_event) + later->len;
      if (later->wd == ev.wd && (later->mask & IN_ISDIR) && (later->mask & (IN_MOVED_FROM | IN_DELETE)) &&
          later->len > 0 && std::string_view(later->name) == name) {
        return true;
      }
    }
    return false;
  }

  // inotify does not see the root's parents renamed: look once a second,
  // from the pool.
  void armCheck() {
    check_.expires_after(std::chrono::seconds(1));
    check_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
      if (ec || self->stopped_) return;
      bool posted = loop::DefaultPool().TryPost([self] {
        bool moved = static_cast<bool>(self->root_->Current());
        asio::post(self->ex_, [self, moved] {
          if (self->stopped_) return;
          if (moved) return self->lost();
          self->armCheck();
        });
      });
      if (!posted) self->armCheck();
    });
  }

  const std::shared_ptr<const Root> root_;
  const ChangeFunc onChange_;
  const LostFunc onLost_;
  loop::Executor ex_;
  asio::posix::stream_descriptor sd_;
  asio::steady_timer check_;
  int fd_ = -1;
  int rootWd_ = -1;
  std::map<int, std::string> byWd_;
  std::map<std::string, int> byPath_;
  bool stopped_ = false;
  bool fullNoted_ = false;
  int walking_ = 0;      // walks of new folders not yet recorded
  bool paused_ = false;  // reading waits for them
  alignas(inotify_event) char read_[65536];
  size_t readLen_ = 0, readOff_ = 0;  // events read, and how far handled
};

}  // namespace

base::Result<StopFunc> StartInotify(const std::shared_ptr<const Root>& root, ChangeFunc onChange, LostFunc onLost) {
  auto w = std::make_shared<Inotify>(root, std::move(onChange), std::move(onLost));
  if (auto err = w->Start()) {
    w->Stop();
    return err;
  }
  return StopFunc([w] { w->Stop(); });
}

// ---------------------------------------------------------------------------
// Hub

// Set at creation: root and key; ready is a signal of its own. The rest is
// under the hub's mu_, which the hub's *Locked functions require.
struct Hub::Folder {
  std::shared_ptr<const Root> root;
  std::string key;  // the root's path and identity
  std::map<uint64_t, Listener> listeners;
  uint64_t nextID = 0;
  std::vector<std::string> pending;
  std::set<std::string> seen;
  bool all = false;
  std::shared_ptr<std::stop_source> timer, retry, linger;
  StopFunc stop;
  bool lost = false;
  uint64_t gen = 0;
  bool closed = false;
  base::Signal ready;
};

Hub::Hub(Key, Backend backend, Timing timing, std::shared_ptr<loop::Clock> clock)
    : backend_(std::move(backend)), timing_(timing), clock_(std::move(clock)) {}

// Watchers stop with their hub even when nobody closed it.
Hub::~Hub() { Close(); }

std::shared_ptr<Hub> Hub::New(Backend backend, Timing timing, std::shared_ptr<loop::Clock> clock) {
  return std::make_shared<Hub>(Key{}, std::move(backend), timing, std::move(clock));
}

void Hub::stopAsync(StopFunc stop) {
  if (!stop) return;
  loop::Spawn([](StopFunc stop) -> loop::Task<void> {
    stop();
    co_return;
  }(std::move(stop)));
}

void Hub::after(std::chrono::milliseconds d, std::shared_ptr<std::stop_source> src, std::function<void()> fn) {
  std::weak_ptr<Hub> weak = weak_from_this();
  loop::Spawn([](std::chrono::milliseconds d, std::shared_ptr<std::stop_source> src, std::function<void()> fn,
                 std::weak_ptr<Hub> weak, std::shared_ptr<loop::Clock> clock) -> loop::Task<void> {
    if (!co_await loop::Sleep(d, src->get_token(), std::move(clock))) co_return;
    auto self = weak.lock();
    if (!self) co_return;
    base::MutexLock lock(self->mu_);
    if (!src->stop_requested()) fn();
  }(d, std::move(src), std::move(fn), std::move(weak), clock_));
}

namespace {
void disarm(std::shared_ptr<std::stop_source>& t) {
  if (t) t->request_stop();
  t.reset();
}
}  // namespace

namespace {

std::function<base::Result<StopFunc>()> startJob(Backend backend, std::shared_ptr<const Root> root, ChangeFunc onChange,
                                                 LostFunc onLost) {
  return [backend = std::move(backend), root = std::move(root), onChange = std::move(onChange),
          onLost = std::move(onLost)] {
    // Built here, off the loop, before the watcher's changes ask it.
    (void)fence::ProcessFence();
    return backend(root, onChange, onLost);
  };
}

std::vector<std::stop_token> tokensOf(std::stop_token t) {
  std::vector<std::stop_token> out;
  out.push_back(std::move(t));
  return out;
}

}  // namespace

struct Hub::Start {
  std::shared_ptr<Hub> h;
  std::shared_ptr<Folder> f;
  uint64_t g;

  ChangeFunc onChange() const {
    std::weak_ptr<Hub> weak = h;
    return [weak, f = f, g = g](const std::string& path, bool isPath) {
      if (isPath && fence::Fenced(f->root->path() + "/" + path)) return;
      auto h = weak.lock();
      if (!h) return;
      base::MutexLock lock(h->mu_);
      if (f->gen == g && !f->closed) h->noteLocked(f, path, isPath);
    };
  }
  LostFunc onLost() const {
    std::weak_ptr<Hub> weak = h;
    return [weak, f = f, g = g] {
      auto h = weak.lock();
      if (!h) return;
      base::MutexLock lock(h->mu_);
      if (f->gen != g || f->closed) return;
      ++f->gen;
      h->lostLocked(f);
    };
  }
  // After the backend's start: keeps the watcher, or hands back one that
  // came too late.
  StopFunc settleLocked(base::Result<StopFunc> r) const ZELK_REQUIRES(h->mu_) {
    if (f->gen != g || f->closed) return r.ok() ? std::move(*r) : StopFunc();
    if (!r.ok()) {
      ++f->gen;
      h->lostLocked(f);
      return nullptr;
    }
    f->stop = std::move(*r);
    if (f->lost) h->noteLocked(f, "", false);
    f->lost = false;
    return nullptr;
  }
};

loop::Task<void> Hub::runStart(std::shared_ptr<Start> s) {
  auto job = startJob(s->h->backend_, s->f->root, s->onChange(), s->onLost());
  auto t = loop::DefaultPool().Run(std::move(job));
  auto started = co_await std::move(t);
  base::Result<StopFunc> r = started.ok() ? std::move(*started) : base::Result<StopFunc>(started.error());
  StopFunc late;
  {
    base::MutexLock lock(s->h->mu_);
    late = s->settleLocked(std::move(r));
  }
  stopAsync(std::move(late));
  s->f->ready.Close();
}

void Hub::startLocked(const std::shared_ptr<Folder>& f) {
  uint64_t g = ++f->gen;
  ++starts_;
  auto s = std::make_shared<Start>();
  s->h = shared_from_this();
  s->f = f;
  s->g = g;
  loop::Spawn(runStart(std::move(s)));
}

void Hub::lostLocked(const std::shared_ptr<Folder>& f) {
  stopAsync(std::move(f->stop));
  f->stop = nullptr;
  if (!f->lost) noteLocked(f, "", false);
  f->lost = true;
  disarm(f->retry);
  f->retry = std::make_shared<std::stop_source>();
  std::weak_ptr<Folder> wf = f;
  after(timing_.Retry, f->retry, [this, wf] {
    mu_.AssertHeld();  // after runs it under mu_
    auto f = wf.lock();
    if (!f || f->closed) return;
    f->retry.reset();
    startLocked(f);
  });
}

void Hub::noteLocked(const std::shared_ptr<Folder>& f, const std::string& path, bool isPath) {
  if (!isPath) {
    f->all = true;
  } else if (!f->all) {
    auto add = [&](const std::string& p) {
      if (f->seen.insert(p).second) f->pending.push_back(p);
    };
    add(path);
    auto slash = path.rfind('/');
    add(slash == std::string::npos ? std::string() : path.substr(0, slash));
    if (f->pending.size() > kMaxWindowPaths) f->all = true;
  }
  if (f->all) {
    f->pending.clear();
    f->seen.clear();
  }
  if (!f->timer) {
    f->timer = std::make_shared<std::stop_source>();
    std::weak_ptr<Folder> wf = f;
    after(timing_.Window, f->timer, [this, wf] {
      mu_.AssertHeld();  // after runs it under mu_
      if (auto f = wf.lock()) flush(f);
    });
  }
}

void Hub::flush(const std::shared_ptr<Folder>& f) {
  f->timer.reset();
  if (f->closed || (!f->all && f->pending.empty())) return;
  std::vector<std::string> paths;
  paths.swap(f->pending);
  bool all = f->all;
  f->seen.clear();
  f->all = false;
  for (auto& [id, l] : f->listeners) l(all ? std::vector<std::string>{} : paths, all);
}

void Hub::closeLocked(const std::shared_ptr<Folder>& f) {
  f->closed = true;
  ++f->gen;
  if (auto it = folders_.find(f->key); it != folders_.end() && it->second == f) folders_.erase(it);
  disarm(f->timer);
  disarm(f->retry);
  disarm(f->linger);
  stopAsync(std::move(f->stop));
  f->stop = nullptr;
  f->ready.Close();
}

std::function<void()> Hub::unsubscriber(std::shared_ptr<Folder> f, uint64_t id) {
  auto once = std::make_shared<std::once_flag>();
  std::weak_ptr<Hub> weak = weak_from_this();
  return [weak, f = std::move(f), id, once] {
    std::call_once(*once, [&] {
      auto h = weak.lock();
      if (!h) return;
      base::MutexLock lock(h->mu_);
      f->listeners.erase(id);
      if (!f->listeners.empty() || f->closed) return;
      disarm(f->linger);
      f->linger = std::make_shared<std::stop_source>();
      std::weak_ptr<Folder> wf = f;
      h->after(h->timing_.Linger, f->linger, [h = h.get(), wf] {
        h->mu_.AssertHeld();  // after runs it under mu_
        auto f = wf.lock();
        if (!f || f->closed || !f->listeners.empty()) return;
        h->closeLocked(f);
      });
    });
  };
}

std::pair<std::shared_ptr<Hub::Folder>, uint64_t> Hub::join(const std::shared_ptr<const Root>& root,
                                                            Listener listener) {
  // One watcher per folder: the same path naming another folder (a mount
  // added again after its folder was replaced) gets one of its own.
  std::string key = fmt::format("{}\n{}:{}", root->path(), root->dev(), root->ino());
  base::MutexLock lock(mu_);
  std::shared_ptr<Folder> f;
  auto it = folders_.find(key);
  if (it == folders_.end()) {
    f = std::make_shared<Folder>();
    f->root = root;
    f->key = key;
    folders_[key] = f;
    startLocked(f);
  } else {
    f = it->second;
  }
  disarm(f->linger);
  uint64_t id = ++f->nextID;
  f->listeners[id] = std::move(listener);
  return {f, id};
}

loop::Task<std::function<void()>> Hub::Subscribe(std::shared_ptr<const Root> root, Listener listener) {
  auto [f, id] = join(root, std::move(listener));
  auto ready = tokensOf(f->ready.Token());
  auto wait = loop::WaitAny(std::move(ready));
  co_await std::move(wait);
  co_return unsubscriber(f, id);
}

void Hub::Close() {
  base::MutexLock lock(mu_);
  auto folders = folders_;
  for (auto& [root, f] : folders) closeLocked(f);
}

int Hub::Running() const {
  base::MutexLock lock(mu_);
  int n = 0;
  for (auto& [root, f] : folders_) n += f->stop ? 1 : 0;
  return n;
}

int Hub::Starts() const {
  base::MutexLock lock(mu_);
  return starts_;
}

// ---------------------------------------------------------------------------
// WatchStream

WatchStream::WatchStream(std::shared_ptr<link::Stream> st, std::vector<std::shared_ptr<const Mount>> mounts,
                         std::chrono::milliseconds ping, std::shared_ptr<loop::Clock> clock)
    : st_(std::move(st)), mounts_(std::move(mounts)), ping_(ping), clock_(std::move(clock)) {}

bool WatchStream::Covers(const Mount* m) const {
  for (const auto& x : mounts_) {
    if (x.get() == m) return true;
  }
  return false;
}

std::string WatchStream::ResetReason() const {
  base::MutexLock lock(mu_);
  return reset_;
}

void WatchStream::Push(const std::string& mount, const std::vector<std::string>& paths, bool all, bool ping) {
  base::MutexLock lock(mu_);
  queue_.push_back(Line{mount, paths, all, ping});
  if (queue_.size() > kMaxQueuedLines) {
    std::vector<Line> collapsed;
    for (const auto& l : queue_) {
      if (l.ping) continue;
      bool have = false;
      for (const auto& c : collapsed) have = have || c.mount == l.mount;
      if (!have) collapsed.push_back(Line{l.mount, {}, true, false});
    }
    queue_.swap(collapsed);
  }
  loop::WakeAll(waiters_);
}

void WatchStream::Stop(const std::string& reason) {
  base::MutexLock lock(mu_);
  if (done_) return;
  done_ = true;
  reset_ = reason;
  loop::WakeAll(waiters_);
}

void WatchStream::Fail(const std::string& reason) {
  Stop(reason);
  (void)st_->Reset(reason);
}

std::string WatchStream::encode(const Line& l) {
  json::ObjectWriter w;
  if (l.ping) {
    w.Field("ping", 1);
    return w.Text() + "\n";
  }
  w.Field("mount", l.mount);
  if (!l.paths.empty()) w.Field("paths", l.paths);
  if (l.all) w.Field("all", true);
  return w.Text() + "\n";
}

loop::Task<void> WatchStream::Run() {
  auto nextPing = loop::Now(clock_) + ping_;
  for (;;) {
    std::vector<Line> lines;
    bool done;
    auto w = std::make_shared<loop::Waker>();
    {
      base::MutexLock lock(mu_);
      lines.swap(queue_);
      done = done_;
      if (!done && lines.empty()) waiters_.push_back(w);
    }
    if (done) co_return;
    if (!lines.empty()) {
      std::string out;
      for (const auto& l : lines) out += encode(l);
      std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(out.data()), out.size());
      auto writeTask = st_->AsyncWrite(bytes);
      auto r = co_await std::move(writeTask);
      if (r.err) {
        Stop("");
        co_return;
      }
      continue;
    }
    auto waitTask = w->Wait(nextPing, clock_);
    int r = co_await std::move(waitTask);
    {
      base::MutexLock lock(mu_);
      std::erase(waiters_, w);
    }
    if (r == loop::kCanceled) co_return;
    if (r == loop::kDeadline) {
      nextPing = loop::Now(clock_) + ping_;
      Push("", {}, false, true);
    }
  }
}

// ---------------------------------------------------------------------------
// The "watch" request

base::Result<std::vector<std::shared_ptr<const Mount>>> Server::watchMounts(const Args& a) const {
  auto raw = a.Raw("mounts");
  if (!raw) return Fail("EINVAL");
  auto v = json::ParseValue(*raw);
  if (!v.ok() || !v->IsArray() || v->Items().empty()) return Fail("EINVAL");
  std::vector<std::string> names;
  for (const auto& item : v->Items()) {
    if (!item.IsString()) return Fail("EINVAL");
    names.push_back(item.GetString());
  }
  std::vector<std::shared_ptr<const Mount>> out;
  for (const auto& n : names) {
    auto m = lookup(n);
    if (!m) return Fail("ENOENT", "no such folder");
    bool have = false;
    for (const auto& x : out) have = have || x == m;
    if (!have) out.push_back(m);
  }
  return out;
}

namespace {

loop::Task<void> discard(std::shared_ptr<link::Stream> st) {
  std::vector<uint8_t> buf(4096);
  for (;;) {
    auto readTask = st->AsyncRead(buf);
    auto r = co_await std::move(readTask);
    if (r.err) co_return;
  }
}

Listener queueTo(std::weak_ptr<WatchStream> weak, std::string name) {
  return [weak = std::move(weak), name = std::move(name)](const std::vector<std::string>& paths, bool all) {
    if (auto w = weak.lock()) w->Push(name, paths, all, false);
  };
}

}  // namespace

void Server::unwatch(const std::shared_ptr<WatchStream>& ws, std::vector<std::function<void()>>& unsubs) {
  for (auto& u : unsubs) u();
  unsubs.clear();
  base::MutexLock lock(mu_);
  watches_.erase(ws);
}

loop::Task<base::Error> Server::watch(base::Context ctx, std::shared_ptr<link::Stream> st, Args a) {
  (void)ctx;
  auto mounts = watchMounts(a);
  if (!mounts.ok()) co_return mounts.error();
  auto ws = std::make_shared<WatchStream>(st, *mounts, timing_.Ping, clock_);
  {
    base::MutexLock lock(mu_);
    if (closed_) co_return Fail("EBADF");
    if (watches_.size() >= kMaxWatchStreams) co_return Fail("EMFILE", "too many open files");
    watches_.insert(ws);
  }
  std::vector<std::function<void()>> unsubs;
  for (const auto& m : *mounts) {
    auto listener = queueTo(ws, m->Name);
    auto sub = hub_->Subscribe(m->Held, std::move(listener));
    unsubs.push_back(co_await std::move(sub));
  }
  if (auto err = st->Accept("{}")) {
    unwatch(ws, unsubs);
    co_return err;
  }
  {
    using namespace asio::experimental::awaitable_operators;
    auto writer = ws->Run();
    auto reader = discard(st);
    co_await (std::move(writer) || std::move(reader));
  }
  ws->Stop("");
  if (ws->ResetReason().empty()) (void)st->CloseWrite();
  unwatch(ws, unsubs);
  co_return base::Error();
}

}  // namespace zelk::caps::fs
