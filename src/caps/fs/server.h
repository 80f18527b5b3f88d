// The folder server: serves the page's "fs" streams over the shared
// folders of one serving cycle, announces them in the hello, follows the
// live mount set and pushes it to pages that take mount updates.
//
// Each "fs" stream carries one request, its operation and arguments in the
// OPEN payload; the reply is the OPENED payload and, for "read" and
// "list", bytes or JSON lines, then END. Every failure resets the stream
// with "CODE: message" (errno.h). Files opened by "open" live in the
// link's handle session (at most kMaxHandles per mount) until "release",
// the mount's removal or the link's end.
//
// File-system calls run on the worker pool (a full pool is a clean EAGAIN
// refusal); the name-space lock is taken only inside those calls, never
// across a wait of a loop task. Watching runs on the loop (watch.h).
//
// Thread-safety: every public operation is safe from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/result.h"
#include "base/signal.h"
#include "base/thread_annotations.h"
#include "caps/fs/args.h"
#include "caps/fs/errno.h"
#include "caps/fs/mount.h"
#include "caps/fs/watch.h"
#include "link/descriptors.h"
#include "link/link.h"
#include "link/stream.h"
#include "loop/pool.h"
#include "loop/task.h"

namespace zelk::node {
class Node;
}

namespace zelk::caps::fs {

// Open handles one link may hold per mount.
inline constexpr int kMaxHandles = 4096;
// Handles with an open file (write handles) one link may hold over all its
// mounts; every such file also counts against the link's share of
// descriptors (link/descriptors.h).
inline constexpr int kMaxLinkFiles = 4096;
// Watch streams a server serves at once; one more is refused with EMFILE.
inline constexpr size_t kMaxWatchStreams = 1024;
// How long a page has to end its side of a mounts push.
inline constexpr std::chrono::seconds kPushLimit{10};

// An open file shared by its handle and the streams that use it: closed
// when the last of them lets go, so that a "release" racing a "read" never
// leaves the read with a descriptor number that was reused meanwhile.
class File {
 public:
  File(int fd, link::DescriptorSlots slot) : fd_(fd), slot_(std::move(slot)) {}
  ~File();
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
  link::DescriptorSlots slot_;
};

struct OpenHandle {
  std::shared_ptr<const Mount> m;
  std::string path;            // as the page sent it
  std::shared_ptr<File> file;  // null for a read handle
};

// The handles of one link. Numbers are never reused within a session.
struct Session {
  base::Mutex mu;
  int64_t next ZELK_GUARDED_BY(mu) = 0;
  std::map<int64_t, OpenHandle> handles ZELK_GUARDED_BY(mu);
  std::map<const Mount*, int> count ZELK_GUARDED_BY(mu);
  int files ZELK_GUARDED_BY(mu) = 0;  // handles with an open file, over all mounts
  bool closed ZELK_GUARDED_BY(mu) = false;

  base::Result<int64_t> add(OpenHandle h) {
    base::MutexLock lock(mu);
    if (closed) return Fail("EBADF");
    int& n = count[h.m.get()];
    if (n >= kMaxHandles || (h.file && files >= kMaxLinkFiles)) {
      if (n == 0) count.erase(h.m.get());
      return Fail("EMFILE", "too many open files");
    }
    ++n;
    if (h.file) ++files;
    handles.emplace(++next, std::move(h));
    return next;
  }

  base::Result<OpenHandle> get(int64_t number, const std::shared_ptr<const Mount>& m, bool remove) {
    base::MutexLock lock(mu);
    auto it = handles.find(number);
    if (it == handles.end() || it->second.m != m) return Fail("EBADF");
    OpenHandle h = it->second;
    if (remove) {
      handles.erase(it);
      if (--count[m.get()] <= 0) count.erase(m.get());
      if (h.file) --files;
    }
    return h;
  }

  // The handles taken out; their files close as the caller drops them,
  // after the lock is released.
  std::vector<OpenHandle> close() {
    base::MutexLock lock(mu);
    std::vector<OpenHandle> out;
    for (auto& [n, h] : handles) out.push_back(std::move(h));
    handles.clear();
    count.clear();
    files = 0;
    closed = true;
    return out;
  }

  std::vector<OpenHandle> drop(const Mount* m) {
    base::MutexLock lock(mu);
    std::vector<OpenHandle> out;
    for (auto it = handles.begin(); it != handles.end();) {
      if (it->second.m.get() == m) {
        if (it->second.file) --files;
        out.push_back(std::move(it->second));
        it = handles.erase(it);
      } else {
        ++it;
      }
    }
    count.erase(m);
    return out;
  }
};

class Server : public std::enable_shared_from_this<Server> {
 public:
  struct Options {
    LogFunc Logf;  // empty: logs nothing
    // The pool of file-system calls; null: loop::DefaultPool().
    loop::Pool* Pool = nullptr;
    // The watchers' timings and platform watcher; tests shorten them.
    Timing Watch;
    Backend WatchBackend = StartInotify;
    // Times the watchers, the watch streams' pings and the mount pushes;
    // null: the steady clock.
    std::shared_ptr<loop::Clock> Clock;
  };

  // Mounts whose root is not held yet have it opened here (blocking on the
  // file system); one that cannot be opened is logged and left out.
  static std::shared_ptr<Server> New(const std::vector<Mount>& mounts, Options options);
  ~Server();

  // The hello entries in mount order.
  std::vector<link::Mount> Hello() const;
  // Fills in the hello's "mounts", noting which version the page saw.
  void FillHello(link::Hello& hello);
  // Adds a complete mount at run time; refuses a fenced root ("fs: zelk
  // never shares this folder"), a taken name ("fs: the mount name is
  // taken") and, when its root is not held yet, a root that cannot be
  // opened. Blocks on the file system then.
  base::Error Add(Mount m);
  // Removes a mount: its handles are closed, its watch streams reset with
  // "ENOENT: no such folder"; false when there was none of that name.
  bool Remove(const std::string& name);
  // Whether any linked page takes mount updates.
  bool Live() const;
  // Follows a newly linked page for mount pushes, on a task of its own.
  void Attach(std::shared_ptr<link::Link> l);
  // Serves one "fs" stream.
  loop::Task<void> Handle(base::Context ctx, std::shared_ptr<link::Stream> stream);
  link::Handler Handler();
  // Closes every session and the watchers; later handle requests fail
  // with EBADF and no new page is followed.
  void Close();

  // Handles open in `l`'s session on mount `name`; for tests.
  int OpenHandles(const link::Link* l, const std::string& name) const;
  const std::shared_ptr<Hub>& hub() const { return hub_; }

 private:
  friend class WatchStream;
  struct Key {};

 public:
  Server(Key, Options options);

 public:
  struct Pusher;

 private:
  void log(const std::string& line) const {
    if (logf_) logf_(line);
  }
  std::shared_ptr<const Mount> lookup(const std::string& name) const;
  loop::Task<base::Error> dispatch(base::Context ctx, std::shared_ptr<link::Stream> st, const Args& a);
  loop::Task<base::Result<std::string>> call(std::shared_ptr<link::Link> l, std::shared_ptr<const Mount> m,
                                             std::string op, Args a, bool readOnly);
  loop::Task<base::Result<std::string>> open(std::shared_ptr<link::Link> l, std::shared_ptr<const Mount> m, Args a,
                                             bool write);
  loop::Task<base::Result<std::string>> release(std::shared_ptr<link::Link> l, std::shared_ptr<const Mount> m, Args a);
  base::Result<std::shared_ptr<Session>> session(const std::shared_ptr<link::Link>& l);
  base::Result<OpenHandle> handleOf(const std::shared_ptr<link::Link>& l, const std::shared_ptr<const Mount>& m,
                                    const Args& a, bool remove);

  // io.cc
  loop::Task<base::Error> read(std::shared_ptr<link::Stream> st, std::shared_ptr<const Mount> m, Args a);
  loop::Task<base::Error> write(std::shared_ptr<link::Stream> st, std::shared_ptr<const Mount> m, Args a,
                                bool readOnly);
  loop::Task<base::Error> list(std::shared_ptr<link::Stream> st, std::shared_ptr<const Mount> m, Args a);

  // watch.cc
  loop::Task<base::Error> watch(base::Context ctx, std::shared_ptr<link::Stream> st, Args a);
  base::Result<std::vector<std::shared_ptr<const Mount>>> watchMounts(const Args& a) const;
  void unwatch(const std::shared_ptr<WatchStream>& ws, std::vector<std::function<void()>>& unsubs);

  // mounts.cc
  void changed();
  static loop::Task<void> follow(std::shared_ptr<Server> s, std::shared_ptr<link::Link> l);
  loop::Task<void> push(std::shared_ptr<link::Link> l);

  // Runs fn on the pool.
  template <class F>
  auto run(F fn) {
    return pool_->Run(std::move(fn));
  }

  const LogFunc logf_;
  loop::Pool* const pool_;
  const Timing timing_;
  const std::shared_ptr<loop::Clock> clock_;
  // Mutating path operations hold it exclusively; reading ones share it.
  mutable base::SharedMutex ns_;
  std::shared_ptr<Hub> hub_;

  mutable base::Mutex mu_;
  std::vector<std::shared_ptr<const Mount>> mounts_ ZELK_GUARDED_BY(mu_);
  std::map<std::string, std::shared_ptr<const Mount>> byName_ ZELK_GUARDED_BY(mu_);
  std::map<const link::Link*, std::shared_ptr<Session>> sessions_ ZELK_GUARDED_BY(mu_);
  std::set<std::shared_ptr<WatchStream>> watches_ ZELK_GUARDED_BY(mu_);
  std::map<const link::Link*, std::shared_ptr<Pusher>> pushers_ ZELK_GUARDED_BY(mu_);
  uint64_t version_ ZELK_GUARDED_BY(mu_) = 0;
  uint64_t helloVersion_ ZELK_GUARDED_BY(mu_) = 0;
  bool closed_ ZELK_GUARDED_BY(mu_) = false;
  base::Signal closedSig_;
};

// Opens the root of a mount that has none held yet.
base::Error Hold(Mount& m);

// Creates the folder server on `node` and registers the "fs" capability,
// its handler, the hello's mounts and the following of linked pages; no
// mounts: nothing is registered and null is returned. Call before the node
// serves (with the mounts of LoadAll); Close the server when the serving
// cycle ends.
std::shared_ptr<Server> Register(node::Node& node, const std::vector<Mount>& mounts);

}  // namespace zelk::caps::fs
